#!/usr/bin/python3
"""A seeded randomized soak of the real logrelay, checking everything it promises on every trial.

Each trial draws from its own seed a writer (chunks of 1 byte to 1 MiB of random binary data,
with pauses, some longer than the drain), a reader (fast, or slow with stalls; a pipe, a regular
file or a socket; either end sometimes non-blocking) and the stop signals (none, one, two, a
storm, or a stop followed by more input). Trials run side by side in worker processes until the
time is up; a failure prints its seed and the command that replays that trial alone.

    /usr/bin/python3 tests/soak.py --logrelay build/logrelay.stripped --seconds 60
    /usr/bin/python3 tests/soak.py --logrelay build/logrelay.stripped --replay 12345
"""

import argparse
import fcntl
import multiprocessing
import os
import queue
import random
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import BinaryIO

# Nothing compiled is left in the tree, as with the suites that make runs: set before lib loads.
sys.dont_write_bytecode = True

from lib.processes import Process, become_subreaper, end_descendants, spawn, write_all  # noqa: E402
from lib.procfs import link, proc_status  # noqa: E402
from lib.relay import FINISH, START, Collector  # noqa: E402
from lib.timing import AT_ONCE, DRAIN_MAX, DRAIN_SECONDS  # noqa: E402

MiB = 1 << 20
# Unread input after an end by drain must have come in during the last two quiet seconds; the
# margin covers the time between the relay's end and its being seen here.
SEEN_MARGIN = 0.25
# How much a trial's peak resident memory may exceed that of a short relay run first.
MEMORY_ALLOWANCE_KIB = 64
WATCH_PERIOD = 0.02
STOP_KINDS = ("none", "one", "twice", "storm", "more")


@dataclass
class Plan:
    """Everything a trial does, drawn from its seed alone."""
    seed: int
    writes: list            # (pause before it, size)
    data: bytes
    stop: str               # one of STOP_KINDS
    # The first signal, seconds after the start banner ("more": after the last scheduled write).
    stop_at: float
    signals: list           # signal numbers, in the order they go out
    gaps: list              # seconds before each signal after the first
    more: list              # for "more": (pause after the stop or the write before, size)
    close: bool             # whether the writer closes the input when it is done
    close_pause: float
    output: str             # pipe, file or socket
    nonblock_in: bool
    nonblock_out: bool
    slow: bool
    read_sizes: tuple       # the slow reader's range of read sizes
    stalls: list            # the slow reader's stalls, taken one by one at random reads
    sndbuf: int | None      # a socket's send buffer, when set

    def describe(self):
        return (f"{len(self.writes) + len(self.more)} writes, {len(self.data)} bytes, stop "
                f"{self.stop}{'' if self.stop == 'none' else f' ({len(self.signals)} signals)'},"
                f" {'closes' if self.close else 'keeps open'} its input; output a "
                f"{'slow' if self.slow else 'fast'} {self.output}"
                f"{', input non-blocking' if self.nonblock_in else ''}"
                f"{', output non-blocking' if self.nonblock_out else ''}")


def pause(rng):
    r = rng.random()
    if r < 0.3:
        return 0.0
    if r < 0.6:
        return rng.uniform(0, 0.3)
    if r < 0.9:
        return rng.uniform(0.3, 1.9)
    return rng.uniform(2.1, 3.0)  # longer than the drain


def chunk_size(rng):
    if rng.random() < 0.04:
        return MiB
    return max(1, min(MiB, int(2 ** rng.uniform(0, 20))))


def draw(seed):
    rng = random.Random(seed)
    writes = [(pause(rng), chunk_size(rng)) for _ in range(rng.randint(1, 8))]
    stop = rng.choices(STOP_KINDS, weights=(25, 30, 10, 15, 20))[0]
    more = []
    if stop == "more":
        # Each write comes within the drain of the stop or of the write before it.
        more = [(rng.uniform(0.1, 1.9), chunk_size(rng)) for _ in range(rng.randint(1, 3))]
    total = sum(size for _, size in writes + more)
    while total > 4 * MiB:  # keeps a trial to seconds
        shrink = max(range(len(writes)), key=lambda i: writes[i][1])
        total -= writes[shrink][1] // 2
        writes[shrink] = (writes[shrink][0], writes[shrink][1] - writes[shrink][1] // 2)
    data = bytearray(rng.randbytes(total))
    if rng.random() < 0.1:
        data[: total // 2] = bytes(total // 2)  # a run of NULs
    if data.endswith(b"\n"):
        data[-1] = 0  # no final newline
    signals, gaps = [], []
    if stop != "none":
        count = {"one": 1, "twice": 2, "more": 1}.get(stop) or rng.randint(100, 800)
        signals = [rng.choice((signal.SIGTERM, signal.SIGINT)) for _ in range(count)]
        if stop == "twice":
            gaps = [rng.uniform(0.2, 2.5)]
        elif stop == "storm":
            spacing = rng.choice((0.0, 0.001, 0.003))
            gaps = [rng.uniform(0, spacing) for _ in range(count - 1)]
    scheduled = sum(p for p, _ in writes)
    stop_at = rng.uniform(0, 1.5) if stop == "more" else rng.uniform(0, scheduled + 1.0)
    output = rng.choice(("pipe", "file", "socket"))
    slow = rng.random() < 0.5
    low = rng.choice((256, 1024, 4096))
    return Plan(
        seed=seed, writes=writes, data=bytes(data), stop=stop, stop_at=stop_at,
        signals=signals, gaps=gaps, more=more,
        close=stop == "none" or rng.random() < 0.5, close_pause=rng.uniform(0, 2.5),
        output=output, nonblock_in=rng.random() < 0.3, nonblock_out=rng.random() < 0.4,
        slow=slow, read_sizes=(low, low * rng.choice((1, 4, 16))),
        stalls=[rng.uniform(0.05, 1.5) for _ in range(rng.randint(1, 4))] if slow else [],
        sndbuf=rng.choice((None, 4096, 65536)) if output == "socket" else None)


@dataclass
class Outcome:
    """What a trial's worker reports: its failures and the figures of the summary."""
    seed: int
    failures: list = field(default_factory=list)
    plan: str = ""
    stop: str = ""
    signals: int = 0
    relayed: int = 0
    ended_by: str = ""
    drain_low: float | None = None   # one request: end minus the later of it and the last input
    drain_high: float | None = None  # several: end minus the later of the last and the input
    eof_exit: float | None = None    # exit minus the end of the input, or the last byte read
    peak_kib: int | None = None


@dataclass(frozen=True)
class Program:
    """The program soaked, and what it is, which decides what can be seen of it."""
    path: str
    emulated: bool            # a wrapper that runs an emulator: its descriptors are the emulator's
    sanitized: bool           # its runtime opens files and takes memory of its own
    baseline_kib: int | None  # the peak memory of a short run


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


class Reader(threading.Thread):
    """Reads a pipe or socket to its end, fast or with stalls, noting when each read came."""

    def __init__(self, fd, plan, rng):
        super().__init__()
        self.fd, self.plan, self.rng = fd, plan, rng
        self.data = bytearray()
        self.reads = []  # (time, length so far)
        self.banner = threading.Event()
        self.error = None

    def run(self):
        stalls = list(self.plan.stalls)
        try:
            while True:
                size = (self.rng.randint(*self.plan.read_sizes) if self.plan.slow else 65536)
                chunk = os.read(self.fd, size)
                if not chunk:
                    break
                self.data += chunk
                self.reads.append((time.monotonic(), len(self.data)))
                if len(self.data) >= len(START):
                    self.banner.set()
                if stalls and self.rng.random() < 0.05:
                    time.sleep(stalls.pop())
        except OSError as e:
            self.error = e
        finally:
            os.close(self.fd)
            self.banner.set()

    def made_room(self, length, moment):
        """The last read by `moment` that took none of the output past `length` bytes: the last
        time the reader made room for the relay's writes of those bytes."""
        return next((t for t, n in reversed(self.reads) if t <= moment and n <= length), None)

    def arrived(self, length):
        """When the output first held `length` bytes."""
        return next((t for t, n in self.reads if n >= length), None)


@dataclass
class Chunk:
    """One write of the input: where its bytes lie in the input, and when the write began and
    returned."""
    offset: int
    size: int
    began: float
    returned: float | None = None  # None: the relay ended before it took them all


@dataclass
class Trial:
    """A trial as it runs: the relay and the ends of its descriptors, then what the writer, the
    signaller and the watch did and saw, and when; check() reads it once the relay has ended."""
    plan: Plan
    relay: Process
    sanitized: bool
    pidfd: int                      # the signals' way to the relay, open until they are done
    feed: int                       # the input's write end
    reader: Reader | None           # for a pipe or a socket
    out_file: BinaryIO | None       # for a regular file
    done: threading.Event = field(default_factory=threading.Event)  # the relay has ended
    chunks: list = field(default_factory=list)  # Chunk per write, in order
    sent: list = field(default_factory=list)    # the times the signals went out
    closed_at: float | None = None  # when the writer closed the input
    peak_kib: int | None = None
    bad_fds: dict | None = None     # descriptors beyond 0, 1 and 2, by what they lead to
    output: bytes = b""
    stderr: bytes = b""

    def output_size(self):
        if self.reader:
            return len(self.reader.data)
        return os.fstat(self.out_file.fileno()).st_size

    def started(self):
        # A sanitizer build's loader opens its libraries before the program runs.
        return not self.sanitized or self.output_size() >= len(START)

    def banner_arrived(self):
        if self.reader:
            return self.reader.banner.wait(30) and len(self.reader.data) >= len(START)
        deadline = time.monotonic() + 30
        while self.output_size() < len(START):
            if self.done.is_set() or time.monotonic() > deadline:
                return False
            time.sleep(0.002)
        return True

    def send(self, signo):
        try:
            at = time.monotonic()
            signal.pidfd_send_signal(self.pidfd, signo)
            self.sent.append(at)
            return True
        except ProcessLookupError:
            return False

    def write(self, size):
        offset = sum(chunk.size for chunk in self.chunks)
        chunk = Chunk(offset, size, time.monotonic())
        self.chunks.append(chunk)
        write_all(self.feed, self.plan.data[offset:offset + size])
        chunk.returned = time.monotonic()


def writer(trial):
    """Writes the input as planned, with the stop of a "more" trial, and closes it if planned."""
    plan, done = trial.plan, trial.done
    try:
        for pause_before, size in plan.writes:
            if done.wait(pause_before):
                return
            trial.write(size)
        if plan.stop == "more":
            # The stop comes once the start banner is out, then more input within the drain.
            if (not trial.banner_arrived() or done.wait(plan.stop_at)
                    or not trial.send(plan.signals[0])):
                return
            for pause_before, size in plan.more:
                if done.wait(pause_before):
                    return
                trial.write(size)
        if plan.close and not done.wait(plan.close_pause):
            trial.closed_at = time.monotonic()
            os.close(trial.feed)
    except BrokenPipeError:
        pass  # the relay ended first: the write that never returned shows where


def signaller(trial):
    """Sends the stop signals of a "one", "twice" or "storm" trial, the first once the start
    banner is out."""
    plan, done = trial.plan, trial.done
    if not trial.banner_arrived() or done.wait(plan.stop_at):
        return
    for i, signo in enumerate(plan.signals):
        if i:
            gap = plan.gaps[min(i - 1, len(plan.gaps) - 1)]
            if gap > 0.0002 and done.wait(gap):
                return
        if not trial.send(signo):
            return


def watch(trial, check_fds):
    """Looks at the running relay's descriptors and peak memory until it ends."""
    pid = trial.relay.pid
    while not trial.done.is_set():
        if check_fds and trial.bad_fds is None and trial.started():
            try:
                fds = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
            except (FileNotFoundError, ProcessLookupError):
                fds = None
            # A zombie lists none: only a live process's descriptors count.
            if fds and fds != [0, 1, 2] and not trial.done.is_set():
                extra = {fd: link(pid, f"fd/{fd}") or None for fd in fds if fd > 2}
                # The sanitizer runtime reads its own maps for a moment at its exit: a
                # descriptor of /proc, or one closed again before it could be looked at.
                if not (trial.sanitized and all(t is None or t.startswith("/proc/")
                                                for t in extra.values())):
                    trial.bad_fds = extra
        hwm = proc_status(pid, "VmHWM")
        if hwm and not trial.done.is_set():
            trial.peak_kib = max(trial.peak_kib or 0, int(hwm.split()[0]))
        trial.done.wait(WATCH_PERIOD)


def run_trial(program, seed):
    plan = draw(seed)
    outcome = Outcome(seed, plan=plan.describe(), stop=plan.stop)

    feed_r, feed_w = os.pipe()
    if plan.nonblock_in:
        set_nonblocking(feed_r)
    out_file = None
    if plan.output == "pipe":
        mine, theirs = os.pipe()
    elif plan.output == "socket":
        a, b = socket.socketpair()
        if plan.sndbuf:
            b.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, plan.sndbuf)
        mine, theirs = a.detach(), b.detach()
    else:
        out_file = tempfile.TemporaryFile()
        mine, theirs = None, os.dup(out_file.fileno())
    if plan.nonblock_out:
        set_nonblocking(theirs)

    relay, _, _, err_fd = spawn([program.path], env={"PATH": os.environ.get("PATH", "")},
                                stdin=feed_r, stdout=theirs)
    os.close(feed_r)
    os.close(theirs)
    trial = Trial(plan, relay, program.sanitized, pidfd=os.pidfd_open(relay.pid), feed=feed_w,
                  reader=Reader(mine, plan, random.Random(plan.seed ^ 0x5EED))
                  if mine is not None else None,
                  out_file=out_file)
    errors = Collector(err_fd)
    watcher = threading.Thread(target=watch, args=(trial, not program.emulated))
    watcher.start()
    if trial.reader:
        trial.reader.start()
    threads = [threading.Thread(target=writer, args=(trial,))]
    if plan.stop in ("one", "twice", "storm"):
        threads.append(threading.Thread(target=signaller, args=(trial,)))
    for t in threads:
        t.start()

    limit = (sum(p for p, _ in plan.writes + plan.more) + plan.stop_at + plan.close_pause
             + sum(plan.stalls) + len(plan.signals) * 0.01 + 30)
    if relay.running(within=limit):
        outcome.failures.append(f"still running {limit:.0f} s after its start")
        relay.kill()
    trial.done.set()
    for t in threads:
        t.join()
    if trial.closed_at is None:
        os.close(feed_w)
    watcher.join()
    if trial.reader:
        trial.reader.join()
        trial.output = bytes(trial.reader.data)
        if trial.reader.error:
            outcome.failures.append(f"reading its output failed: {trial.reader.error}")
    else:
        trial.output = os.pread(out_file.fileno(), trial.output_size() + 1, 0)
        out_file.close()
    trial.stderr = errors.join()
    os.close(trial.pidfd)
    end_descendants()
    outcome.signals = len(trial.sent)
    outcome.peak_kib = trial.peak_kib
    check(trial, outcome, program.baseline_kib)
    return outcome


def check(trial, outcome, baseline_kib):
    plan, relay, output, reader, sent = (trial.plan, trial.relay, trial.output, trial.reader,
                                         trial.sent)
    fail = outcome.failures.append
    exited_at = relay.exited_at
    if relay.status != 0:
        fail(f"exit status {relay.status}, 0 expected")
    if trial.stderr:
        fail(f"wrote to standard error: {trial.stderr[:2000]!r}")
    if trial.bad_fds:
        fail(f"had descriptors open beyond 0, 1 and 2: {trial.bad_fds}")
    peak_kib = trial.peak_kib
    if baseline_kib and peak_kib and peak_kib > baseline_kib + allowance(baseline_kib):
        fail(f"peak memory {peak_kib} KiB, more than {baseline_kib} KiB of a short run "
             f"and {allowance(baseline_kib)} KiB to spare")

    # The output: the start banner, a prefix of the input, the finish banner.
    body = output[len(START):len(output) - len(FINISH)]
    if not output.startswith(START):
        fail(f"output does not start with the start banner: {output[:40]!r}")
        return
    if not output.endswith(FINISH) or len(output) < len(START) + len(FINISH):
        rest = output[len(START):]
        same = next((i for i, (a, b) in enumerate(zip(rest, plan.data)) if a != b),
                    min(len(rest), len(plan.data)))
        fail(f"output ends without the finish banner: {len(output)} bytes, the start banner "
             f"and {same} of the {len(plan.data)} input bytes, then {len(rest) - same} others")
        return
    k = len(body)
    if plan.data[:k] != body:
        at = next((i for i, (a, b) in enumerate(zip(body, plan.data)) if a != b), k)
        fail(f"relayed {k} bytes that are not the input's first {k}: first difference at "
             f"offset {at} (of {len(plan.data)} written)")
        return
    outcome.relayed = k
    chunks = trial.chunks
    written = sum(c.size for c in chunks if c.returned is not None)
    boundaries = {c.offset + c.size for c in chunks} | {0}
    # When it ended: the finish banner's arrival, or the exit if that came first.
    finished = reader.arrived(len(START) + k + len(FINISH)) if reader else None
    end = min(t for t in (finished, exited_at) if t is not None)
    request = sent[0] if sent else None
    closed = trial.closed_at
    if closed is not None and closed > exited_at:
        closed = None
    # When the relay could first have seen its last input: the start of the last write it took.
    taken = [c.began for c in chunks if c.offset < k]
    last_input = taken[-1] if taken else None
    last_read = reader.made_room(len(START) + k, end) if reader else None

    # The drain is two one-second waits after the later of the first stop request and the last
    # input: never shorter, measured from the moment the relay could first have seen that input.
    if request is None:
        if closed is None:
            fail("ended with no stop request while its input was open")
        if k != written:
            fail(f"relayed {k} of the {written} bytes written, with no stop request")
    else:
        if k not in boundaries and k != written:
            fail(f"ended after {k} bytes, in the middle of a write")
        unread = [c for c in chunks if c.returned is not None and c.offset + c.size > k
                  and c.returned < end - DRAIN_SECONDS - SEEN_MARGIN]
        if unread:
            fail(f"left unread input written {end - unread[0].returned:.3f} s before its end")
        earliest = max(request, last_input or request) + DRAIN_SECONDS
        if end < min(earliest, closed if closed is not None else earliest):
            fail(f"ended {end - max(request, last_input or request):.3f} s after the later of "
                 f"the stop request and its last input, under {DRAIN_SECONDS} s")

    # How late it may end: promptly after the end of its input, and within the drain's bound.
    bounds = []
    if closed is not None:
        eof_ref = max(closed, last_read or closed)
        bounds.append(("the end of its input", eof_ref, AT_ONCE))
    if request is not None:
        moments = [t for t in sent if t <= end] + [last_read or request]
        moments += [min(c.returned or end, end) for c in chunks if c.began <= end]
        bounds.append(("its last signal, input or output", max(moments), DRAIN_MAX))
    # With neither, it ended unasked while its input was open: already a failure above.
    if bounds:
        what, ref, allowed = min(bounds, key=lambda b: b[1] + b[2])
        if end > ref + allowed:
            fail(f"ended {end - ref:.3f} s after {what}, over {allowed} s")

    drained = request is not None and (closed is None or k < written or end < closed)
    outcome.ended_by = "drain" if drained else "end of input"
    # A slow reader holds the relay up before its drain begins: measured where none does.
    if drained and (not plan.slow or plan.output == "file"):
        if len(sent) == 1:
            outcome.drain_low = end - max(request, last_input or request)
        else:
            outcome.drain_high = end - max(request, last_input or request, sent[-1])
    if not drained and closed is not None:
        room = reader.made_room(len(START) + k, exited_at) if reader else None
        outcome.eof_exit = exited_at - max(closed, room or closed)


def allowance(baseline_kib):
    return max(MEMORY_ALLOWANCE_KIB, baseline_kib // 4)


def baseline_memory(path):
    """The peak memory of a short run: the start banner, a chunk, the end of the input."""
    feed_r, feed_w = os.pipe()
    out = os.open(os.devnull, os.O_WRONLY)
    relay, _, _, err_fd = spawn([path], env={"PATH": os.environ.get("PATH", "")},
                                stdin=feed_r, stdout=out)
    os.close(feed_r)
    os.close(out)
    errors = Collector(err_fd)
    write_all(feed_w, bytes(4096))
    peak = None
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        hwm = proc_status(relay.pid, "VmHWM")
        if hwm:
            peak = int(hwm.split()[0])
        time.sleep(WATCH_PERIOD)
    os.close(feed_w)
    relay.running(within=30)
    errors.join()
    return peak


def worker(index, jobs, first_seed, trials, deadline, program, results):
    # Whatever a trial leaves behind stays a descendant here, to be killed with the trial.
    become_subreaper()
    n = index
    while (trials is None or n < trials) and time.monotonic() < deadline:
        try:
            outcome = run_trial(program, first_seed + n)
        except Exception as e:  # a fault in the driver is a failure too, with its seed
            outcome = Outcome(first_seed + n, failures=[f"the driver failed: {e!r}"])
            end_descendants()
        results.put(outcome)
        n += jobs
    results.put(None)


def spread(values, unit="s", scale=1.0, digits=3):
    if not values:
        return "none"
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    f = lambda v: f"{v * scale:.{digits}f}"  # noqa: E731
    return (f"min {f(values[0])}, median {f(statistics.median(values))}, p99 {f(p99)}, "
            f"max {f(values[-1])} {unit}")


def summary(outcomes, args, seconds, baseline_kib):
    passed = [o for o in outcomes if not o.failures]
    kinds = {k: sum(o.stop == k for o in outcomes) for k in STOP_KINDS}
    ends = {k: sum(o.ended_by == k for o in outcomes) for k in ("end of input", "drain")}
    peaks = [o.peak_kib for o in sorted(outcomes, key=lambda o: o.seed) if o.peak_kib]
    tenth = max(1, len(peaks) // 10)
    rows = [
        ("trials", f"{len(outcomes)}: {len(passed)} passed, {len(outcomes) - len(passed)} failed"),
        ("bytes relayed", f"{sum(o.relayed for o in outcomes) / MiB:.1f} MiB"),
        ("signals sent", f"{sum(o.signals for o in outcomes)}"),
        ("stops", ", ".join(f"{k} {v}" for k, v in kinds.items())),
        ("ends", ", ".join(f"{k} {v}" for k, v in ends.items())),
        ("drain after one request, from it or the last input",
         spread([o.drain_low for o in outcomes if o.drain_low is not None])),
        ("drain after several, from the last or the input",
         spread([o.drain_high for o in outcomes if o.drain_high is not None])),
        ("end of input to exit",
         spread([o.eof_exit for o in outcomes if o.eof_exit is not None], "ms", 1000, 1)),
        ("peak memory (VmHWM)",
         f"{min(peaks)} to {max(peaks)} KiB; first tenth max {max(peaks[:tenth])}, last tenth "
         f"max {max(peaks[-tenth:])}; short run {baseline_kib}" if peaks else "not seen"),
    ]
    width = max(len(name) for name, _ in rows)
    print(f"\nsoak of {args.logrelay}: {seconds:.0f} s, {args.jobs} at once, seeds "
          f"{args.seed} on, on {time.strftime('%Y-%m-%d')}")
    for name, value in rows:
        print(f"  {name:<{width}}  {value}")


def replay_commands(args, seed):
    return (f"/usr/bin/python3 tests/soak.py --logrelay {args.logrelay} --replay {seed}",
            f"make soak LOGRELAY={args.logrelay} SOAK_SEED={seed} SOAK_TRIALS=1")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--logrelay", default="build/logrelay.stripped")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--seed", type=int, help="the first trial's seed; the next add 1")
    parser.add_argument("--trials", type=int, help="run this many trials, however long they take")
    parser.add_argument("--replay", type=int, metavar="SEED", help="run that one trial alone")
    parser.add_argument("--emulated", action="store_true",
                        help="the program is a wrapper that runs an emulator: its descriptors "
                             "are the emulator's (the default for a script)")
    args = parser.parse_args()
    if args.replay is not None:
        args.seed, args.trials, args.jobs = args.replay, 1, 1
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(3), "big")
    if args.trials is not None:
        args.jobs = max(1, min(args.jobs, args.trials))
    path = os.path.abspath(args.logrelay)
    # Whatever this was started with beyond 0, 1 and 2 must not reach the relays it starts.
    for fd in map(int, os.listdir("/proc/self/fd")):
        if fd > 2:
            try:
                os.set_inheritable(fd, False)
            except OSError:
                pass  # the listing's own descriptor, closed by now
    with open(path, "rb") as f:
        content = f.read()
    emulated = (args.emulated or os.environ.get("LOGRELAY_EMULATED") == "1"
                or content.startswith(b"#!"))
    sanitized = os.environ.get("LOGRELAY_SANITIZED") == "1" or b"__asan_init" in content
    program = Program(path, emulated, sanitized, baseline_memory(path))
    if args.trials is None:
        length = f"for {args.seconds:g} s"
    else:
        length = f"{args.trials} trial{'s' * (args.trials != 1)}"
    print(f"soak: {args.logrelay}, {args.jobs} at once, {length}, from seed {args.seed}; "
          f"a short run peaks at {program.baseline_kib} KiB", flush=True)

    started = time.monotonic()
    deadline = started + (args.seconds if args.trials is None else 1e9)
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    workers = [context.Process(target=worker, args=(i, args.jobs, args.seed, args.trials,
                                                    deadline, program, results))
               for i in range(args.jobs)]
    for w in workers:
        w.start()
    outcomes, running, lost = [], len(workers), False
    while running:
        try:
            outcome = results.get(timeout=1)
        except queue.Empty:
            if not any(w.is_alive() for w in workers):
                lost = True  # a worker died without a word: count it as a failure
                break
            continue
        if outcome is None:
            running -= 1
            continue
        outcomes.append(outcome)
        if outcome.failures:
            python, make = replay_commands(args, outcome.seed)
            print(f"\nFAIL: seed {outcome.seed} after {time.monotonic() - started:.1f} s, "
                  f"{outcome.plan}", flush=True)
            for failure in outcome.failures:
                print(f"  {failure}")
            print(f"  replay: {python}\n      or: {make}", flush=True)
    for w in workers:
        w.join()
    summary(outcomes, args, time.monotonic() - started, program.baseline_kib)
    failed = [o.seed for o in outcomes if o.failures]
    if lost:
        print("soak: a worker process ended before its trials did")
        return 1
    if failed:
        print(f"\nsoak: {len(failed)} of {len(outcomes)} trials failed, seeds "
              f"{', '.join(map(str, sorted(failed)[:20]))}; replay one with: "
              f"{replay_commands(args, min(failed))[0]}")
        return 1
    if not outcomes:
        print("soak: no trial ran")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
