"""strace around the program under test: which calls it makes, by the names strace gives them.

The traced cases run on x86 builds only: under qemu-user strace sees the emulator's calls, and a
sanitizer build makes calls of its own.
"""

import functools
import os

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


def strace(*options, trace_file="/dev/null"):
    """A wrapper that runs logrelay under strace, pinned to one CPU.

    ptrace stops that move between CPUs make a traced run ten times slower; parallel test
    workers pin to different CPUs.
    """
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[os.getpid() % len(cpus)]
    return ("/usr/bin/taskset", "-c", str(cpu), "/usr/bin/strace", "-o", trace_file, *options)
