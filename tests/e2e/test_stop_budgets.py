"""How long each supervisor that runs here lets a stop take before it kills, by default and as
set: the rows of the manual page's table of stop budgets.

The service takes a known time to shut down and writes all the while (slow_stop_service
--shutdown), so its logger is never quiet for two seconds: a stop fits when the service's last
word reaches the log and logrelay ends with its finish banner. Each budget is shown fitting or
failing as it stands, and the setting that the table names, changed, turning the one into the
other. The container engines' rows are in test_containers.py.
"""

import os
import re
import subprocess
import time

import pytest

from lib.examples import LAST_WORD, STOPPING, UP, got
from lib.processes import needs
from lib.relay import EMULATED, FINISH, START
from lib.supervisors import DAEMONTOOLS, RUNIT, S6, ServiceTree, UserManager, output
from lib.timing import DRAIN_SECONDS, STOPPED_WITHIN, wait_until

# What a supervisor lets a stop take, and what it does with a stopped logger, does not depend on
# the target; under qemu-user, which stands between the signals and the program, a loaded
# machine moves the drain's seconds more than these cases' margins allow.
pytestmark = pytest.mark.skipif(EMULATED, reason="a supervisor's budget does not depend on the "
                                                 "target")

# What sv waits for a command by default, as sv(8) says, unless $SVWAIT or -w says otherwise.
SV_WAIT = 7
# How much a shutdown is made shorter or longer than a budget, so that a loaded machine cannot
# move it across.
MARGIN = 1.5


def shutdown_of(seconds):
    return ("--shutdown", str(seconds))


def whole_shutdown(logged):
    """Whether the log holds the service's shutdown to its last word."""
    return got("SIGTERM") in logged and logged.endswith(STOPPING + LAST_WORD)


def stage_3():
    """The sv commands with which the runit package's stage 3, /etc/runit/3, stops every
    service at shutdown, in order; and the seconds that its force-stop waits before a kill."""
    path = "/etc/runit/3"
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed (the runit package has it)")
    with open(path) as f:
        commands = re.findall(r"^sv .*/etc/service/\*$", f.read(), re.M)
    [force_stop] = [c for c in commands if " force-stop " in c]
    wait = re.search(r" -w (\d+) ", force_stop)
    return commands, int(wait.group(1)) if wait else SV_WAIT


@needs("runsvdir", "runsv", "sv")
@pytest.mark.examples(*ServiceTree.EXAMPLES)
class TestDebiansRunitShutdown:
    """Debian's runit stops every service at shutdown with /etc/runit/3: `sv force-stop`, which
    kills a service still up after its wait, then `sv exit`, which closes each logger's input.
    The logger is never signalled, so only the service's shutdown must fit in the wait: 7 s,
    sv's default, in Debian 12, and `-w 25` in Debian 13. The commands are run as that file
    writes them, on this test's directory of services."""

    @pytest.mark.parametrize("shorter, longer_wait, kept", [
        pytest.param(True, False, True, id="a-shorter-shutdown-fits"),
        pytest.param(False, False, False, id="a-longer-one-is-killed"),
        pytest.param(False, True, True, id="a-longer-w-in-the-file-fits-it")])
    def test_the_service_must_shut_down_within_the_wait_of_force_stop(
            self, example_run, shorter, longer_wait, kept):
        commands, wait = stage_3()
        seconds = wait - MARGIN if shorter else wait + MARGIN
        if longer_wait:
            commands = [re.sub(r"^sv (-w \d+ )?force-stop ", f"sv -w {wait + 2 * MARGIN + 2} "
                               "force-stop ", c) for c in commands]
        tree = ServiceTree(example_run, RUNIT)
        tree.start(*shutdown_of(seconds))
        # runit ends stage 2, runsvdir, before stage 3; on SIGTERM runsvdir exits and leaves
        # each runsv and its services as they are, for stage 3 to stop.
        tree.top.terminate()
        tree.top.wait()
        statuses = [subprocess.run(["/bin/sh", "-c", c.replace("/etc/service/", tree.scan + "/")],
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                                   timeout=seconds + 2 * STOPPED_WITHIN).returncode
                    for c in commands]
        finished = tree.log.wait_for(FINISH)

        logged = tree.log.contents()
        assert logged.startswith(START + UP + got("SIGTERM")) and logged.endswith(FINISH)
        assert whole_shutdown(logged.removesuffix(FINISH)) == kept, tree.log.timeline(finished)
        # force-stop exits 1 when it had to kill; sv exit then ends the logger by its input.
        assert statuses == ([0, 0] if kept else [1, 0])
        wait_until(lambda: not example_run.loggers(), STOPPED_WITHIN, "the logger's end")


def budget(supervisor, seconds, fits, what):
    """A stop by the supervisor's own command, which kills after `seconds` where given."""
    return pytest.param(supervisor, seconds, fits, id=f"{supervisor.name}-{what}",
                        marks=needs(*supervisor.programs))


@pytest.mark.examples(*ServiceTree.EXAMPLES)
class TestUnderASupervisor:
    """A stop of the logger alone, as a rotation does: it drains for two seconds, so a kill
    timeout must be longer. And a stop of the service alone, whose logger copies on."""

    @pytest.mark.parametrize("supervisor, seconds, drains", [
        budget(RUNIT, None, True, "force-stop-waits-7-s"),
        budget(RUNIT, 1, False, "force-stop-w-1-kills-it"),
        budget(S6, None, True, "no-timeout-kill-never-kills"),
        budget(S6, 1, False, "timeout-kill-1000-kills-it"),
        budget(S6, DRAIN_SECONDS + MARGIN, True, "timeout-kill-3500-fits"),
        budget(DAEMONTOOLS, None, True, "svc-d-never-kills")])
    def test_stopping_the_logger_alone_fits_a_budget_longer_than_its_drain(
            self, tree, seconds, drains):
        tree.start()
        asked = time.monotonic()
        tree.supervisor.stop(tree, tree.logger, seconds)
        wait_until(lambda: not tree.is_up(tree.logger), STOPPED_WITHIN + SV_WAIT,
                   "the logger to be down")
        if drains:
            finished = tree.log.wait_for(FINISH)
            tree.run.assert_drained(finished - asked)
        wait_until(lambda: not tree.run.loggers(), STOPPED_WITHIN, "the logger's end")
        # Killed, it wrote no finish banner.
        assert tree.log.contents() == START + UP + (FINISH if drains else b"")

    @pytest.mark.parametrize("supervisor, seconds, kept", [
        budget(S6, None, True, "no-timeout-kill-never-kills"),
        budget(S6, 2, False, "timeout-kill-2000-kills-it"),
        budget(S6, 6, True, "timeout-kill-6000-fits"),
        budget(DAEMONTOOLS, None, True, "svc-d-never-kills")])
    def test_stopping_the_service_fits_a_budget_longer_than_its_shutdown(
            self, tree, seconds, kept):
        shutdown = 4.0
        tree.start(*shutdown_of(shutdown))
        tree.supervisor.stop(tree, tree.service, seconds)
        wait_until(lambda: not tree.is_up(tree.service), shutdown + STOPPED_WITHIN,
                   "the service to be down")
        if kept:
            tree.log.wait_for(LAST_WORD)
        else:
            # s6 says how its service ended.
            assert "SIGKILL" in output("s6-svstat", tree.service)
        logged = tree.log.contents()
        assert whole_shutdown(logged) == kept, logged
        # The logger copies on, for the service's next start.
        assert FINISH not in logged and tree.run.loggers()


def without_timeout(unit):
    return re.sub(r"^TimeoutStopSec=.*\n", "", unit, flags=re.M)


def with_timeout(seconds):
    return lambda unit: re.sub(r"^TimeoutStopSec=.*$", f"TimeoutStopSec={seconds}", unit,
                               flags=re.M)


@needs("systemctl", "unshare", "bash")
@pytest.mark.examples(UserManager.UNIT)
class TestUnderSystemd:
    """The unit under a systemd user manager of its own (lib/supervisors.py says how), which
    stops a unit as the system manager does: SIGTERM to all its processes, SIGKILL at
    TimeoutStopSec=. The service's shutdown must fit in it, with the drain's two seconds for
    any quiet end of it."""

    def test_without_timeoutstopsec_the_budget_is_90_s(self, user_manager, example_run):
        user_manager.start_unit(unit=without_timeout(example_run.example(UserManager.UNIT)))
        assert user_manager.property("TimeoutStopUSec") == "1min 30s"

    @pytest.mark.parametrize("edit, shutdown, kept", [
        pytest.param(lambda unit: unit, 10 - DRAIN_SECONDS - MARGIN, True,
                     id="the-examples-10-s-fit-a-shutdown-of-6.5-s"),
        pytest.param(with_timeout(3), 4, False, id="3-s-kill-a-shutdown-of-4-s")])
    def test_the_service_must_shut_down_within_timeoutstopsec(
            self, user_manager, example_run, edit, shutdown, kept):
        user_manager.start_unit(unit=edit(example_run.example(UserManager.UNIT,
                                                              *shutdown_of(shutdown))))
        _, state = user_manager.stop_unit()
        logged = user_manager.log.contents()

        assert whole_shutdown(logged.removesuffix(FINISH)) == kept, logged
        # The service's status 3 fails the unit as it would alone; a kill is a timeout.
        assert (state, user_manager.property("Result")) == \
            ("failed", "exit-code" if kept else "timeout")
        if kept:
            assert logged.endswith(LAST_WORD + FINISH)
