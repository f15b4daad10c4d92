"""What running logrelay as a service's logger meets: rotation, other users, exit status, the
signals a parent leaves it, and the odd set-ups that the README and the manual page warn
about."""

import concurrent.futures
import functools
import os
import pathlib
import pwd
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from lib.paths import TESTS
from lib.processes import needs
from lib.procfs import current_call, link, proc_status
from lib.relay import (EMULATED, FINISH, LOGRELAY, START, Await, Call, Close, Signal, WaitUntil,
                       Write, assert_relayed, contents, relay)
from lib.strace import READ_NUMBER, machine, strace, traced_only
from lib.supervisors import RUNIT
from lib.timing import AT_ONCE, DRAIN_MAX, DRAIN_MIN, wait_until

TERM, INT, HUP, QUIT, USR1 = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                              signal.SIGUSR1)
LINE = b"service: working\n"
EXEC_WITH_SIGNALS = os.path.join(TESTS, "e2e", "exec_with_signals")


@pytest.fixture
def pipe():
    """Both ends of a pipe, closed after the test."""
    ends = os.pipe()
    yield ends
    for fd in ends:
        os.close(fd)


# Rotation

def in_background(**kwargs):
    """relay(**kwargs) in a thread, for a case that acts on the files around it while it runs;
    the future's result() is the run's Result."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    future = pool.submit(relay, **kwargs)
    pool.shutdown(wait=False)
    return future


BEFORE, AFTER = b"before the rotation\n", b"after it\n"
COPYTRUNCATE = {
    # name: how the shell opened the log, what the log holds after truncation and more
    "appended, >>": (os.O_APPEND, AFTER + FINISH),
    "overwritten, >": (os.O_TRUNC, bytes(len(START + BEFORE)) + AFTER + FINISH),
}


@pytest.mark.parametrize("flag, expected", COPYTRUNCATE.values(), ids=list(COPYTRUNCATE))
def test_copytruncate_restarts_an_appended_log_and_leaves_a_hole_in_an_overwritten_one(
        tmp_path, flag, expected):
    log = tmp_path / "log"
    out = os.open(log, os.O_WRONLY | os.O_CREAT | flag, 0o644)
    r_in, w_in = os.pipe()
    try:
        run = in_background(stdin=r_in, stdout=out)
        os.write(w_in, BEFORE)
        wait_until(lambda: contents(log) == START + BEFORE)
        os.truncate(log, 0)  # what copytruncate does once it has copied the log
        os.write(w_in, AFTER)
        wait_until(lambda: contents(log).endswith(AFTER))
    finally:
        os.close(w_in)
        os.close(r_in)
        os.close(out)
    assert run.result().status == 0
    assert contents(log) == expected


@pytest.fixture
def logged_service(tmp_path):
    """A service under runsv whose first lines are logged to `current` in tmp_path; then it
    writes more, once `go` exists there. Yields the logger's service directory."""
    service = tmp_path / "service"
    os.makedirs(service / "log")
    root = shlex.quote(str(tmp_path))
    scripts = {
        "run": "#!/bin/sh\necho 'line 1'\necho 'line 2'\n"
               f"while [ ! -e {root}/go ]; do sleep 0.02; done\n"
               "echo 'line 3'\nexec sleep 600\n",
        "log/run": f"#!/bin/sh\nexec {shlex.quote(LOGRELAY)} >>{root}/current\n",
    }
    for name, text in scripts.items():
        (service / name).write_text(text)
        os.chmod(service / name, 0o755)
    runsv = subprocess.Popen(["runsv", service], stdin=subprocess.DEVNULL,
                             start_new_session=True)
    yield str(service / "log")
    os.killpg(runsv.pid, signal.SIGKILL)
    runsv.wait()


FIRST, LATER = b"line 1\nline 2\n", b"line 3\n"
SV = {
    # sv command: what the moved log ends with, and whether the logger drains first
    "hup": (START + FIRST, False),
    "restart": (START + FIRST + FINISH, True),
}


@needs("runsv", "sv")
@pytest.mark.parametrize("command, old_log, drains", [(c, *row) for c, row in SV.items()],
                         ids=list(SV))
def test_a_move_then_sv_hup_or_sv_restart_starts_a_new_log_and_loses_no_line(
        tmp_path, logged_service, command, old_log, drains):
    # The test moves the log away and restarts the logger, then lets the service write more.
    current, moved = tmp_path / "current", tmp_path / "current.1"
    wait_until(lambda: contents(current) == START + FIRST)
    # runsv waits a second before it restarts a logger that ran for less than one.
    wait_until(lambda: RUNIT.up_for(logged_service) >= 1, what="the logger's first second")
    os.rename(current, moved)
    asked = time.monotonic()
    with subprocess.Popen(["sv", command, logged_service], stdout=subprocess.DEVNULL):
        if drains:
            # Timed to the banner: a sanitized build's exit work comes after it.
            wait_until(lambda: contents(moved).endswith(FINISH))
            drained = time.monotonic() - asked
            assert DRAIN_MIN <= drained < DRAIN_MAX
            wait_until(lambda: os.path.exists(current))
        else:
            wait_until(lambda: os.path.exists(current))
            assert time.monotonic() - asked < AT_ONCE
        (tmp_path / "go").touch()
        wait_until(lambda: contents(current) == START + LATER)
        assert contents(moved) == old_log


# Another user

TOOLS = {
    "chpst": ("chpst", "-u", "nobody"),
    "s6-setuidgid": ("s6-setuidgid", "nobody"),
    "setuidgid": ("setuidgid", "nobody"),
}
SHELLS = [
    # name, the command line given the tool, the program and the log, the log's directory, who
    # owns the log (None: it is never opened)
    ("root's shell opens it, then the tool drops rights",
     lambda tool, program, log: ("sh", "-c", f"exec {shlex.join([*tool, program])} >>"
                                             f"{shlex.quote(log)}"),
     "root-only", "root"),
    ("the user's shell opens it",
     lambda tool, program, log: (*tool, "sh", "-c", f"exec {shlex.quote(program)} >>"
                                                    f"{shlex.quote(log)}"),
     "nobodys", "nobody"),
    ("the user's shell cannot reach it",
     lambda tool, program, log: (*tool, "sh", "-c", f"exec {shlex.quote(program)} >>"
                                                    f"{shlex.quote(log)}"),
     "root-only", None),
]


@pytest.fixture
def nobodys_tree():
    """A directory the user can reach, holding a copy of the program (wherever the tree lies),
    a directory only root may enter and one that nobody owns. Yields its path and nobody's
    passwd entry."""
    nobody = pwd.getpwnam("nobody")
    # Not in tmp_path: pytest keeps its base directory to the user who runs it.
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        os.chmod(tree, 0o755)
        shutil.copy(LOGRELAY, tree / "logrelay")
        os.chmod(tree / "logrelay", 0o755)
        os.mkdir(tree / "root-only", 0o700)
        os.mkdir(tree / "nobodys", 0o755)
        os.chown(tree / "nobodys", nobody.pw_uid, nobody.pw_gid)
        yield tree, nobody


def ids_of(pid):
    """The real, effective, saved and file-system user ids of a process, and its program."""
    return {int(u) for u in proc_status(pid, "Uid").split()}, link(pid, "exe")


@needs(*TOOLS)
@pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory to another user needs root")
@pytest.mark.skipif(EMULATED, reason="the user's rights do not depend on the target; the "
                                     "emulator's wrapper names a build directory the user may "
                                     "not reach")
@pytest.mark.parametrize("tool, command, where, owner", [
    pytest.param(tool, command, where, owner, id=f"{tool_name}: {name}")
    for tool_name, tool in TOOLS.items() for name, command, where, owner in SHELLS])
def test_the_shell_that_redirects_opens_the_log_with_its_own_rights(
        nobodys_tree, tool, command, where, owner):
    tree, nobody = nobodys_tree
    program, log = str(tree / "logrelay"), str(tree / where / "log")
    p = subprocess.Popen(command(tool, program, log),
                         stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    if owner is None:
        _, errors = p.communicate(timeout=10)
        assert p.returncode == 2
        assert b"Permission denied" in errors
        assert not os.path.exists(log)
        return
    wait_until(lambda: contents(log) == START)
    assert ids_of(p.pid) == ({nobody.pw_uid}, program)
    _, errors = p.communicate(LINE, timeout=10)
    assert (p.returncode, errors) == (0, b"")
    assert contents(log) == START + LINE + FINISH
    assert os.stat(log).st_uid == pwd.getpwnam(owner).pw_uid


# Exit status

PIPELINE = f"(echo working; exit 3) | {shlex.quote(LOGRELAY)}"
LOGGED = START + b"working\n" + FINISH
ASK_DASH = None  # the outcome is what this machine's dash gives
PIPELINES = [
    # name, the shell's command line, its exit status, what it logged, its complaint
    ("dash", ("dash", "-c", PIPELINE), (0, LOGGED, b"")),
    ("bash", ("bash", "-c", PIPELINE), (0, LOGGED, b"")),
    ("bash -o pipefail", ("bash", "-o", "pipefail", "-c", PIPELINE), (3, LOGGED, b"")),
    ("bash, PIPESTATUS", ("bash", "-c", PIPELINE + '; exit "${PIPESTATUS[0]}"'),
     (3, LOGGED, b"")),
    ("dash -o pipefail", ("dash", "-o", "pipefail", "-c", PIPELINE), ASK_DASH),
    ("dash, the status logged",
     ("dash", "-c",
      f'{{ (echo working; exit 3); echo "exited with $?"; }} | {shlex.quote(LOGRELAY)}'),
     (0, START + b"working\nexited with 3\n" + FINISH, b"")),
]


@functools.cache
def dash_pipefail():
    """What `dash -o pipefail` gives with the pipeline: a dash that has pipefail (Debian's does
    from Debian 13 on) gives the service's status as bash does; one that has not refuses the
    option and runs nothing."""
    has_it = subprocess.run(["dash", "-c", "set -o pipefail"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=10).returncode == 0
    return (3, LOGGED, b"") if has_it else (2, b"", b"dash: 0: Illegal option -o pipefail\n")


@needs("bash", "dash")
@pytest.mark.parametrize("command, outcome", [row[1:] for row in PIPELINES],
                         ids=[row[0] for row in PIPELINES])
def test_the_pipeline_reports_logrelays_status_unless_the_shell_is_asked_otherwise(command,
                                                                                   outcome):
    if outcome is ASK_DASH:
        outcome = dash_pipefail()
    p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    assert (p.returncode, p.stdout, p.stderr) == outcome


# Inherited signals

def parent(ignore=(), block=()):
    """A wrapper that starts logrelay with `ignore` ignored and `block` blocked, by name."""
    return (EXEC_WITH_SIGNALS, " ".join(ignore), " ".join(block))


@functools.cache
def ignored_in_sh_background_jobs():
    """The names of the signals that sh leaves ignored for a command that it starts with &."""
    status = subprocess.run(["sh", "-c", "grep ^SigIgn: /proc/self/status & wait"],
                            capture_output=True, text=True, check=True).stdout
    mask = int(status.split()[1], 16)
    return [signal.Signals(n).name for n in signal.valid_signals() if mask >> (n - 1) & 1]


def check_signalled(wrapper, signo, outcome):
    """Signals a relay that has copied one line; checks how it ends."""
    script = [Write(0.1, LINE), Await(0.1, LINE), Signal(0.3, signo)]
    if outcome in ("survives", "held"):
        # The input ends later than a drain would have: only the end of input ends it.
        script.append(Close(1.0 if outcome == "survives" else 3.5))
    r = relay(script, wrapper=wrapper)
    assert all(r.alive_at_steps[:3]), "ended before the signal"
    if outcome == "killed":
        assert_relayed(r, START + LINE, -signo)
        assert r.after_last_step < AT_ONCE
    elif outcome == "drains":
        assert_relayed(r, START + LINE + FINISH)
        assert DRAIN_MIN <= r.after_last_step < DRAIN_MAX
    else:
        assert_relayed(r, START + LINE + FINISH)
        assert all(r.alive_at_steps), "ended before its input did"
        assert r.after_last_step < AT_ONCE


OTHER_SIGNALS = [
    # name, what the parent left, the signal, how the relay ends
    ("SIGHUP at its default", parent(), HUP, "killed"),
    ("SIGQUIT at its default", parent(), QUIT, "killed"),
    ("SIGUSR1 at its default", parent(), USR1, "killed"),
    ("SIGHUP ignored, as by nohup", parent(ignore=["SIGHUP"]), HUP, "survives"),
    ("SIGQUIT ignored, as sh leaves it for a job started with &",
     parent(ignore=ignored_in_sh_background_jobs()), QUIT, "survives"),
]


@pytest.mark.parametrize("wrapper, signo, outcome", [row[1:] for row in OTHER_SIGNALS],
                         ids=[row[0] for row in OTHER_SIGNALS])
def test_every_other_signal_keeps_the_action_it_inherited(wrapper, signo, outcome):
    check_signalled(wrapper, signo, outcome)


STOP_SIGNALS = [
    # The handler replaces an inherited SIG_IGN; a blocked signal stays pending, and an end of
    # input is all that ends the relay.
    ("SIGINT ignored, as sh leaves it for a job started with &",
     parent(ignore=ignored_in_sh_background_jobs()), INT, "drains"),
    ("SIGTERM ignored", parent(ignore=["SIGTERM"]), TERM, "drains"),
    ("SIGTERM and SIGINT blocked", parent(block=["SIGTERM", "SIGINT"]), TERM, "held"),
]


@pytest.mark.parametrize("wrapper, signo, outcome", [row[1:] for row in STOP_SIGNALS],
                         ids=[row[0] for row in STOP_SIGNALS])
def test_stop_signals_drain_whatever_their_disposition_but_not_while_blocked(wrapper, signo,
                                                                             outcome):
    check_signalled(wrapper, signo, outcome)


def traced_delay(fault):
    """A wrapper that delays reads as `fault` says, with logrelay the spawned process itself
    (strace -D), so that signals reach it and not the tracer."""
    return strace("-D", "-e", f"inject=read:{fault}")


@traced_only
def test_a_hangup_between_a_read_and_its_write_loses_that_chunk():
    # The read that took the line is held at its return; the hangup lands there.
    r = relay([Write(0.1, LINE), Signal(0.4, HUP)],
              wrapper=traced_delay("delay_exit=700000:when=1"))
    assert_relayed(r, START, -HUP)


# Odd set-ups

def held_at_read(pid):
    """Whether a traced relay is stopped at the entry of a read."""
    return current_call(pid) == READ_NUMBER[machine()] and proc_status(pid, "State")[0] == "t"


@traced_only
def test_a_second_reader_of_the_input_can_leave_the_relay_blocked_in_read(pipe):
    # Every read is held at its start, and while the relay is held at the read that select
    # announced, the other reader takes the bytes.
    r_in, w_in = pipe
    stolen = []
    r = relay([Write(0.2, b"taken by the other reader\n", fd=w_in),
               WaitUntil(0.2, held_at_read, "the relay to be held at its read"),
               Call(0.2, lambda pid: stolen.append(os.read(r_in, 4096))),
               Signal(1.0, TERM), Write(3.5, LINE, fd=w_in)],
              stdin=r_in, wrapper=traced_delay("delay_enter=300000"))
    assert stolen == [b"taken by the other reader\n"]
    # The stop request waited for more input: only then did the drain run.
    assert_relayed(r, START + LINE + FINISH)
    assert all(r.alive_at_steps)
    assert DRAIN_MIN <= r.after_last_step < DRAIN_MAX


def test_input_and_output_on_the_same_file_feed_each_other(tmp_path):
    log = tmp_path / "log"
    out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    into = os.open(log, os.O_RDONLY)
    try:
        # logrelay <log >>log copies its own banner back onto the end of the log.
        r = relay([Signal(0.3, signal.SIGKILL)], stdin=into, stdout=out)
    finally:
        os.close(into)
        os.close(out)
    grown = contents(log)
    assert r.status == -signal.SIGKILL
    assert len(grown) > 64 * 1024
    assert grown == (START * (len(grown) // len(START) + 1))[:len(grown)], \
        "the log is not the start banner over and over"


def test_input_and_output_on_the_same_pipe_feed_each_other(pipe):
    r_end, w_end = pipe
    # The banner goes round the pipe for ever, so the input is never quiet.
    r = relay([Signal(0.2, TERM), Signal(2.9, 0), Signal(3.0, signal.SIGKILL)],
              stdin=r_end, stdout=w_end)
    assert r.status == -signal.SIGKILL
    assert all(r.alive_at_steps), "the stop drain ended it"
    assert r.cpu_seconds > 0.2, "it was not busy"


def test_a_zero_length_datagram_is_an_end_of_input():
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    with a, b:
        b.send(LINE)
        b.send(b"")
        b.send(b"never relayed\n")
        r = relay(stdin=a.fileno())
        a.setblocking(False)
        left = a.recv(4096)
    assert_relayed(r, START + LINE + FINISH)
    assert r.after_last_step < AT_ONCE
    assert left == b"never relayed\n"
