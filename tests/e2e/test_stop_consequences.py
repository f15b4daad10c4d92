"""What a service meets when its logger is gone or stopped: a pause in its shutdown longer than
the drain leaves its next write no reader, and a logger stopped under its supervisor leaves the
pipe to fill, after which the service's writes wait for the next logger."""

import fcntl
import os
import signal
import struct
import termios

import pytest

from lib.examples import GAP, LONG_GAP, UP, burst_line, got, shutdown
from lib.processes import needs
from lib.procfs import in_signal_set, proc_status
from lib.relay import EMULATED, FINISH, START
from lib.supervisors import SUPERVISORS, ServiceTree, UserManager, under
from lib.timing import DRAIN_SECONDS, STOPPED_WITHIN, wait_until

# What a supervisor lets a stop take, and what it does with a stopped logger, does not depend on
# the target; under qemu-user, which stands between the signals and the program, a loaded
# machine moves the drain's seconds more than these cases' margins allow.
pytestmark = pytest.mark.skipif(EMULATED, reason="a supervisor's budget does not depend on the "
                                                 "target")


@needs("bash", "setsid")
@pytest.mark.examples("pipeline.sh")
@pytest.mark.parametrize("gap, pipefail, status", [
    pytest.param(GAP, True, 3, id="a-short-pause-keeps-the-services-own-status"),
    pytest.param(LONG_GAP, True, 128 + signal.SIGPIPE, id="a-long-pause-ends-it-by-sigpipe"),
    pytest.param(LONG_GAP, False, 0, id="without-pipefail-logrelays-0-hides-it")])
def test_a_pause_in_the_shutdown_longer_than_the_drain_kills_the_service(
        example_run, gap, pipefail, status):
    # The pipeline in a bash that outlives the stop, as the unit's does, and says its status.
    script = (("set -o pipefail; " if pipefail else "") + "trap : TERM INT; "
              + example_run.example("pipeline.sh", "--gap", str(gap), "--sigpipe").strip()
              + '; echo "status $?"')
    said = os.path.join(example_run.dir, "said")
    with open(said, "wb") as out:
        shell = example_run.spawn(["bash", "-c", script], stdout=out)
    example_run.log.wait_for(UP)
    os.killpg(shell.pid, signal.SIGTERM)
    assert shell.wait(timeout=gap + STOPPED_WITHIN) == 0

    logged = example_run.log.contents()
    if gap < DRAIN_SECONDS:
        assert logged == START + UP + shutdown() + FINISH
    else:
        # logrelay drained and ended; the service's next write found no reader.
        assert logged == START + UP + got("SIGTERM") + FINISH
    with open(said) as f:
        assert f.read() == f"status {status}\n"


@pytest.mark.examples(UserManager.UNIT)
@needs("systemctl", "unshare", "bash")
def test_a_unit_whose_service_dies_of_sigpipe_fails(user_manager, example_run):
    user_manager.start_unit("--gap", str(LONG_GAP), "--sigpipe")
    # systemd starts the unit's processes with SIGPIPE ignored (IgnoreSIGPIPE=yes), which a
    # service that keeps it so meets as a write failed with EPIPE instead.
    main = int(user_manager.property("MainPID"))
    assert in_signal_set(main, "SigIgn", signal.SIGPIPE)
    _, state = user_manager.stop_unit()

    assert user_manager.log.contents() == START + UP + got("SIGTERM") + FINISH
    # bash's status is the service's death by SIGPIPE, which SuccessExitStatus=143 does not
    # cover: the unit fails, as lines were lost.
    assert (state, user_manager.property("Result"),
            user_manager.property("ExecMainStatus")) == ("failed", "exit-code", "141")


# The two ways to stop a logger for a while, and to let it copy again, by the supervisor's
# commands: a stop that ends it after its drain and a start of the next, or a pause (SIGSTOP)
# and a continue.
HOLDS = {"down": ("down", "up"), "pause": ("pause", "cont")}
# What the service writes at once, more than a pipe holds.
BURST = 5000


def pipe_fill(pid):
    """How many bytes wait in the pipe that is the process's standard output, and how many it
    holds, through a descriptor of the pipe's own: reading nothing, it takes nothing."""
    fd = os.open(f"/proc/{pid}/fd/1", os.O_RDONLY | os.O_NONBLOCK)
    try:
        waiting = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        return waiting, fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    finally:
        os.close(fd)


@pytest.mark.examples(*ServiceTree.EXAMPLES)
@pytest.mark.parametrize("hold", ["down", "pause"])
@pytest.mark.parametrize("supervisor", [under(s) for s in SUPERVISORS])
def test_a_stopped_logger_blocks_the_service_once_the_pipe_is_full_and_loses_nothing(
        tree, example_run, hold):
    stop, go_on = HOLDS[hold]
    tree.start("--burst", str(BURST))
    [service] = example_run.services()
    tree.tell(stop, tree.logger)
    if hold == "down":
        tree.log.wait_for(FINISH)
        wait_until(lambda: not example_run.loggers(), STOPPED_WITHIN, "the logger's end")
    else:
        [logger] = example_run.loggers()
        wait_until(lambda: proc_status(logger, "State").startswith("T"),
                   what="the logger to be stopped")
    before = tree.log.contents()
    tree.poke_service()
    burst = b"".join(map(burst_line, range(1, BURST + 1)))
    # The pipe fills; the burst is larger than it holds, so the service waits in its write.
    wait_until(lambda: pipe_fill(service)[0] == pipe_fill(service)[1], what="the pipe to fill")
    holds = pipe_fill(service)[1]
    assert len(burst) > holds
    assert tree.log.contents() == before and example_run.services() == [service]

    tree.tell(go_on, tree.logger)
    tree.log.wait_for(burst_line(BURST), within=STOPPED_WITHIN)
    again = START if hold == "down" else b""
    assert tree.log.contents() == before + again + burst
    # Free again: its next burst goes straight through.
    tree.poke_service()
    tree.log.wait_for(burst_line(2 * BURST))
