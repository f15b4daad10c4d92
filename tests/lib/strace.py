"""strace around the program under test: which calls it makes, by the names strace gives them.

The traced cases run on x86 builds only: under qemu-user strace sees the emulator's calls, and a
sanitizer build makes calls of its own. A stop injected as a wait times out is the exception:
under qemu-user it goes into the emulator's own wait (stops_traced).
"""

import functools
import os
import re
import signal

import pytest

from lib.processes import needs
from lib.relay import EMULATED, LOGRELAY, SANITIZED

UNTRACEABLE = ("the sanitizer runtime makes system calls of its own" if SANITIZED
               else "under qemu-user strace sees the emulator's calls, not the program's"
               if EMULATED else None)


def traced_only(test):
    """Skips a test that reads the program's calls where they cannot be traced."""
    return needs("strace", "taskset")(
        pytest.mark.skipif(bool(UNTRACEABLE), reason=UNTRACEABLE or "")(test))


# By ELF machine: strace's names for the calls that differ between the two system-call tables,
# and the kernel's number for read.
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


# Under qemu-user the emulator makes every wait of the program as a pselect6 of its own, whatever
# the target's call: strace injects into that one, and the program sees it as its own wait.
EMULATED_WAIT = "pselect6"


def stops_traced(test):
    """Skips a test that injects stops where strace cannot: LeakSanitizer fails the sanitizer
    build's exit with an error under ptrace."""
    return needs("strace", "taskset")(pytest.mark.skipif(
        SANITIZED, reason="LeakSanitizer fails the exit under ptrace")(test))


def strace(*options, trace_file="/dev/null"):
    """A wrapper that runs logrelay under strace, pinned to one CPU.

    ptrace stops that move between CPUs make a traced run ten times slower; parallel test
    workers pin to different CPUs.
    """
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[os.getpid() % len(cpus)]
    return ("/usr/bin/taskset", "-c", str(cpu), "/usr/bin/strace", "-o", trace_file, *options)


def stop_as_a_wait_times_out(signo, nth, trace_file):
    """A wrapper under which the program's nth wait for input ends at once as a timeout, with
    signo delivered as it returns: the stop lands after the wait timed out and before the
    program can look at anything. strace notes the signal's arrival and the exit, with times
    (seen_in).

    -f follows the emulator's wrapper and its threads; the wait is the program's own call
    natively, and the emulator's under qemu-user."""
    name = EMULATED_WAIT if EMULATED else call("wait")
    return strace("-f", "-ttt", "-e", f"trace={name}",
                  "-e", f"inject={name}:retval=0:signal={signal.Signals(signo).name}:when={nth}",
                  trace_file=trace_file)


def seen_in(trace_file, signo):
    """From a trace of stop_as_a_wait_times_out: the times, by the wall clock, of the signal's
    arrival and of the exit; None for what it does not show yet."""
    arrived = exited = None
    try:
        with open(trace_file, errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None, None
    for line in lines:
        # Each line: the process (with -f), the time, what happened; the last may be half out.
        fields = re.match(r"(?:\d+ +)?(\d+\.\d+) (.*)", line)
        if fields is None:
            continue
        at, what = fields.groups()
        if arrived is None and what.startswith(f"--- {signal.Signals(signo).name} "):
            arrived = float(at)
        if what.startswith("+++ exited"):
            exited = float(at)  # the last one: the emulator's threads end before it
    return arrived, exited
