"""What /proc says of a process: its status fields and other counts, its blocked call, its
writes, its CPU time, its family; and of this one, its mounts. The bench reads its figures
through it too."""

import os
import re


def proc_field(pid, file, name):
    """The value of `name:` in /proc/PID/<file>, a file of such lines (status, io, smaps_rollup),
    or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/{file}") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key == name:
                    return value.strip()
    # Gone before the open or reaped between the open and the read; io is only the owner's.
    except OSError:
        pass
    return None


def proc_status(pid, name):
    """A field of /proc/PID/status, or None once the process is gone."""
    return proc_field(pid, "status", name)


def proc_number(pid, file, name):
    """The number that a field of /proc/PID/<file> starts with, or None once the process is
    gone; the sizes are in KiB."""
    value = proc_field(pid, file, name)
    return None if value is None else int(value.split()[0])


def in_signal_set(pid, field, signo):
    """Whether signo is in a signal set of /proc/PID/status: SigCgt, ShdPnd and the like."""
    mask = proc_status(pid, field)
    return mask is not None and int(mask, 16) >> (signo - 1) & 1 == 1


def current_call(pid):
    """The number of the system call that the process is blocked in, or None."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            first = f.read().split(maxsplit=1)
    except OSError:
        return None
    return int(first[0]) if first and first[0].lstrip("-").isdigit() else None


# The host's numbers for select and pselect6, which qemu-user's select becomes.
WAITS = {23, 270}


def write_calls(pid):
    """How many write calls the process has made, or 0 once it is gone."""
    return proc_number(pid, "io", "syscw") or 0


def cpu_ticks(pid):
    """The process's user and system time so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        # After the command's name, which may hold anything, in parentheses.
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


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


def link(pid, name):
    """Where /proc/PID/<name> points, or "" once it is gone."""
    try:
        return os.readlink(f"/proc/{pid}/{name}")
    except OSError:
        return ""


def argv(pid):
    """The process's arguments, as bytes."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def other_processes():
    """Every process on the machine but this one."""
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != me:
            yield int(entry)


def mounts():
    """This process's mounts: each one's mount point, file-system type and options."""
    with open("/proc/self/mounts") as f:
        for line in f:
            _, point, kind, options, *_ = line.split()
            # A space or the like in a path is written as an octal escape.
            yield (re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), point), kind,
                   options.split(","))


def mounts_under(path):
    """The mount points at `path` or below it."""
    return [point for point, _, _ in mounts() if point == path or point.startswith(path + "/")]
