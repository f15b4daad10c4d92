"""The cgroups that a test makes for what it starts, so that it can find every process of them
and leave nothing behind."""

import os

from lib.procfs import mounts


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


def remove(cgroup):
    """Removes the cgroup and every one below it, which must hold no process."""
    for d in below(cgroup):
        os.rmdir(d)
