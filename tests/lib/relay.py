"""Runs the real logrelay with the descriptors a case needs and records what it did.

relay() is the one entry: spawn() starts the program, Collector threads read what it writes,
and play() runs the case's script against it while a Relay watches for its exit.
"""

import os
import random
import signal
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable

from lib.processes import PIPE, Process, spawn, write_all
from lib.procfs import WAITS, current_call, in_signal_set, write_calls
from lib.timing import EMULATED, wait_until

LOGRELAY = os.path.abspath(os.environ.get("LOGRELAY", "build/logrelay"))
# A sanitizer build makes system calls of its own, so traces of the static binary do not apply.
SANITIZED = os.environ.get("LOGRELAY_SANITIZED") == "1"

# The banners' two lines, from the file that the bench and CI's scripts read too. The program
# writes the second after a newline of its own, whatever the input's last byte.
with open(os.path.join(os.path.dirname(__file__), "banners"), "rb") as f:
    START_LINE, FINISH_LINE = f.read().splitlines()
START = START_LINE + b"\n"
FINISH = b"\n" + FINISH_LINE + b"\n"


def contents(path):
    """What a log holds so far: nothing while there is no file, as before the first line, or
    for the moment in which a rotation has moved the old one and no new one is made yet."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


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
class WaitUntil:
    """Holds the script until `condition(pid)` holds for the relay's process."""
    at: float
    condition: Callable[[int], bool]
    what: str


@dataclass
class Call:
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


class Relay(Process):
    """The started program, which can also say whether it has armed its stop handlers."""

    def armed(self):
        """Whether the program has installed its stop handlers, or already ended.

        qemu-user catches every signal itself, so there its own handlers say nothing; the
        program arms them before its first write and its first wait, so either shows it."""
        if not self.running():
            return True
        if EMULATED:
            return write_calls(self.pid) > 0 or current_call(self.pid) in WAITS
        return in_signal_set(self.pid, "SigCgt", signal.SIGTERM)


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
        elif isinstance(step, WaitUntil):
            wait_until(lambda: step.condition(relay.pid), timeout, step.what)
        elif isinstance(step, Call):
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
    data = stdin if isinstance(stdin, bytes) else None  # fed through a pipe of its own
    process, feed, out_fd, err_fd = spawn([*wrapper, LOGRELAY, *argv], env=env,
                                          stdin=PIPE if data is not None else stdin,
                                          stdout=stdout, sigpipe=sigpipe, session=session,
                                          process=Relay)
    try:
        threads = []
        if data is not None:
            threads.append(feed_in_background(feed, data))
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


def assert_relayed(r, expected, status=0):
    """The output, byte for byte, and the exit status of a run."""
    assert_same_bytes(r.output, expected)
    if r.status != status:
        raise AssertionError(f"exit status {r.status}, {status} expected")


def random_bytes(size, seed=7):
    return random.Random(seed).randbytes(size)


def from_file(data):
    """A regular file holding data, at its start: every read gets all it asks for until the end."""
    f = tempfile.TemporaryFile()
    f.write(data)
    f.seek(0)
    return f
