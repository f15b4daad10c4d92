"""Starting a process with exactly the descriptors and signals a case asks for, and ending
everything a case started.

A test process is a child subreaper: whatever its cases start, and whatever those leave behind,
stays among its descendants until end_descendants() kills and reaps it.
"""

import ctypes
import os
import select
import shutil
import signal
import time

from lib.procfs import children

PIPE = "pipe"      # a pipe that the caller holds the other end of
CLOSED = "closed"  # the descriptor is not open in the child


def default_signals():
    """Puts back the default action of every signal that this process was started ignoring.

    A suite may be started with signals ignored (nohup ignores SIGHUP), and every program it
    starts, supervisors included, would inherit that: the cases expect the default actions. Then
    SIGPIPE is ignored here, so that a write to a closed pipe fails instead of killing the
    suite; each child gets the disposition its case asks for."""
    for signo in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
        if signal.getsignal(signo) == signal.SIG_IGN:
            signal.signal(signo, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


class Process:
    """A started process: its exit, seen through a pidfd, and its status and rusage."""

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

    def kill(self):
        if self.running():
            os.killpg(self.pid, signal.SIGKILL)  # the group: a tracer's child too
            self.running(within=None)


def spawn(argv, *, env, stdin=PIPE, stdout=PIPE, sigpipe=signal.SIG_DFL, session=False,
          process=Process):
    """Starts argv (argv[0] a path) with stdin and stdout as asked, and standard error on a pipe.

    stdin and stdout: PIPE, CLOSED, or a descriptor of the caller's. SIGTERM and SIGINT have
    their default actions, and SIGPIPE too unless `sigpipe` says otherwise; no signal is
    blocked. session: the leader of a session of its own, else of a process group of its own.
    Returns the `process` made of its pid, and the caller's ends: the input pipe to write into,
    the output and standard error to read (None where there is no pipe)."""
    actions, ours, theirs = [], {}, []

    def pipe(role):
        r, w = os.pipe()
        ours[role] = w if role == "feed" else r
        theirs.append(r if role == "feed" else w)
        return theirs[-1]

    for fd, given in ((0, stdin), (1, stdout)):
        if given == CLOSED:
            actions.append((os.POSIX_SPAWN_CLOSE, fd))
        elif given == PIPE:
            actions.append((os.POSIX_SPAWN_DUP2, pipe("feed" if fd == 0 else "output"), fd))
        else:
            actions.append((os.POSIX_SPAWN_DUP2, given, fd))
    actions.append((os.POSIX_SPAWN_DUP2, pipe("stderr"), 2))

    default = {signal.SIGTERM, signal.SIGINT}
    if sigpipe == signal.SIG_DFL:
        default.add(signal.SIGPIPE)
    pid = os.posix_spawn(argv[0], list(argv), env, file_actions=actions,
                         setsigdef=default, setsigmask=[],
                         **({"setsid": True} if session else {"setpgroup": 0}))
    for fd in theirs:
        os.close(fd)
    return process(pid), ours.get("feed"), ours.get("output"), ours["stderr"]


# The process ids of daemons that a group of tests starts for all its tests and ends itself:
# they and what they start are not a test's leftovers.
SHARED_DAEMON_PIDS = set()


def descendants():
    found, todo = [], [pid for pid in children(os.getpid()) if pid not in SHARED_DAEMON_PIDS]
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


def kill_all(find, within=10.0):
    """Kills every process that find() returns, and again, until it returns none: one may start
    another before it dies. What of them were this process's children are reaped."""
    deadline = time.monotonic() + within
    while left := find():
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
            raise AssertionError(f"processes {left} survived SIGKILL for {within} s")
        time.sleep(0.01)


def end_descendants():
    """Kills every process this one started, and whatever those started, and reaps them.

    Run in a child subreaper (become_subreaper), what a dying parent leaves behind becomes this
    process's child rather than escaping to init."""
    kill_all(descendants)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def needs(*programs, deps="check"):
    """Skips a test, or every test of a module as its `pytestmark`, saying why, unless every
    program is installed."""
    # Imported here: the soak uses this module with no more than the build's tools installed.
    import pytest

    missing = [p for p in programs if shutil.which(p) is None]
    return pytest.mark.skipif(bool(missing), reason=f"{', '.join(missing)} not installed "
                                                    f"(scripts/install-deps {deps} installs it)")
