"""The cgroups that a test makes for what it starts, so that it can find every process of them
and leave nothing behind."""

import os

from lib.procfs import mounts
from lib.timing import wait_until


def hierarchies():
    """Where the machine mounts the hierarchies that systemd tracks processes in: the unified
    one, and systemd's own v1 one beside it on a hybrid machine; None for one it lacks."""
    unified = named = None
    for point, kind, options in mounts():
        if kind == "cgroup2" and unified is None:
            unified = point
        elif kind == "cgroup" and "name=systemd" in options and named is None:
            named = point
    return unified, named


def below(directory):
    """The directory and every one below it, deepest first, as they must be removed."""
    return [d for d, _, _ in os.walk(directory, topdown=False)]


def processes_in(cgroup):
    """The processes of the cgroup and of every one below it."""
    found = []
    for d in below(cgroup):
        with open(os.path.join(d, "cgroup.procs")) as f:
            found.extend(int(p) for p in f.read().split())
    return found


def remove(top, shared=False):
    """Removes the directory and every one below it, deepest first, each of which must be empty:
    a cgroup must hold no process. Where a run beside this one may be using them (shared), one
    that is not empty is left."""
    for d in below(top):
        try:
            os.rmdir(d)
        except OSError:
            if not shared:
                raise


def remove_once_empty(cgroups, within):
    """Removes each cgroup and those below it once the processes in them have ended."""
    for cgroup in cgroups:
        wait_until(lambda: not processes_in(cgroup), within, f"the processes of {cgroup} to end")
        remove(cgroup)
