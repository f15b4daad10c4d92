"""The usage examples of doc/examples, run the way the README and the manual page show them.

An example is read from its file and filled in with three things only: the service (the tests'
own slow_stop_service), the log (a file in the test's own directory) and the program ($LOGRELAY);
and a rotation with the service's directory, which a supervisor's commands name. A test marks
the examples it runs with @pytest.mark.examples(...), and its ExampleRun fails it unless it read
exactly those, so that the claim that every example is run is checked by the runs themselves.
"""

import json
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from lib.paths import EXAMPLES_DIR, TESTS
from lib.processes import end_descendants
from lib.procfs import argv, link, other_processes, proc_status
from lib.relay import EMULATED, FINISH, LOGRELAY, START
from lib.timing import AT_ONCE, DRAIN_MIN, DRAIN_SECONDS, STOPPED_WITHIN, wait_until

SERVICE = os.path.join(TESTS, "e2e", "slow_stop_service")


class StandIn:
    """What a stand-in service writes: lines of its name, a colon and what it says."""

    def __init__(self, name):
        self.name = name

    def says(self, *what):
        return b"".join(f"{self.name}: {said}\n".encode() for said in what)


# What SERVICE writes: up, then quiet; on a stop signal it shuts down over about a second with a
# quiet gap in the middle, writing as it goes, and exits SERVICE_STATUS.
SLOW_STOP = StandIn("service")
UP = SLOW_STOP.says("up")
LAST_WORD = SLOW_STOP.says("bye")
FAILING = SLOW_STOP.says("failing")
SERVICE_STATUS = 3
GAP = 0.6
# A gap in the shutdown longer than the drain: only a logger that waits for the end of its input
# keeps what the service writes after it.
LONG_GAP = DRAIN_SECONDS + 0.5


def got(signame):
    return SLOW_STOP.says(f"got {signame}")


def shutdown(signame="SIGTERM"):
    return got(signame) + SLOW_STOP.says("flushing") + LAST_WORD


def still_here(n):
    return SLOW_STOP.says(f"still here {n}")


# With --shutdown, a shutdown that is never quiet: this every half second, then LAST_WORD.
STOPPING = SLOW_STOP.says("stopping")


# With --never-quiet, a tick every half second from the start, and each stop signal shrugged off.
def shrugged_off(signame="SIGTERM"):
    return SLOW_STOP.says(f"got {signame}, going on")


def tick(n):
    return SLOW_STOP.says(f"tick {n}")


def tick_numbers(data):
    """The numbers of the ticks in a log, in the order they came."""
    return [int(n) for n in re.findall(rb"^service: tick (\d+)$", data, re.M)]


def burst_line(n):
    """A line of what --burst writes at once on SIGHUP."""
    return SLOW_STOP.says(f"line {n}")


# What the stand-in of the container examples (container/my-service.sh) and of the booted roots
# (counting_service) write: up, then idle; stopped, a shutdown of about a second, writing as it
# goes; then, unless told otherwise, exit status MY_SERVICE_STATUS.
MY_SERVICE = StandIn("my-service")
MY_SERVICE_UP = MY_SERVICE.says("up")
MY_SERVICE_SHUTDOWN = MY_SERVICE.says("stopping", "flushing", "bye")
MY_SERVICE_SHUTDOWN_SECONDS = 1.0
MY_SERVICE_STATUS = 3


# Filled-in paths go into shell text, units and JSON unquoted.
PLAIN = re.compile(r"[\w/.+-]+\Z")


def example_files():
    """Every file in doc/examples, by its path there."""
    return sorted(os.path.relpath(os.path.join(top, name), EXAMPLES_DIR)
                  for top, _, names in os.walk(EXAMPLES_DIR) for name in names)


def example(name):
    with open(os.path.join(EXAMPLES_DIR, name)) as f:
        return f.read()


def fill_in(text, service, log, service_dir=None, program=LOGRELAY):
    """The example with the service's command, the log, logrelay and, where it names one, the
    service's directory filled in."""
    swap = {"/etc/service/my-service": service_dir, "/var/log/my-service.log": log,
            "my-service": service, "logrelay": program}

    def fill(match):
        if swap[match.group()] is None:
            raise ValueError(f"the example names {match.group()}, and nothing is given for it")
        return swap[match.group()]
    return re.sub(r"/etc/service/my-service\b|/var/log/my-service\.log|\bmy-service\b"
                  r"|\blogrelay\b", fill, text)


def entrypoint(dockerfile_text):
    """The argv of a Dockerfile's ENTRYPOINT, in its JSON form."""
    joined = dockerfile_text.replace("\\\n", "")
    return json.loads(re.search(r"^ENTRYPOINT (\[.*\])$", joined, re.M).group(1))


def report(case, after_stop, after_last_line=None):
    """Appends the seconds from a stop to the finish banner, and from the service's last line
    to it, to the file named by LOGRELAY_STOP_TIMES if there is one: the README's table of
    stops is made from there."""
    if path := os.environ.get("LOGRELAY_STOP_TIMES"):
        last = "" if after_last_line is None else f"{after_last_line:.3f}"
        with open(path, "a") as f:
            f.write(f"{case}\t{after_stop:.3f}\t{last}\n")


class LogWatch:
    """Reads a log as it grows and notes when each piece arrived."""

    def __init__(self, path):
        self.path = path
        self.pieces = []  # (time.monotonic() of arrival, bytes)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.thread.start()

    def follow(self):
        fd = None
        while not self.done.wait(0.002):
            if fd is None:
                try:
                    fd = os.open(self.path, os.O_RDONLY)
                except FileNotFoundError:
                    continue
            while piece := os.read(fd, 65536):
                with self.lock:
                    self.pieces.append((time.monotonic(), piece))
        if fd is not None:
            os.close(fd)

    def stop(self):
        self.done.set()
        self.thread.join()

    def contents(self):
        with self.lock:
            return b"".join(piece for _, piece in self.pieces)

    def timeline(self, since):
        """What arrived when, in seconds from `since`: for the message of a failed check."""
        with self.lock:
            return "\n".join(f"{at - since:7.3f} s {piece!r}" for at, piece in self.pieces)

    def arrival(self, marker, occurrence=1):
        """When the log first held `marker` `occurrence` times, or None."""
        with self.lock:
            pieces = list(self.pieces)
        seen = b""
        for at, piece in pieces:
            seen += piece
            if seen.count(marker) >= occurrence:
                return at
        return None

    def wait_for(self, marker, occurrence=1, within=10.0):
        """When the log first held `marker` `occurrence` times, once it has."""
        try:
            wait_until(lambda: self.arrival(marker, occurrence) is not None, within)
        except AssertionError:
            raise AssertionError(f"{marker!r} (x{occurrence}) never reached the log in "
                                 f"{within} s; it holds {self.contents()!r}") from None
        return self.arrival(marker, occurrence)


class SignalWatch:
    """strace attached to a process, tracing no calls, to see when a signal reaches it: what a
    supervisor sends shows nowhere else. Attaching and detaching leave its waits as they were."""

    def __init__(self, run, pid):
        if shutil.which("strace") is None:
            pytest.skip("strace not installed (scripts/install-deps check installs it)")
        self.trace = os.path.join(run.dir, f"signals-of-{pid}")
        self.tracer = run.spawn(["strace", "-qq", "-e", "trace=none", "-e", "signal=all",
                                 "-p", str(pid), "-o", self.trace])
        wait_until(lambda: self.tracer.poll() is not None
                   or proc_status(pid, "TracerPid") not in ("0", None), what="strace to attach")
        if self.tracer.poll() is not None:
            pytest.skip(f"strace cannot attach to process {pid} here")

    def wait_for(self, signame):
        """When the process had got the signal, once it has."""
        def seen():
            with open(self.trace) as f:
                return f"--- {signame} " in f.read()
        return wait_until(seen, what=f"{signame} to arrive")

    def stop(self):
        self.tracer.terminate()
        self.tracer.wait()


def is_logrelay(pid):
    if link(pid, "exe") == os.path.realpath(LOGRELAY):
        return True
    # Under qemu-user the process is the emulator, and its first argument names the program.
    args = argv(pid)
    return EMULATED and len(args) > 1 and os.path.basename(args[1]).startswith(b"logrelay")


class ExampleRun:
    """One test's run of examples: a directory of its own, with a log that is watched from the
    start, and a note of the examples it read. The `example_run` fixture makes one and checks,
    at the end, that the test read just the examples it marks."""

    def __init__(self, directory):
        self.dir = str(directory)
        for path in (self.dir, SERVICE, LOGRELAY):
            if not PLAIN.match(path):
                raise AssertionError(f"{path} cannot be written into the examples unquoted")
        self.log_path = os.path.join(self.dir, "my-service.log")
        self.examples_read = set()
        self.service = None  # the service's directory, for a supervisor's examples
        self.cleanups = []
        self.log = LogWatch(self.log_path)
        self.cleanups.append(self.log.stop)
        # Supervisors go with the rest, so nothing they ran is started again.
        self.cleanups.append(end_descendants)

    def close(self):
        while self.cleanups:
            self.cleanups.pop()()

    def service_command(self, *service_options):
        return " ".join([SERVICE, *service_options, self.dir])

    def example(self, name, *service_options):
        """The example's text with this test's service, log and program filled in, and its
        service directory where it has one."""
        self.examples_read.add(name)
        return fill_in(example(name), self.service_command(*service_options), self.log_path,
                       self.service)

    def as_it_stands(self, name):
        """The example's text unchanged, for a test that runs it as a user would."""
        self.examples_read.add(name)
        return example(name)

    def install(self, name, path, *service_options):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(self.example(name, *service_options))
        shutil.copymode(os.path.join(EXAMPLES_DIR, name), path)

    def spawn(self, argv, session=True, **options):
        """Starts argv in this test's directory, as the leader of a session of its own unless
        told otherwise; its output goes to a file there unless it is given somewhere to go."""
        name = os.path.basename(argv[0])
        options.setdefault("stdin", subprocess.DEVNULL)
        if "stdout" not in options:
            options["stdout"] = open(os.path.join(self.dir, name + ".out"), "ab")
            self.cleanups.append(options["stdout"].close)
        options.setdefault("stderr", options["stdout"])
        options.setdefault("env", {"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        return subprocess.Popen(argv, cwd=self.dir, start_new_session=session, **options)

    def command(self, *args):
        """Runs a supervisor's control program and waits for it."""
        subprocess.run(args, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=30)

    def mentioning(self):
        """Every process that names this test's directory: by its arguments, its working
        directory or its standard descriptors. That is all a test starts, but for itself."""
        mine, below = self.dir.encode(), self.dir + "/"
        found = []
        for pid in other_processes():
            places = [link(pid, "cwd"), *(link(pid, f"fd/{fd}") for fd in (0, 1, 2))]
            if (any(mine in arg for arg in argv(pid))
                    or any(p == self.dir or p.startswith(below) for p in places)):
                found.append(pid)
        return found

    def services(self):
        return [pid for pid in other_processes()
                if {SERVICE.encode(), self.dir.encode()} <= set(argv(pid))]

    def loggers(self):
        return [pid for pid in other_processes()
                if link(pid, "fd/1") == self.log_path and is_logrelay(pid)]

    def check_stopped_together(self, case, asked, gap=GAP, signame="SIGTERM"):
        """Checks the log of a logger that got the stop signal at the same time as its service,
        at `asked`, and reports the times to the finish banner.

        Both then stop at once: the logger drains while the service shuts down. A service that
        is done within two quiet seconds ends its logger by closing its output, and every line
        is kept; one that is quiet for longer loses what it writes after the logger's drain."""
        if gap < DRAIN_SECONDS:
            finished = self.log.wait_for(FINISH, within=gap + STOPPED_WITHIN)
            assert self.log.contents() == START + UP + shutdown(signame) + FINISH
            after_last_line = finished - self.log.arrival(LAST_WORD)
            assert after_last_line < AT_ONCE
        else:
            after_last_line = None
            finished = self.log.wait_for(FINISH)
            self.assert_drained(finished - self.log.arrival(got(signame)))
            wait_until(lambda: not self.services(), gap + STOPPED_WITHIN, "the service's exit")
            assert self.log.contents() == START + UP + got(signame) + FINISH
        report(f"{case}, shutdown gap {gap} s", finished - asked, after_last_line)

    @staticmethod
    def assert_drained(seconds):
        """The logger, stopped while its input was quiet, ended after its two quiet seconds."""
        assert DRAIN_MIN <= seconds < STOPPED_WITHIN


def declared_examples(node):
    """The examples that a collected test marks as the ones it runs."""
    return {name for mark in node.iter_markers("examples") for name in mark.args}


# Where tests/e2e/conftest.py keeps, at collection, the examples that the cases of each test
# module mark, by the module's file name.
MARKED = pytest.StashKey[dict]()
