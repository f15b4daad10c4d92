"""Every way of running logrelay that the docs show, run from its file in doc/examples under the
real init or supervisor and stopped each way that one stops it: the log is checked byte for byte
and the time to the finish banner is measured."""

import os
import pty
import signal
import subprocess
import threading
import time

import pytest

from lib.examples import (GAP, LAST_WORD, LONG_GAP, SERVICE_STATUS, UP, LogWatch, SignalWatch,
                          entrypoint, example, fill_in, shrugged_off, shutdown, still_here, tick,
                          tick_numbers)
from lib.processes import needs
from lib.procfs import children
from lib.relay import FINISH, START
from lib.supervisors import (DAEMONTOOLS, SUPERVISORS, ServiceTree, UserManager,
                             each_supervisor, under)
from lib.timing import AT_ONCE, DRAIN_MIN, DRAIN_SECONDS, STOPPED_WITHIN, wait_until


# The two sides of the drain: a service whose shutdown is quiet for less than two seconds, and
# one quiet for longer.
SHUTDOWN_GAPS = pytest.mark.parametrize("gap", [
    pytest.param(GAP, id="keeps_every_shutdown_line"),
    pytest.param(LONG_GAP, id="loses_what_follows_a_long_quiet_gap"),
])


class TestUnderSystemd:
    """The unit under a systemd user manager of its own, which stops a unit as the system
    manager does. It runs in a mount namespace with a /run of its own that says systemd is
    running, in cgroups of its own, and is reached through its private socket. This needs no
    root filesystem and runs on every target; test_systemd_boot.py boots the unit under systemd
    as PID 1."""

    pytestmark = [needs("systemctl", "unshare", "bash"),
                  pytest.mark.examples(UserManager.UNIT)]

    # First in the file: waiting out the stop timeout, it is the longest case here, and the
    # workers take the cases in the order they are written; last, it would run on alone.
    def test_a_service_whose_output_is_never_quiet_is_killed_at_the_stop_timeout(
            self, user_manager, example_run):
        timeout = float(next(line for line in example(UserManager.UNIT).splitlines()
                             if line.startswith("TimeoutStopSec=")).split("=")[1])
        user_manager.start_unit("--never-quiet")
        user_manager.log.wait_for(tick(1))
        asked, state = user_manager.stop_unit()
        stopped = time.monotonic()

        assert state == "failed"
        assert user_manager.property("Result") == "timeout"
        assert stopped - asked > timeout - 0.5
        assert stopped - asked < timeout + STOPPED_WITHIN
        # The logger copied a tick every half second until the kill. systemd sends SIGKILL to
        # the processes of the unit one after the other, so a logger that sees its input close
        # before its own SIGKILL comes may still get its finish banner out.
        logged = user_manager.log.contents().removesuffix(FINISH)
        before, _, after = logged.partition(shrugged_off())
        assert before.startswith(START + UP + tick(1)), logged
        assert len(tick_numbers(after)) > 2 * timeout - 3, logged
        assert FINISH not in logged
        assert (example_run.services(), example_run.loggers()) == ([], [])

    @SHUTDOWN_GAPS
    def test_stopping_the_unit(self, user_manager, example_run, gap):
        user_manager.start_unit("--gap", str(gap))
        asked, state = user_manager.stop_unit()
        example_run.check_stopped_together("systemd: unit stopped", asked, gap)
        # The trap keeps bash until the service has ended, and bash ends with its status, 3:
        # the unit fails as it would with the service alone.
        assert (state, user_manager.property("Result")) == ("failed", "exit-code")
        # systemd waits for every process of the unit before it calls it stopped.
        assert (example_run.services(), example_run.loggers()) == ([], [])

    def test_a_failing_service_is_restarted_and_its_log_kept(self, user_manager, example_run):
        # With pipefail the service's status is the unit's: it failed, and systemd starts it
        # again, with a logger of its own.
        first_run = user_manager.fail_the_service(example_run.example(UserManager.UNIT))
        user_manager.log.wait_for(START + UP, occurrence=2)
        assert user_manager.log.contents() == first_run + START + UP
        assert user_manager.property("NRestarts") == "1"

    def test_without_pipefail_a_failing_service_looks_like_a_success(
            self, user_manager, example_run):
        unit = example_run.example(UserManager.UNIT).replace(
            "/bin/bash -c 'set -o pipefail; ", "/bin/sh -c '")
        # Not "pipefail" alone: the test's directory, in the unit's paths, is named after it.
        assert "set -o pipefail" not in unit
        first_run = user_manager.fail_the_service(unit)
        # The unit's status is logrelay's 0: nothing failed, so nothing restarts.
        wait_until(lambda: user_manager.property("ActiveState") == "inactive",
                   what="the unit to end")
        assert (user_manager.property("Result"),
                user_manager.property("NRestarts")) == ("success", "0")
        assert user_manager.log.contents() == first_run


# A service that writes a numbered line every half second, so that its logger is never quiet,
# and one that writes only when poked.
ROTATED = {"busy": ("--never-quiet",), "quiet": ()}


class TestUnderASupervisor:
    """The service directory under each supervision suite, whose own commands stop, restart
    and rotate it."""

    pytestmark = [pytest.mark.examples(*ServiceTree.EXAMPLES)]

    # Each supervisor rotates with a file of its own.
    @pytest.mark.parametrize("service_options", ROTATED.values(), ids=ROTATED.keys())
    @pytest.mark.parametrize("supervisor", [under(s, s.rotation) for s in SUPERVISORS])
    def test_rotating_the_log_loses_no_line(self, tree, service_options):
        """Runs the supervisor's rotation as it stands, with the log moved aside to log.1: the
        old log ends with the finish banner, the new one begins with the start banner after
        the old logger's drain, and not a line is lost between the two."""
        busy = bool(service_options)
        run = tree.run
        tree.start(*service_options)
        if busy:
            tree.log.wait_for(tick(3))
        else:
            tree.poke_service()
            tree.log.wait_for(still_here(1))
        moved = run.log_path + ".1"
        rotation = os.path.join(run.dir, os.path.basename(tree.supervisor.rotation))
        run.install(tree.supervisor.rotation, rotation)
        asked = time.monotonic()
        rotating = run.spawn([rotation])
        wait_until(lambda: os.path.exists(moved), what="the log to be moved")
        new_log = LogWatch(run.log_path)
        run.cleanups.append(new_log.stop)
        started = new_log.wait_for(START, within=STOPPED_WITHIN)
        assert rotating.wait(timeout=STOPPED_WITHIN) == 0
        # The old watch follows the moved file. Had the service gone on before the old logger
        # was done, a busy one would have kept it copying, and no finish banner would come.
        finished = tree.log.wait_for(FINISH)
        if busy:
            # The service goes on where it stopped, through the next logger.
            last_old = tick_numbers(tree.log.contents())[-1]
            new_log.wait_for(tick(last_old + 3))
        else:
            tree.poke_service()
            new_log.wait_for(still_here(2))

        with open(moved, "rb") as f:
            old = f.read()
        new = new_log.contents()
        assert old.startswith(START + UP) and old.endswith(FINISH), tree.log.timeline(asked)
        assert new.startswith(START), new_log.timeline(asked)
        if busy:
            numbers = tick_numbers(old) + tick_numbers(new)
            assert numbers == list(range(1, len(numbers) + 1)), "the ticks across the two logs"
            assert old == START + UP + b"".join(map(tick, tick_numbers(old))) + FINISH
            assert new == START + b"".join(map(tick, tick_numbers(new)))
        else:
            assert old == START + UP + still_here(1) + FINISH
            assert new == START + still_here(2)
        # The old logger drained for its two seconds, and the next one came soon after.
        assert finished - asked >= DRAIN_MIN
        assert started - asked < STOPPED_WITHIN
        tree.report(f"{'busy' if busy else 'quiet'} service's log rotated (to the new log's "
                    f"start banner)", started - asked)

    @each_supervisor
    def test_stopping_the_logger_drains_it_and_keeps_it_down(self, tree):
        tree.start()
        asked = time.monotonic()
        tree.tell("down", tree.logger)
        finished = tree.log.wait_for(FINISH)

        assert tree.log.contents() == START + UP + FINISH
        tree.run.assert_drained(finished - asked)
        wait_until(lambda: not tree.is_up(tree.logger), what="the logger to be down")
        assert tree.is_up(tree.service)
        tree.report("logger stopped", finished - asked)

    @each_supervisor
    def test_stopping_the_service_leaves_its_logger_copying(self, tree):
        tree.start()
        [logger] = tree.run.loggers()
        asked = time.monotonic()
        tree.tell("down", tree.service)
        said_bye = tree.log.wait_for(LAST_WORD)
        wait_until(lambda: not tree.is_up(tree.service), what="the service to be down")
        # Started again, the service writes on through the same logger: one that had seen the
        # end of its input would have written its finish banner and been replaced.
        tree.tell("up", tree.service)
        tree.log.wait_for(UP, occurrence=2)

        assert tree.log.contents() == START + UP + shutdown() + UP
        assert said_bye - asked < STOPPED_WITHIN
        assert tree.run.loggers() == [logger]
        tree.report("service stopped (its last line)", said_bye - asked)

    @each_supervisor
    def test_a_restarted_logger_drains_and_the_next_one_takes_over(self, tree):
        tree.start()
        [logger] = tree.run.loggers()
        watch = SignalWatch(tree.run, logger)
        # sv restart waits for the new logger, which comes only after the drain: let it wait
        # aside.
        restarting = threading.Thread(target=tree.tell, args=("restart", tree.logger))
        restarting.start()
        tree.run.cleanups.append(restarting.join)
        got_term = watch.wait_for("SIGTERM")
        watch.stop()
        # One quiet second into the drain, a line: the drain must start again from it.
        into_drain = 1.0
        time.sleep(max(0.0, got_term + into_drain - time.monotonic()))
        tree.poke_service()
        written = tree.log.wait_for(still_here(1))
        finished = tree.log.wait_for(FINISH)
        tree.log.wait_for(START, occurrence=2)
        tree.poke_service()
        tree.log.wait_for(still_here(2))

        assert tree.log.contents() == (START + UP + still_here(1) + FINISH
                                       + START + still_here(2)), tree.log.timeline(got_term)
        assert written - got_term > into_drain - 0.1
        tree.run.assert_drained(finished - written)
        tree.report("logger restarted (from the line written during its drain)",
                    finished - written)

    @each_supervisor
    def test_what_the_service_writes_while_no_logger_runs_waits_in_the_pipe(self, tree):
        tree.start()
        tree.tell("down", tree.logger)
        tree.log.wait_for(FINISH)
        wait_until(lambda: not tree.is_up(tree.logger), what="the logger to be down")
        for _ in range(2):
            tree.poke_service()
        tree.tell("up", tree.logger)
        tree.log.wait_for(still_here(2))

        assert tree.log.contents() == START + UP + FINISH + START + still_here(1) + still_here(2)

    @each_supervisor
    def test_stopping_the_whole_tree_ends_the_logger_at_the_end_of_its_input(self, tree):
        # A quiet gap in the shutdown longer than the drain: the logger keeps what follows it
        # only because nobody signals it, and the service's exit is what ends it.
        tree.start("--gap", str(LONG_GAP))
        asked = time.monotonic()
        tree.supervisor.stop_tree(tree)
        said_bye = tree.log.wait_for(LAST_WORD, within=LONG_GAP + STOPPED_WITHIN)
        finished = tree.log.wait_for(FINISH)

        assert tree.log.contents() == START + UP + shutdown() + FINISH
        assert finished - said_bye < AT_ONCE
        # Every supervisor, the service and the logger: nothing of the tree is left.
        wait_until(lambda: not tree.run.mentioning(), STOPPED_WITHIN, "the whole tree to exit")
        tree.report(f"whole tree stopped, shutdown gap {LONG_GAP} s", finished - asked,
                    finished - said_bye)

    @each_supervisor
    def test_a_logger_whose_input_is_never_quiet_is_ended_only_by_sigkill(self, tree):
        tree.start("--never-quiet")
        asked = time.monotonic()
        kill_after = 3.0
        stopping = threading.Thread(target=tree.supervisor.stop,
                                    args=(tree, tree.logger, kill_after))
        stopping.start()
        tree.run.cleanups.append(stopping.join)
        ended = wait_until(lambda: not tree.run.loggers(), kill_after + STOPPED_WITHIN,
                           "the logger's end")

        assert ended - asked > kill_after - 0.1, tree.log.timeline(asked)
        logged = tree.log.contents()
        ticks = len(tick_numbers(logged))
        assert logged == START + UP + b"".join(map(tick, range(1, ticks + 1)))
        # It was still copying when a drain would long have ended it.
        last_copied = tree.log.arrival(tick(ticks))
        assert last_copied - asked > DRAIN_SECONDS, tree.log.timeline(asked)

    @pytest.mark.parametrize("supervisor", [under(DAEMONTOOLS)])
    def test_svc_dx_of_the_service_and_the_log_at_once_signals_the_logger_too(self, tree):
        tree.start("--gap", str(LONG_GAP))
        tree.top.terminate()
        tree.top.wait()
        asked = time.monotonic()
        tree.command("svc", "-dx", tree.service, tree.logger)
        tree.run.check_stopped_together("daemontools: svc -dx of the service and the log at once",
                                        asked, LONG_GAP)


class ContainerInit:
    """An entrypoint run as PID 1 of a PID namespace of its own, with the log as its output."""

    def __init__(self, run):
        self.run = run

    def entrypoint(self, name, *service_options):
        return entrypoint(self.run.example(name, *service_options))

    def start(self, argv):
        """Runs argv as PID 1, with the log as its standard output; returns the process
        outside that waits for it and passes its status on, and PID 1 as seen from outside."""
        with open(self.run.log_path, "ab") as log, \
                open(os.path.join(self.run.dir, "container.err"), "ab") as err:
            outside = self.run.spawn(["unshare", "--pid", "--fork", "--mount-proc", *argv],
                                     stdout=log, stderr=err)
        wait_until(lambda: children(outside.pid), what="PID 1 to start")
        self.run.log.wait_for(UP)
        return outside, children(outside.pid)[0]


@pytest.fixture
def container_init(example_run):
    if os.geteuid() != 0:
        pytest.skip("a PID namespace of its own needs root")
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"unshare cannot make a PID namespace here: {probe.stderr.strip()}")
    return ContainerInit(example_run)


def dockerfile(init):
    name = f"container/{init}.Dockerfile"
    return pytest.param(name, id=init, marks=pytest.mark.examples(name))


class TestAsContainerInit:
    """The entrypoint as PID 1 of a PID namespace of its own, stopped as a container engine
    stops it: SIGTERM to PID 1 from outside. When PID 1 exits, the kernel kills the rest. This
    runs on every target and needs no engine; test_containers.py runs the images themselves."""

    pytestmark = [needs("tini", "dumb-init", "unshare", "bash")]

    @SHUTDOWN_GAPS
    @pytest.mark.parametrize("name", [dockerfile("tini"), dockerfile("dumb-init")])
    def test_stopped_as_an_engine_stops_it(self, container_init, example_run, name, gap):
        outside, pid1 = container_init.start(container_init.entrypoint(name, "--gap", str(gap)))
        asked = time.monotonic()
        os.kill(pid1, signal.SIGTERM)
        status = outside.wait(timeout=gap + STOPPED_WITHIN)
        exited = time.monotonic()

        example_run.check_stopped_together(name.split("/")[1].split(".")[0], asked, gap)
        # It waited for the service and no longer, and kept the service's exit status.
        assert status == SERVICE_STATUS
        assert exited - asked < gap + 0.4 + AT_ONCE

    def test_a_plain_sh_entrypoint_loses_the_shutdown(self, container_init, example_run):
        # The shell dies of the signal at once, PID 1 follows it, and the kernel kills the rest.
        # The kills come one after another, so logrelay may see the service's end first and
        # still write its finish banner; the service's shutdown is lost either way.
        argv = ["tini", "-g", "--", "/bin/sh", "-c",
                fill_in("my-service 2>&1 | logrelay", example_run.service_command(),
                        example_run.log_path)]
        outside, pid1 = container_init.start(argv)
        os.kill(pid1, signal.SIGTERM)
        status = outside.wait(timeout=STOPPED_WITHIN)

        logged = example_run.log.contents()
        assert logged.startswith(START + UP)
        assert LAST_WORD not in logged
        assert status == 128 + signal.SIGTERM

    @pytest.mark.examples("container/tini.Dockerfile")
    def test_without_g_tini_signals_the_shell_alone_and_nothing_stops(
            self, container_init, example_run):
        argv = container_init.entrypoint("container/tini.Dockerfile")
        argv.remove("-g")
        outside, pid1 = container_init.start(argv)
        os.kill(pid1, signal.SIGTERM)
        time.sleep(3)

        assert outside.poll() is None
        assert example_run.log.contents() == START + UP


class TestInAShellPipeline:
    pytestmark = [needs("setsid"), pytest.mark.examples("pipeline.sh")]

    @SHUTDOWN_GAPS
    def test_the_process_group_stopped(self, example_run, gap):
        shell = example_run.spawn(["/bin/sh", "-c",
                                   example_run.example("pipeline.sh", "--gap", str(gap))])
        example_run.log.wait_for(UP)
        asked = time.monotonic()
        os.killpg(shell.pid, signal.SIGTERM)

        example_run.check_stopped_together("pipeline: process group stopped", asked, gap)
        wait_until(lambda: not example_run.loggers() and not example_run.services(),
                   STOPPED_WITHIN)

    def test_typed_at_an_interactive_shell_and_stopped_with_ctrl_c(self, example_run):
        master, terminal = pty.openpty()
        example_run.cleanups.append(lambda: os.close(master))
        # The shell makes the terminal its controlling terminal and runs the typed pipeline as
        # the foreground job, which Ctrl-C then signals.
        shell = example_run.spawn(["setsid", "--ctty", "/bin/sh", "-i"], session=False,
                                  stdin=terminal, stdout=terminal, stderr=terminal,
                                  env={"PATH": os.environ.get("PATH", ""),
                                       "HOME": example_run.dir, "PS1": "$ "})
        os.close(terminal)
        shown = bytearray()

        def read_terminal():
            try:
                while piece := os.read(master, 4096):
                    shown.extend(piece)
            except OSError:
                pass  # the shell is gone
        threading.Thread(target=read_terminal, daemon=True).start()

        os.write(master, example_run.example("pipeline.sh").encode())
        example_run.log.wait_for(UP)
        asked = time.monotonic()
        os.write(master, b"\x03")

        example_run.check_stopped_together("pipeline: Ctrl-C at a terminal", asked, GAP,
                                           "SIGINT")
        os.write(master, b"exit\n")
        assert shell.wait(timeout=STOPPED_WITHIN) == 0, bytes(shown)
        assert (example_run.services(), example_run.loggers()) == ([], [])
