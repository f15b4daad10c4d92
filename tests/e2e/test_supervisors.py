"""Every way of running logrelay that the README and the manual page show, run from its file in
doc/examples under the real init or supervisor and stopped each way that one stops it: the log
is checked byte for byte and the time to the finish banner is measured."""

import os
import pty
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Callable

from harness import (AT_ONCE, DRAIN_MIN, FINISH, START, end_descendants,
                     in_signal_set, needs, wait_until)
from examples import (DRAIN, FAILING, GAP, LAST_WORD, LONG_GAP, SERVICE_STATUS, STOPPED_WITHIN, UP,
                      ExampleTest, LogWatch, SignalWatch, entrypoint, example, fill_in,
                      one_test_per_example_case, reads, report, shutdown, still_here)


def output(*argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout


def kill_after_with_timeout_kill(tree, seconds):
    with open(os.path.join(tree.logger, "timeout-kill"), "w") as f:
        f.write(f"{int(seconds * 1000)}\n")
    tree.command("s6-svc", "-d", tree.logger)


def kill_after_by_hand(tree, seconds):
    tree.command("svc", "-d", tree.logger)
    time.sleep(seconds)
    tree.command("svc", "-k", tree.logger)


def stop_daemontools(tree):
    # svscan runs for ever and leaves its services alone when it is killed; the services are
    # stopped one by one, and the logger is only told to exit once down, so that it is ended by
    # the end of its input rather than by a SIGTERM of its own.
    tree.top.terminate()
    tree.top.wait()
    tree.command("svc", "-dx", tree.service)
    tree.command("svc", "-x", tree.logger)


@dataclass(frozen=True)
class Supervisor:
    """How one supervision suite is started on a directory of services and told what to do."""

    name: str
    scan: str          # supervises each service directory in the directory that it is given
    down: tuple        # each control command is followed by a service directory
    up: tuple
    restart: tuple
    is_up: Callable[[str], bool]
    stop_tree: Callable                  # (tree)
    kill_after: Callable                 # (tree, seconds): stop the logger, SIGKILL it after
    rotation: str                        # the example that rotates a service's log
    # Whether a service directory takes commands yet, after a start.
    ready: Callable[[str], bool] = lambda d: True


RUNIT = Supervisor(
    "runit", "runsvdir", ("sv", "down"), ("sv", "up"), ("sv", "restart"),
    is_up=lambda d: output("sv", "status", d).startswith("run:"),
    # runsvdir sends every runsv a TERM and exits; each runsv stops its service, then closes
    # the pipe to the logger.
    stop_tree=lambda tree: tree.top.send_signal(signal.SIGHUP),
    # sv exits 1 when it had to kill.
    kill_after=lambda tree, s: subprocess.run(["sv", "-w", str(s), "force-stop", tree.logger],
                                              stdout=subprocess.DEVNULL),
    rotation="rotate/runit.sh")
S6 = Supervisor(
    "s6", "s6-svscan", ("s6-svc", "-d"), ("s6-svc", "-u"), ("s6-svc", "-r"),
    is_up=lambda d: output("s6-svstat", "-o", "up", d).strip() == "true",
    stop_tree=lambda tree: tree.command("s6-svscanctl", "-t", tree.scan),
    kill_after=kill_after_with_timeout_kill,
    rotation="rotate/s6.sh")
DAEMONTOOLS = Supervisor(
    "daemontools", "svscan", ("svc", "-d"), ("svc", "-u"), ("svc", "-t"),
    is_up=lambda d: ": up " in output("svstat", d),
    stop_tree=stop_daemontools,
    kill_after=kill_after_by_hand,
    rotation="rotate/daemontools.sh",
    # supervise sleeps a second after each start, and reads no command meanwhile.
    ready=lambda d: re.search(r": up \(pid \d+\) [1-9]\d* seconds", output("svstat", d)))


def tick(n):
    return b"service: tick %d\n" % n


def tick_numbers(data):
    """The numbers of the ticks in a log, in the order they came."""
    return [int(n) for n in re.findall(rb"^service: tick (\d+)$", data, re.M)]


# A service that writes a numbered line every half second, so that its logger is never quiet,
# and one that writes only when poked.
ROTATED = {"busy": ("--never-quiet",), "quiet": ()}


class ServiceTreeTests:
    """doc/examples/service as a service directory, in the directory a supervisor scans."""

    EXAMPLES = ("service/run", "service/log/run")
    supervisor: Supervisor

    def __init_subclass__(cls, **kwargs):
        # Each supervisor rotates with a file of its own, which its rotation tests read too.
        for kind, service_options in ROTATED.items():
            def test(self, service_options=service_options):
                self.check_rotation(*service_options)
            test.__name__ = f"test_rotating_the_log_of_a_{kind}_service_loses_no_line"
            test.examples = (*cls.EXAMPLES, cls.supervisor.rotation)
            setattr(cls, test.__name__, test)
        super().__init_subclass__(**kwargs)

    def start_tree(self, *service_options):
        self.scan = os.path.join(self.dir, "scan")
        self.service = os.path.join(self.scan, "my-service")
        self.logger = os.path.join(self.service, "log")
        for name in self.EXAMPLES:
            self.install(name, os.path.join(self.service, os.path.relpath(name, "service")),
                         *service_options)
        self.top = self.spawn([self.supervisor.scan, self.scan])
        self.log.wait_for(UP)
        self.assertEqual(self.log.contents(), START + UP)
        for directory in (self.service, self.logger):
            wait_until(lambda: self.supervisor.ready(directory), what=f"{directory} to settle")

    def poke_service(self):
        """Has the service say it is still here, once it has taken the signal: two signals
        close together would arrive as one."""
        [service] = self.services()
        os.kill(service, signal.SIGHUP)
        wait_until(lambda: not in_signal_set(service, "ShdPnd", signal.SIGHUP),
                   what="the service to take its SIGHUP")

    def tell(self, what, directory):
        self.command(*getattr(self.supervisor, what), directory)

    def is_up(self, directory):
        return self.supervisor.is_up(directory)

    def report(self, stop, *seconds):
        report(f"{self.supervisor.name}: {stop}", *seconds)

    def check_rotation(self, *service_options):
        """Runs the supervisor's rotation as it stands, with the log moved aside to log.1: the
        old log ends with the finish banner, the new one begins with the start banner after
        the old logger's drain, and not a line is lost between the two."""
        busy = bool(service_options)
        self.start_tree(*service_options)
        if busy:
            self.log.wait_for(tick(3))
        else:
            self.poke_service()
            self.log.wait_for(still_here(1))
        moved = self.log_path + ".1"
        rotation = os.path.join(self.dir, os.path.basename(self.supervisor.rotation))
        self.install(self.supervisor.rotation, rotation)
        asked = time.monotonic()
        rotating = self.spawn([rotation])
        wait_until(lambda: os.path.exists(moved), what="the log to be moved")
        new_log = LogWatch(self.log_path)
        self.addCleanup(new_log.stop)
        started = new_log.wait_for(START, within=STOPPED_WITHIN)
        self.assertEqual(rotating.wait(timeout=STOPPED_WITHIN), 0)
        # The old watch follows the moved file. Had the service gone on before the old logger
        # was done, a busy one would have kept it copying, and no finish banner would come.
        finished = self.log.wait_for(FINISH)
        if busy:
            # The service goes on where it stopped, through the next logger.
            last_old = tick_numbers(self.log.contents())[-1]
            new_log.wait_for(tick(last_old + 3))
        else:
            self.poke_service()
            new_log.wait_for(still_here(2))

        with open(moved, "rb") as f:
            old = f.read()
        new = new_log.contents()
        self.assertTrue(old.startswith(START + UP) and old.endswith(FINISH),
                        self.log.timeline(asked))
        self.assertTrue(new.startswith(START), new_log.timeline(asked))
        if busy:
            numbers = tick_numbers(old) + tick_numbers(new)
            self.assertEqual(numbers, list(range(1, len(numbers) + 1)),
                             "the ticks across the two logs")
            self.assertEqual(old, START + UP + b"".join(map(tick, tick_numbers(old))) + FINISH)
            self.assertEqual(new, START + b"".join(map(tick, tick_numbers(new))))
        else:
            self.assertEqual(old, START + UP + still_here(1) + FINISH)
            self.assertEqual(new, START + still_here(2))
        # The old logger drained for its two seconds, and the next one came soon after.
        self.assertGreaterEqual(finished - asked, DRAIN_MIN)
        self.assertLess(started - asked, STOPPED_WITHIN)
        self.report(f"{'busy' if busy else 'quiet'} service's log rotated (to the new log's "
                    f"start banner)", started - asked)

    def test_stopping_the_logger_drains_it_and_keeps_it_down(self):
        self.start_tree()
        asked = time.monotonic()
        self.tell("down", self.logger)
        finished = self.log.wait_for(FINISH)

        self.assertEqual(self.log.contents(), START + UP + FINISH)
        self.assert_drained(finished - asked)
        wait_until(lambda: not self.is_up(self.logger), what="the logger to be down")
        self.assertTrue(self.is_up(self.service))
        self.report("logger stopped", finished - asked)

    def test_stopping_the_service_leaves_its_logger_copying(self):
        self.start_tree()
        [logger] = self.loggers()
        asked = time.monotonic()
        self.tell("down", self.service)
        said_bye = self.log.wait_for(LAST_WORD)
        wait_until(lambda: not self.is_up(self.service), what="the service to be down")
        # Started again, the service writes on through the same logger: one that had seen the
        # end of its input would have written its finish banner and been replaced.
        self.tell("up", self.service)
        self.log.wait_for(UP, occurrence=2)

        self.assertEqual(self.log.contents(), START + UP + shutdown() + UP)
        self.assertLess(said_bye - asked, STOPPED_WITHIN)
        self.assertEqual(self.loggers(), [logger])
        self.report("service stopped (its last line)", said_bye - asked)

    def test_a_restarted_logger_drains_and_the_next_one_takes_over(self):
        self.start_tree()
        [logger] = self.loggers()
        watch = SignalWatch(self, logger)
        # sv restart waits for the new logger, which comes only after the drain: let it wait
        # aside.
        restarting = threading.Thread(target=self.tell, args=("restart", self.logger))
        restarting.start()
        self.addCleanup(restarting.join)
        got_term = watch.wait_for("SIGTERM")
        watch.stop()
        # One quiet second into the drain, a line: the drain must start again from it.
        time.sleep(max(0.0, got_term + 1.0 - time.monotonic()))
        self.poke_service()
        written = self.log.wait_for(still_here(1))
        finished = self.log.wait_for(FINISH)
        self.log.wait_for(START, occurrence=2)
        self.poke_service()
        self.log.wait_for(still_here(2))

        self.assertEqual(self.log.contents(),
                         START + UP + still_here(1) + FINISH + START + still_here(2),
                         self.log.timeline(got_term))
        self.assertGreater(written - got_term, 0.9)
        self.assert_drained(finished - written)
        self.report("logger restarted (from the line written during its drain)",
                    finished - written)

    def test_what_the_service_writes_while_no_logger_runs_waits_in_the_pipe(self):
        self.start_tree()
        self.tell("down", self.logger)
        self.log.wait_for(FINISH)
        wait_until(lambda: not self.is_up(self.logger), what="the logger to be down")
        for _ in range(2):
            self.poke_service()
        self.tell("up", self.logger)
        self.log.wait_for(still_here(2))

        self.assertEqual(self.log.contents(),
                         START + UP + FINISH + START + still_here(1) + still_here(2))

    def test_stopping_the_whole_tree_ends_the_logger_at_the_end_of_its_input(self):
        # A quiet gap in the shutdown longer than the drain: the logger keeps what follows it
        # only because nobody signals it, and the service's exit is what ends it.
        self.start_tree("--gap", str(LONG_GAP))
        asked = time.monotonic()
        self.supervisor.stop_tree(self)
        said_bye = self.log.wait_for(LAST_WORD, within=LONG_GAP + STOPPED_WITHIN)
        finished = self.log.wait_for(FINISH)

        self.assertEqual(self.log.contents(), START + UP + shutdown() + FINISH)
        self.assertLess(finished - said_bye, AT_ONCE)
        # Every supervisor, the service and the logger: nothing of the tree is left.
        wait_until(lambda: not self.mentioning(), STOPPED_WITHIN, "the whole tree to exit")
        self.report(f"whole tree stopped, shutdown gap {LONG_GAP} s", finished - asked,
                    finished - said_bye)

    def test_a_logger_whose_input_is_never_quiet_is_ended_only_by_sigkill(self):
        self.start_tree("--never-quiet")
        asked = time.monotonic()
        kill_after = 3.0
        stopping = threading.Thread(target=self.supervisor.kill_after, args=(self, kill_after))
        stopping.start()
        self.addCleanup(stopping.join)
        ended = wait_until(lambda: not self.loggers(), kill_after + STOPPED_WITHIN,
                           "the logger's end")

        self.assertGreater(ended - asked, kill_after - 0.1, self.log.timeline(asked))
        logged = self.log.contents()
        ticks = logged.count(b"service: tick")
        self.assertEqual(logged, START + UP + b"".join(b"service: tick %d\n" % n
                                                       for n in range(1, ticks + 1)))
        # It was still copying when a drain would long have ended it.
        last_copied = self.log.arrival(b"service: tick %d\n" % ticks)
        self.assertGreater(last_copied - asked, DRAIN, self.log.timeline(asked))


@needs("runsvdir", "runsv", "sv")
class UnderRunit(ServiceTreeTests, ExampleTest):
    supervisor = RUNIT


@needs("s6-svscan", "s6-svc", "s6-svstat", "s6-svscanctl")
class UnderS6(ServiceTreeTests, ExampleTest):
    supervisor = S6


@needs("svscan", "svc", "svstat")
class UnderDaemontools(ServiceTreeTests, ExampleTest):
    supervisor = DAEMONTOOLS

    def test_svc_dx_of_the_service_and_the_log_at_once_signals_the_logger_too(self):
        self.start_tree("--gap", str(LONG_GAP))
        self.top.terminate()
        self.top.wait()
        asked = time.monotonic()
        self.command("svc", "-dx", self.service, self.logger)
        self.check_stopped_together("daemontools: svc -dx of the service and the log at once",
                                    asked, LONG_GAP)


@one_test_per_example_case({
    "tini_keeps_every_shutdown_line_and_the_exit_status": ("container/tini.Dockerfile", GAP),
    "dumb_init_keeps_every_shutdown_line_and_the_exit_status":
        ("container/dumb-init.Dockerfile", GAP),
    "tini_loses_what_follows_a_long_quiet_gap": ("container/tini.Dockerfile", LONG_GAP),
    "dumb_init_loses_what_follows_a_long_quiet_gap": ("container/dumb-init.Dockerfile",
                                                      LONG_GAP),
}, examples=lambda case: case[:1])
@needs("tini", "dumb-init", "unshare", "bash")
class AsContainerInit(ExampleTest):
    """The entrypoint as PID 1 of a PID namespace of its own, stopped as a container engine
    stops it: SIGTERM to PID 1 from outside. When PID 1 exits, the kernel kills the rest. This
    runs on every target and needs no engine; test_containers.py runs the images themselves."""

    EXAMPLES = ("container/tini.Dockerfile", "container/dumb-init.Dockerfile")

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a PID namespace of its own needs root")
        probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"unshare cannot make a PID namespace here: {probe.stderr.strip()}")

    def entrypoint(self, name, *service_options):
        return entrypoint(self.example(name, *service_options))

    def start(self, argv):
        """Runs argv as PID 1, with the log as its standard output; returns the process
        outside that waits for it and passes its status on, and PID 1 as seen from outside."""
        with open(self.log_path, "ab") as log, \
                open(os.path.join(self.dir, "container.err"), "ab") as err:
            outside = self.spawn(["unshare", "--pid", "--fork", "--mount-proc", *argv],
                                 stdout=log, stderr=err)
        children = f"/proc/{outside.pid}/task/{outside.pid}/children"
        wait_until(lambda: open(children).read().strip(), what="PID 1 to start")
        self.log.wait_for(UP)
        return outside, int(open(children).read().split()[0])

    def check(self, case):
        name, gap = case
        outside, pid1 = self.start(self.entrypoint(name, "--gap", str(gap)))
        asked = time.monotonic()
        os.kill(pid1, signal.SIGTERM)
        status = outside.wait(timeout=gap + STOPPED_WITHIN)
        exited = time.monotonic()

        self.check_stopped_together(name.split("/")[1].split(".")[0], asked, gap)
        # It waited for the service and no longer, and kept the service's exit status.
        self.assertEqual(status, SERVICE_STATUS)
        self.assertLess(exited - asked, gap + 0.4 + AT_ONCE)

    @reads()
    def test_a_plain_sh_entrypoint_loses_the_shutdown(self):
        # The shell dies of the signal at once, PID 1 follows it, and the kernel kills the rest.
        # The kills come one after another, so logrelay may see the service's end first and
        # still write its finish banner; the service's shutdown is lost either way.
        argv = ["tini", "-g", "--", "/bin/sh", "-c",
                fill_in("my-service 2>&1 | logrelay", self.service_command(), self.log_path)]
        outside, pid1 = self.start(argv)
        os.kill(pid1, signal.SIGTERM)
        status = outside.wait(timeout=STOPPED_WITHIN)

        logged = self.log.contents()
        self.assertTrue(logged.startswith(START + UP))
        self.assertNotIn(LAST_WORD, logged)
        self.assertEqual(status, 128 + signal.SIGTERM)

    @reads("container/tini.Dockerfile")
    def test_without_g_tini_signals_the_shell_alone_and_nothing_stops(self):
        argv = self.entrypoint("container/tini.Dockerfile")
        argv.remove("-g")
        outside, pid1 = self.start(argv)
        os.kill(pid1, signal.SIGTERM)
        time.sleep(3)

        self.assertIsNone(outside.poll())
        self.assertEqual(self.log.contents(), START + UP)


@one_test_per_example_case({
    "stopping_the_unit_keeps_every_shutdown_line": GAP,
    "stopping_the_unit_loses_what_follows_a_long_quiet_gap": LONG_GAP,
})
@needs("systemctl", "unshare", "bash")
class UnderSystemd(ExampleTest):
    """The unit under a systemd user manager of its own, which stops a unit as the system
    manager does. It runs in a mount namespace with a /run of its own that says systemd is
    running, in cgroups of its own, and is reached through its private socket. This needs no
    root filesystem and runs on every target; test_systemd_boot.py boots the unit under systemd
    as PID 1."""

    EXAMPLES = ("my-service.service",)
    UNIT = "my-service.service"

    def setUp(self):
        super().setUp()
        self.systemd = next((p for p in ("/lib/systemd/systemd", "/usr/lib/systemd/systemd")
                             if os.path.exists(p)), None)
        if self.systemd is None:
            self.skipTest("systemd is not installed")
        if os.geteuid() != 0:
            self.skipTest("a manager in cgroups and a mount namespace of its own needs root")
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.units = os.path.join(self.dir, "config", "systemd", "user")
        os.makedirs(self.units)
        # The targets that a service's default dependencies name, and nothing else.
        for target in ("default.target", "basic.target", "shutdown.target"):
            with open(os.path.join(self.units, target), "w") as f:
                f.write("[Unit]\nDefaultDependencies=no\n")

    def cgroups(self):
        """A cgroup of the test's own in each hierarchy that systemd tracks processes with."""
        roots = []
        with open("/proc/self/mounts") as mounts:
            for line in mounts:
                _, point, kind, options, *_ = line.split()
                if kind == "cgroup2" or (kind == "cgroup" and "name=systemd" in options.split(",")):
                    roots.append(point)
        if not roots:
            self.skipTest("no cgroup hierarchy that systemd can use")
        made = []
        self.addCleanup(self.remove_cgroups, made)
        for root in roots:
            path = os.path.join(root, os.path.basename(self.dir))
            try:
                os.mkdir(path)
            except OSError as e:
                self.skipTest(f"cannot make a cgroup for the manager in {root}: {e}")
            made.append(path)
        return made

    def remove_cgroups(self, made):
        end_descendants()  # the manager and all it runs: no cgroup of the test's holds any more
        for cgroup in made:
            for d in [d for d, _, _ in os.walk(cgroup, topdown=False)]:
                os.rmdir(d)

    def systemctl(self, *argv, check=True):
        done = subprocess.run(["systemctl", "--user", *argv], capture_output=True, text=True,
                              timeout=60, env={"PATH": os.environ.get("PATH", ""),
                                               "XDG_RUNTIME_DIR": self.runtime})
        if check and done.returncode != 0:
            with open(os.path.join(self.dir, "unshare.out")) as manager:
                self.fail(f"systemctl {' '.join(argv)}: {done.stderr.strip()}\n"
                          f"the manager said:\n{manager.read()}")
        return done.stdout.strip()

    def start_manager(self, unit):
        with open(os.path.join(self.units, self.UNIT), "w") as f:
            f.write(unit)
        procs = [os.path.join(c, "cgroup.procs") for c in self.cgroups()]
        # Into its cgroups first, so that the manager takes them as its own; then a /run of
        # its own, where /run/systemd/system says that systemd runs the system.
        script = ('for procs; do echo $$ >"$procs"; done; mount -t tmpfs tmpfs /run && '
                  'mkdir -p /run/systemd/system && exec "$SYSTEMD" --user')
        home = self.dir
        self.spawn(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                    *procs],
                   env={"PATH": os.environ.get("PATH", ""), "SYSTEMD": self.systemd,
                        "HOME": home, "XDG_RUNTIME_DIR": self.runtime,
                        "XDG_CONFIG_HOME": os.path.join(home, "config"),
                        "XDG_DATA_HOME": os.path.join(home, "data"),
                        "XDG_STATE_HOME": os.path.join(home, "state"),
                        "XDG_CACHE_HOME": os.path.join(home, "cache"),
                        # Only the test's units: none of the machine's user units start.
                        "SYSTEMD_UNIT_PATH": self.units,
                        "SYSTEMD_LOG_TARGET": "console"})
        socket = os.path.join(self.runtime, "systemd", "private")
        wait_until(lambda: os.path.exists(socket), what="the manager's private socket")
        wait_until(lambda: self.systemctl("show", "--property=SystemState", "--value",
                                          check=False) in ("running", "degraded"),
                   what="the manager to be up")

    def start_unit(self, *service_options, unit=None):
        self.start_manager(unit or self.example(self.UNIT, *service_options))
        self.systemctl("start", self.UNIT)
        self.log.wait_for(UP)

    def stop_unit(self):
        """Stops the unit and returns, once systemd says it is done, the time it was asked and
        the state systemd left it in."""
        asked = time.monotonic()
        self.systemctl("stop", self.UNIT)
        return asked, self.systemctl("show", "--property=ActiveState", "--value", self.UNIT)

    def check(self, gap):
        self.start_unit("--gap", str(gap))
        asked, state = self.stop_unit()
        self.check_stopped_together("systemd: unit stopped", asked, gap)
        # The trap keeps bash until the service has ended, and bash ends with its status, 3:
        # the unit fails as it would with the service alone.
        self.assertEqual((state, self.property("Result")), ("failed", "exit-code"))
        # systemd waits for every process of the unit before it calls it stopped.
        self.assertEqual((self.services(), self.loggers()), ([], []))

    def fail_the_service(self, unit):
        """Starts the unit as `unit` gives it, makes the service fail with status 3, and
        returns what the log holds of that first run."""
        self.start_unit(unit=unit)
        [service] = self.services()
        os.kill(service, signal.SIGUSR1)
        return START + UP + FAILING + FINISH

    def property(self, name):
        return self.systemctl("show", f"--property={name}", "--value", self.UNIT)

    def test_a_failing_service_is_restarted_and_its_log_kept(self):
        # With pipefail the service's status is the unit's: it failed, and systemd starts it
        # again, with a logger of its own.
        first_run = self.fail_the_service(self.example(self.UNIT))
        self.log.wait_for(START + UP, occurrence=2)
        self.assertEqual(self.log.contents(), first_run + START + UP)
        self.assertEqual(self.property("NRestarts"), "1")

    def test_without_pipefail_a_failing_service_looks_like_a_success(self):
        unit = self.example(self.UNIT).replace("/bin/bash -c 'set -o pipefail; ", "/bin/sh -c '")
        self.assertNotIn("pipefail", unit)
        first_run = self.fail_the_service(unit)
        # The unit's status is logrelay's 0: nothing failed, so nothing restarts.
        wait_until(lambda: self.property("ActiveState") == "inactive", what="the unit to end")
        self.assertEqual((self.property("Result"), self.property("NRestarts")), ("success", "0"))
        self.assertEqual(self.log.contents(), first_run)

    def test_a_service_whose_output_is_never_quiet_is_killed_at_the_stop_timeout(self):
        timeout = float(next(line for line in example(self.UNIT).splitlines()
                             if line.startswith("TimeoutStopSec=")).split("=")[1])
        self.start_unit("--never-quiet")
        self.log.wait_for(b"service: tick 1\n")
        asked, state = self.stop_unit()
        stopped = time.monotonic()

        self.assertEqual(state, "failed")
        self.assertEqual(self.systemctl("show", "--property=Result", "--value", self.UNIT),
                         "timeout")
        self.assertGreater(stopped - asked, timeout - 0.5)
        self.assertLess(stopped - asked, timeout + STOPPED_WITHIN)
        # The logger copied a tick every half second until the kill. systemd sends SIGKILL to
        # the processes of the unit one after the other, so a logger that sees its input close
        # before its own SIGKILL comes may still get its finish banner out.
        logged = self.log.contents().removesuffix(FINISH)
        before, _, after = logged.partition(b"service: got SIGTERM, going on\n")
        self.assertTrue(before.startswith(START + UP + b"service: tick 1\n"), logged)
        self.assertGreater(after.count(b"service: tick"), 2 * timeout - 3, logged)
        self.assertNotIn(FINISH, logged)
        self.assertEqual((self.services(), self.loggers()), ([], []))


@one_test_per_example_case({
    "the_process_group_stopped_keeps_every_shutdown_line": GAP,
    "the_process_group_stopped_loses_what_follows_a_long_quiet_gap": LONG_GAP,
})
@needs("setsid")
class InAShellPipeline(ExampleTest):
    EXAMPLES = ("pipeline.sh",)

    def check(self, gap):
        shell = self.spawn(["/bin/sh", "-c", self.example("pipeline.sh", "--gap", str(gap))])
        self.log.wait_for(UP)
        asked = time.monotonic()
        os.killpg(shell.pid, signal.SIGTERM)

        self.check_stopped_together("pipeline: process group stopped", asked, gap)
        wait_until(lambda: not self.loggers() and not self.services(), STOPPED_WITHIN)

    def test_typed_at_an_interactive_shell_and_stopped_with_ctrl_c(self):
        master, terminal = pty.openpty()
        self.addCleanup(os.close, master)
        # The shell makes the terminal its controlling terminal and runs the typed pipeline as
        # the foreground job, which Ctrl-C then signals.
        shell = self.spawn(["setsid", "--ctty", "/bin/sh", "-i"], session=False,
                           stdin=terminal, stdout=terminal, stderr=terminal,
                           env={"PATH": os.environ.get("PATH", ""), "HOME": self.dir,
                                "PS1": "$ "})
        os.close(terminal)
        shown = bytearray()

        def read_terminal():
            try:
                while piece := os.read(master, 4096):
                    shown.extend(piece)
            except OSError:
                pass  # the shell is gone
        threading.Thread(target=read_terminal, daemon=True).start()

        os.write(master, self.example("pipeline.sh").encode())
        self.log.wait_for(UP)
        asked = time.monotonic()
        os.write(master, b"\x03")

        self.check_stopped_together("pipeline: Ctrl-C at a terminal", asked, GAP, "SIGINT")
        os.write(master, b"exit\n")
        self.assertEqual(shell.wait(timeout=STOPPED_WITHIN), 0, bytes(shown))
        self.assertEqual((self.services(), self.loggers()), ([], []))
