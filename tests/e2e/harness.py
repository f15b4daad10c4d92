"""Starts the real logrelay with the descriptors a case needs and records what it did.

relay() is the one entry: spawn() starts the program, Collector threads read what it writes,
and play() runs the case's script against it while a Relay watches for its exit.
"""

import ctypes
import functools
import os
import random
import select
import shutil
import signal
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable

LOGRELAY = os.path.abspath(os.environ.get("LOGRELAY", "build/logrelay"))
# A sanitizer build makes system calls of its own, so traces of the static binary do not apply.
SANITIZED = os.environ.get("LOGRELAY_SANITIZED") == "1"
# LOGRELAY is a wrapper that execs qemu-user on a build for another architecture.
EMULATED = os.environ.get("LOGRELAY_EMULATED") == "1"



def needs(*programs, deps="check"):
    """Skips a test or a class, saying why, unless every program is installed."""
    missing = [p for p in programs if shutil.which(p) is None]
    return unittest.skipIf(missing, f"{', '.join(missing)} not installed "
                                    f"(scripts/install-deps {deps} installs it)")


UNTRACEABLE = ("the sanitizer runtime makes system calls of its own" if SANITIZED
               else "under qemu-user strace sees the emulator's calls, not the program's"
               if EMULATED else None)


def traced_only(test):
    return needs("strace", "taskset")(unittest.skipIf(UNTRACEABLE, UNTRACEABLE)(test))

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
class Until:
    """Holds the script until `condition(pid)` holds for the relay's process."""
    at: float
    condition: Callable[[int], bool]
    what: str


@dataclass
class Do:
    """Calls `action(pid)`: something the case itself does to the relay's surroundings."""
    at: float
    action: Callable[[int], None]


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


def wait_until(condition, within=10.0, what="the condition"):
    """Polls `condition` until it holds, and returns when it did."""
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting {within} s for {what}")
        time.sleep(0.005)
    return time.monotonic()


def children(pid):
    """The children of every thread of pid: a child belongs to the thread that started it."""
    found = []
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return found
    for tid in threads:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found.extend(int(child) for child in f.read().split())
        except FileNotFoundError:
            pass
    return found


# Daemons that a class of tests starts for all its tests and ends itself: they and what they
# start are not a test's leftovers.
LASTING = set()


def descendants():
    found, todo = [], [pid for pid in children(os.getpid()) if pid not in LASTING]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children(pid))
    return found


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the one that what its descendants orphan is handed to."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "cannot become a child subreaper")


def end_descendants():
    """Kills every process this one started, and whatever those started, and reaps them.

    Run in a child subreaper (become_subreaper), what a dying parent leaves behind becomes this
    process's child rather than escaping to init."""
    deadline = time.monotonic() + 10
    while left := descendants():
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(f"processes {left} survived SIGKILL for 10 s")
        time.sleep(0.01)


def proc_status(pid, name):
    """A field of /proc/PID/status, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key == name:
                    return value.strip()
    except FileNotFoundError:
        pass
    return None


def current_call(pid):
    """The number of the system call that the process is blocked in, or None."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            first = f.read().split(maxsplit=1)
    except OSError:
        return None
    return int(first[0]) if first and first[0].lstrip("-").isdigit() else None


def in_signal_set(pid, field, signo):
    """Whether signo is in a signal set of /proc/PID/status: SigCgt, ShdPnd and the like."""
    mask = proc_status(pid, field)
    return mask is not None and int(mask, 16) >> (signo - 1) & 1 == 1


# The host's numbers for select and pselect6, which qemu-user's select becomes.
WAITS = {23, 270}


def write_calls(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("syscw:"))
    except (OSError, StopIteration):
        return 0


class Relay:
    """The started program: its exit, seen through a pidfd, and its status and rusage."""

    def __init__(self, pid):
        self.pid = pid
        self.pidfd = os.pidfd_open(pid)
        self.status = self.exited_at = self.usage = None

    def running(self, within=0.0):
        """Whether it still runs, after waiting up to `within` seconds for its exit."""
        if self.status is None and select.select([self.pidfd], [], [], within)[0]:
            _, raw, self.usage = os.wait4(self.pid, 0)
            self.status, self.exited_at = os.waitstatus_to_exitcode(raw), time.monotonic()
            os.close(self.pidfd)
        return self.status is None

    def armed(self):
        """Whether the program has installed its stop handlers, or already ended.

        qemu-user catches every signal itself, so there its own handlers say nothing; the
        program arms them before its first write and its first wait, so either shows it."""
        if not self.running():
            return True
        if EMULATED:
            return write_calls(self.pid) > 0 or current_call(self.pid) in WAITS
        return in_signal_set(self.pid, "SigCgt", signal.SIGTERM)

    def kill(self):
        if self.running():
            os.killpg(self.pid, signal.SIGKILL)  # the group: a tracer's child too
            self.running(within=None)


class Collector:
    """Reads a descriptor to its end in a thread; notes when the finish banner arrived."""

    def __init__(self, fd):
        self.data = bytearray()
        self.grew = threading.Condition()
        self.finished_at = None
        self.thread = threading.Thread(target=self.collect, args=(fd,))
        self.thread.start()

    def collect(self, fd):
        while chunk := os.read(fd, 65536):
            with self.grew:
                self.data += chunk
                if self.finished_at is None and self.data.endswith(FINISH):
                    self.finished_at = time.monotonic()
                self.grew.notify_all()
        os.close(fd)
        with self.grew:
            self.grew.notify_all()

    def wait_for(self, data, timeout):
        with self.grew:
            return self.grew.wait_for(lambda: data in self.data or not self.thread.is_alive(),
                                      timeout) and data in self.data

    def join(self):
        self.thread.join()
        return bytes(self.data)


def spawn(program, argv, env, stdin, stdout, sigpipe, session):
    """Starts program with the descriptors asked for. Returns the Relay and the harness's
    ends: the input pipe to write into, the output and standard error to read (or None)."""
    actions, ours, theirs = [], {}, []

    def pipe(role):
        r, w = os.pipe()
        ours[role] = w if role == "feed" else r
        theirs.append(r if role == "feed" else w)
        return theirs[-1]

    for fd, given in ((0, stdin), (1, stdout)):
        if given == CLOSED:
            actions.append((os.POSIX_SPAWN_CLOSE, fd))
        elif given == PIPE or (fd == 0 and isinstance(given, bytes)):
            actions.append((os.POSIX_SPAWN_DUP2, pipe("feed" if fd == 0 else "output"), fd))
        else:
            actions.append((os.POSIX_SPAWN_DUP2, given, fd))
    actions.append((os.POSIX_SPAWN_DUP2, pipe("stderr"), 2))

    default_signals = {signal.SIGTERM, signal.SIGINT}
    if sigpipe == signal.SIG_DFL:
        default_signals.add(signal.SIGPIPE)
    pid = os.posix_spawn(program[0], program + argv, env, file_actions=actions,
                         setsigdef=default_signals, setsigmask=[],
                         **({"setsid": True} if session else {"setpgroup": 0}))
    for fd in theirs:
        os.close(fd)
    return Relay(pid), ours.get("feed"), ours.get("output"), ours["stderr"]


def feed_in_background(fd, data):
    def feed():
        try:
            write_all(fd, data)
        except BrokenPipeError:
            pass
        os.close(fd)
    thread = threading.Thread(target=feed)
    thread.start()
    return thread


def storm_in_background(relay, signals):
    """Sends `signals` in turn, one every millisecond, until the relay is reaped; the thread's
    `sent` is how many went out."""
    pidfd = os.pidfd_open(relay.pid)

    def storm():
        try:
            while True:
                signal.pidfd_send_signal(pidfd, signals[thread.sent % len(signals)])
                thread.sent += 1
                time.sleep(0.001)
        except ProcessLookupError:
            pass  # reaped
        os.close(pidfd)
    thread = threading.Thread(target=storm)
    thread.sent = 0
    thread.start()
    return thread


def play(script, relay, feed, output, timeout):
    """Runs the script's steps at their times from now. Returns, per step, whether the relay was
    still running when the step came due, the time of the last step taken, and the feed (None
    once a Close step closed it)."""
    alive, last = [], time.monotonic()
    clock = last
    for step in script:
        delay = clock + step.at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        alive.append(relay.running())
        if not alive[-1]:
            continue
        if isinstance(step, Await):
            if not output.wait_for(step.data, timeout):
                raise AssertionError(f"{step.data!r} never came out")
        elif isinstance(step, Until):
            wait_until(lambda: step.condition(relay.pid), timeout, step.what)
        elif isinstance(step, Do):
            step.action(relay.pid)
        elif isinstance(step, Signal):
            os.kill(relay.pid, step.signo)
        elif isinstance(step, Close):
            os.close(feed)
            feed = None
        else:
            write_all(feed if step.fd is None else step.fd, step.data)
        last = time.monotonic()
    return alive, last, feed


def relay(script=(), *, stdin=PIPE, stdout=PIPE, argv=(), env=None, wrapper=(),
          sigpipe=signal.SIG_DFL, session=False, storm=(), timeout=15.0):
    """Runs logrelay and plays `script` against it.

    stdin: PIPE (held open, quiet except for Write steps, closed after the exit), bytes (written
    by a thread, then closed), CLOSED, or a descriptor of the caller's. stdout: PIPE (collected),
    CLOSED, or a descriptor of the caller's. The script clock starts once the program has armed
    its stop handlers: when its start banner has come out on a PIPE stdout, or else when its
    process shows it. session: start it as the leader of a session of its own. storm: signals
    sent in turn, one every millisecond from the start of the script until the exit.
    """
    if env is None:
        env = {"PATH": os.environ.get("PATH", "")}
    process, feed, out_fd, err_fd = spawn([*wrapper, LOGRELAY], list(argv), env, stdin, stdout,
                                          sigpipe, session)
    try:
        threads = []
        if isinstance(stdin, bytes):
            threads.append(feed_in_background(feed, stdin))
            feed = None
        errors = Collector(err_fd)
        output = Collector(out_fd) if out_fd is not None else None
        # The start banner follows the arming; without a collected output, look at the process.
        if output is None:
            wait_until(process.armed, timeout, "logrelay to arm its stop handlers")
        else:
            output.wait_for(START, timeout)
        stormer = storm_in_background(process, storm) if storm else None

        alive, last, feed = play(script, process, feed, output, timeout)
        if process.running(within=timeout):
            raise AssertionError(f"logrelay still running {timeout} s after its script")
    finally:
        process.kill()
        if feed is not None:
            os.close(feed)
    for thread in threads + ([stormer] if stormer else []):
        thread.join()
    stderr = errors.join()
    data = output.join() if output else b""
    finished_at = output.finished_at if output else None
    usage = process.usage
    return Result(data, stderr, process.status, (finished_at or process.exited_at) - last,
                  usage.ru_utime + usage.ru_stime, alive, stormer.sent if stormer else 0)


def one_test_per_case(cases):
    """Makes a test_<name> of each of the named cases that calls self.check(case), so that a
    parallel run spreads the cases over its workers."""
    def add_tests(cls):
        for name, case in cases.items():
            def test(self, case=case):
                self.check(case)
            test.__name__ = test.__qualname__ = "test_" + name
            setattr(cls, test.__name__, test)
        return cls
    return add_tests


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


# For the traced cases, which run on x86 builds only, by ELF machine: strace's names for the calls
# that differ between the two system-call tables, and the kernel's number for read.
CALL_NAMES = {
    62: {"wait": "select", "start": "arch_prctl"},          # x86-64
    3: {"wait": "_newselect", "start": "set_thread_area"},  # i386
}
READ_NUMBER = {62: 0, 3: 3}


@functools.cache
def machine():
    with open(LOGRELAY, "rb") as f:
        found = int.from_bytes(f.read(20)[18:], "little")
    if found not in CALL_NAMES:
        raise AssertionError(f"no system-call names for ELF machine {found} of {LOGRELAY}")
    return found


def call(what):
    """strace's name for a system call of the program under test."""
    return CALL_NAMES[machine()].get(what, what)


def strace(*options, trace_file="/dev/null"):
    """A wrapper that runs logrelay under strace, pinned to one CPU.

    ptrace stops that move between CPUs make a traced run ten times slower; parallel test
    workers pin to different CPUs.
    """
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[os.getpid() % len(cpus)]
    return ("/usr/bin/taskset", "-c", str(cpu), "/usr/bin/strace", "-o", trace_file, *options)
