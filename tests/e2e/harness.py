"""Starts the real logrelay with the descriptors a case needs and records what it did."""

import os
import random
import signal
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field

LOGRELAY = os.path.abspath(os.environ.get("LOGRELAY", "build/logrelay"))
# A sanitizer build makes system calls of its own, so traces of the static binary do not apply.
SANITIZED = os.environ.get("LOGRELAY_SANITIZED") == "1"
# LOGRELAY is a wrapper that execs qemu-user on a build for another architecture.
EMULATED = os.environ.get("LOGRELAY_EMULATED") == "1"

UNTRACEABLE = ("the sanitizer runtime makes system calls of its own" if SANITIZED
               else "under qemu-user strace sees the emulator's calls, not the program's"
               if EMULATED else None)
traced_only = unittest.skipIf(UNTRACEABLE, UNTRACEABLE)

START = b"starting init logger\n"
FINISH = b"\ninit logger finished\n"

# The drain is two idle waits of one second each: timed with a tight lower bound and an upper one
# that leaves room for a loaded machine. AT_ONCE bounds what must happen without any wait.
DRAIN_MIN, DRAIN_MAX = 1.9, 5.0
AT_ONCE = 1.5

# The suite may be started with signals ignored (nohup ignores SIGHUP), and every program it
# starts, supervisors included, would inherit that: the cases expect the default actions.
for _signo in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
    if signal.getsignal(_signo) == signal.SIG_IGN:
        signal.signal(_signo, signal.SIG_DFL)

# The test process ignores SIGPIPE, so a write to a closed pipe fails here instead of killing it;
# each child gets the disposition its case asks for.
signal.signal(signal.SIGPIPE, signal.SIG_IGN)

PIPE = "pipe"      # a pipe that the harness holds open and writes the script into
CLOSED = "closed"  # the descriptor is not open in the child


@dataclass
class Signal:
    at: float
    signo: int


@dataclass
class Write:
    at: float
    data: bytes
    fd: int | None = None  # the held-open input pipe unless another descriptor is named


@dataclass
class Close:
    """Closes the held-open input pipe: the end of the input."""
    at: float


@dataclass
class Await:
    """Holds the script until the output holds `data`, so that the next step cannot overtake it."""
    at: float
    data: bytes


@dataclass
class Result:
    output: bytes
    stderr: bytes
    status: int              # as subprocess reports it: negative for death by a signal
    # Seconds from the last scripted step to the finish banner's arrival on a PIPE stdout, or else
    # to the exit: a sanitizer build's exit work must not count as the relay's own time.
    after_last_step: float
    cpu_seconds: float       # the child's own user and system time, from its rusage
    alive_at_steps: list = field(default_factory=list)
    signals_stormed: int = 0


def relay(script=(), *, stdin=PIPE, stdout=PIPE, argv=None, env=None, wrapper=(),
          sigpipe=signal.SIG_DFL, session=False, storm=(), timeout=15.0):
    """Runs logrelay and plays `script` against it.

    stdin: PIPE (held open, quiet except for Write steps, closed after the exit), bytes (written
    by a thread, then closed), CLOSED, or a descriptor of the caller's. stdout: PIPE (collected),
    CLOSED, or a descriptor of the caller's. The script clock starts once the start banner has
    come out on a PIPE stdout (the handlers are armed by then), or after 0.2 s otherwise.
    session: start it as the leader of a session of its own. storm: signals sent in turn, one
    every millisecond from the start of the script until the exit.
    """
    actions, mine = [], []

    def pipe():
        r, w = os.pipe()
        mine.extend((r, w))
        return r, w

    feed = None
    if stdin == CLOSED:
        actions.append((os.POSIX_SPAWN_CLOSE, 0))
    elif stdin == PIPE or isinstance(stdin, bytes):
        r, feed = pipe()
        actions.append((os.POSIX_SPAWN_DUP2, r, 0))
    else:
        actions.append((os.POSIX_SPAWN_DUP2, stdin, 0))

    collect = None
    if stdout == CLOSED:
        actions.append((os.POSIX_SPAWN_CLOSE, 1))
    elif stdout == PIPE:
        collect, w = pipe()
        actions.append((os.POSIX_SPAWN_DUP2, w, 1))
    else:
        actions.append((os.POSIX_SPAWN_DUP2, stdout, 1))

    err_r, err_w = pipe()
    actions.append((os.POSIX_SPAWN_DUP2, err_w, 2))

    program = [*wrapper, LOGRELAY]
    default_signals = {signal.SIGTERM, signal.SIGINT}
    if sigpipe == signal.SIG_DFL:
        default_signals.add(signal.SIGPIPE)
    pid = os.posix_spawn(program[0], [*program, *(argv or [])],
                         env if env is not None else {"PATH": os.environ.get("PATH", "")},
                         file_actions=actions, setsigdef=default_signals, setsigmask=[],
                         **({"setsid": True} if session else {"setpgroup": 0}))
    for fd in mine:
        if fd not in (feed, collect, err_r):
            os.close(fd)

    output, errors = bytearray(), bytearray()
    started = threading.Event()
    grew = threading.Condition()
    finished_at = None

    def drain(fd, into, is_output=False):
        nonlocal finished_at
        while chunk := os.read(fd, 65536):
            with grew:
                into += chunk
                grew.notify_all()
            if is_output and len(into) >= len(START):
                started.set()
                if finished_at is None and into.endswith(FINISH):
                    finished_at = time.monotonic()
        started.set()
        with grew:
            grew.notify_all()
        os.close(fd)

    readers = [threading.Thread(target=drain, args=(err_r, errors))]
    if collect is not None:
        readers.append(threading.Thread(target=drain, args=(collect, output, True)))
    if isinstance(stdin, bytes):
        def feed_all(data=stdin, fd=feed):
            try:
                write_all(fd, data)
            except BrokenPipeError:
                pass
            os.close(fd)
        readers.append(threading.Thread(target=feed_all))
        feed = None
    for t in readers:
        t.start()

    if collect is not None:
        started.wait(timeout)
    else:
        time.sleep(0.2)

    status = None
    exited_at = None
    usage = None

    def running():
        nonlocal status, exited_at, usage
        if status is None:
            done, raw, rusage = os.wait4(pid, os.WNOHANG)
            if done:
                status, exited_at, usage = (os.waitstatus_to_exitcode(raw), time.monotonic(),
                                            rusage)
        return status is None

    storm_sent = 0
    if storm:
        pidfd = os.pidfd_open(pid)

        def send_storm():
            nonlocal storm_sent
            try:
                while True:
                    signal.pidfd_send_signal(pidfd, storm[storm_sent % len(storm)])
                    storm_sent += 1
                    time.sleep(0.001)
            except ProcessLookupError:
                pass  # reaped
        stormer = threading.Thread(target=send_storm)
        stormer.start()

    alive, last = [], time.monotonic()
    clock = time.monotonic()
    for step in script:
        delay = clock + step.at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        alive.append(running())
        if not alive[-1]:
            continue
        if isinstance(step, Await):
            with grew:
                if not grew.wait_for(lambda: step.data in output, timeout):
                    raise AssertionError(f"{step.data!r} never came out")
        elif isinstance(step, Signal):
            os.kill(pid, step.signo)
        elif isinstance(step, Close):
            os.close(feed)
            feed = None
        else:
            write_all(feed if step.fd is None else step.fd, step.data)
        last = time.monotonic()

    deadline = time.monotonic() + timeout
    while running():
        if time.monotonic() > deadline:
            os.killpg(pid, signal.SIGKILL)  # the group: a tracer's child too
            os.waitpid(pid, 0)
            raise AssertionError(f"logrelay still running {timeout} s after its script")
        time.sleep(0.002)
    if storm:
        stormer.join()
        os.close(pidfd)
    if feed is not None:
        os.close(feed)
    for t in readers:
        t.join()
    after = (finished_at or exited_at) - last
    return Result(bytes(output), bytes(errors), status, after,
                  usage.ru_utime + usage.ru_stime, alive, storm_sent)


def assert_same_bytes(actual, expected, what="output"):
    """Fails at once with the lengths and the first difference: a diff of large outputs takes
    minutes."""
    if actual == expected:
        return
    at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
              min(len(actual), len(expected)))
    lo = max(0, at - 16)
    raise AssertionError(f"{what}: {len(actual)} bytes, {len(expected)} expected; first "
                         f"difference at offset {at}: got {actual[lo:at + 16]!r}, "
                         f"expected {expected[lo:at + 16]!r}")


def wait_until(condition, within=10.0, what="the condition"):
    """Polls `condition` until it holds, and returns when it did."""
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting {within} s for {what}")
        time.sleep(0.005)
    return time.monotonic()


def random_bytes(size, seed=7):
    return random.Random(seed).randbytes(size)


def from_file(data):
    """A regular file holding data, at its start: every read gets all it asks for until the end."""
    f = tempfile.TemporaryFile()
    f.write(data)
    f.seek(0)
    return f


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def assert_relayed(r, expected, status=0):
    """The output, byte for byte, and the exit status of a run."""
    assert_same_bytes(r.output, expected)
    if r.status != status:
        raise AssertionError(f"exit status {r.status}, {status} expected")


def strace(*options, trace_file="/dev/null"):
    """A wrapper that runs logrelay under strace, pinned to one CPU.

    ptrace stops that move between CPUs make a traced run ten times slower; parallel test
    workers pin to different CPUs.
    """
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[os.getpid() % len(cpus)]
    return ("/usr/bin/taskset", "-c", str(cpu), "/usr/bin/strace", "-o", trace_file, *options)
