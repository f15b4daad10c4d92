"""What the examples run under: each supervision suite, one record of how it is started and
told what to do, with doc/examples/service as a directory of services under it; and a systemd
user manager of a test's own, which stops a unit as the system manager does. The fixtures that
make them for a test are in tests/e2e/conftest.py."""

import os
import re
import signal
import subprocess
import time
from dataclasses import dataclass
from typing import Callable

import pytest

from lib.cgroups import hierarchies, remove_once_empty
from lib.examples import FAILING, UP, report
from lib.processes import end_descendants, needs
from lib.procfs import in_signal_set
from lib.relay import FINISH, START
from lib.timing import STOPPED_WITHIN, wait_until


def output(*argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout


def sv_force_stop(tree, directory, seconds):
    """`sv force-stop`, which kills what is still up after its wait: `seconds`, or its own."""
    wait = [] if seconds is None else ["-w", str(seconds)]
    # It exits 1 when it had to kill.
    subprocess.run(["sv", *wait, "force-stop", directory], stdout=subprocess.DEVNULL,
                   env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, timeout=30)


def s6_down(tree, directory, seconds):
    """`s6-svc -d`, with a timeout-kill file in the directory if given seconds: s6 kills what is
    still up after them."""
    if seconds is not None:
        with open(os.path.join(directory, "timeout-kill"), "w") as f:
            f.write(f"{int(seconds * 1000)}\n")
    tree.command("s6-svc", "-d", directory)


def svc_down(tree, directory, seconds):
    """`svc -d`; svc has no setting to kill, so given seconds, `svc -k` after them by hand."""
    tree.command("svc", "-d", directory)
    if seconds is not None:
        time.sleep(seconds)
        tree.command("svc", "-k", directory)


def stop_daemontools(tree):
    # svscan runs for ever and leaves its services alone when it is killed; the services are
    # stopped one by one, and the logger is only told to exit once down, so that it is ended by
    # the end of its input rather than by a SIGTERM of its own.
    tree.top.terminate()
    tree.top.wait()
    tree.command("svc", "-dx", tree.service)
    tree.command("svc", "-x", tree.logger)


@dataclass(frozen=True)
class Supervisor:
    """How one supervision suite is started on a directory of services and told what to do."""

    name: str
    scan: str          # supervises each service directory in the directory that it is given
    down: tuple        # each control command is followed by a service directory
    up: tuple
    restart: tuple
    pause: tuple       # SIGSTOP, and
    cont: tuple        # SIGCONT
    programs: tuple    # what must be installed
    is_up: Callable[[str], bool]
    # The status command, and in what it says, how long the service has been up, in whole
    # seconds.
    uptime: tuple
    stop_tree: Callable                  # (tree)
    stop: Callable                       # (tree, directory, seconds or None), as above
    rotation: str                        # the example that rotates a service's log
    # Whether it sleeps a second after each start of a service, and reads no command meanwhile.
    slow_to_start: bool = False

    def up_for(self, directory):
        """How long the service has been up, in whole seconds, by its supervisor; -1 if not."""
        command, pattern = self.uptime
        found = re.search(pattern, output(*command, directory), re.M)
        return int(found[1]) if found else -1

    def ready(self, directory):
        """Whether the service directory takes commands yet, after a start."""
        return not self.slow_to_start or self.up_for(directory) >= 1


RUNIT = Supervisor(
    "runit", "runsvdir", ("sv", "down"), ("sv", "up"), ("sv", "restart"), ("sv", "pause"),
    ("sv", "cont"),
    programs=("runsvdir", "runsv", "sv"),
    is_up=lambda d: output("sv", "status", d).startswith("run:"),
    uptime=(("sv", "status"), r"^run: [^:]+: \(pid \d+\) (\d+)s"),
    # runsvdir sends every runsv a TERM and exits; each runsv stops its service, then closes
    # the pipe to the logger.
    stop_tree=lambda tree: tree.top.send_signal(signal.SIGHUP),
    stop=sv_force_stop,
    rotation="rotate/runit.sh")
S6 = Supervisor(
    "s6", "s6-svscan", ("s6-svc", "-d"), ("s6-svc", "-u"), ("s6-svc", "-r"), ("s6-svc", "-p"),
    ("s6-svc", "-c"),
    programs=("s6-svscan", "s6-svc", "s6-svstat", "s6-svscanctl"),
    is_up=lambda d: output("s6-svstat", "-o", "up", d).strip() == "true",
    uptime=(("s6-svstat",), r"^up \(pid \d+[^)]*\) (\d+) seconds"),
    stop_tree=lambda tree: tree.command("s6-svscanctl", "-t", tree.scan),
    stop=s6_down,
    rotation="rotate/s6.sh")
DAEMONTOOLS = Supervisor(
    "daemontools", "svscan", ("svc", "-d"), ("svc", "-u"), ("svc", "-t"), ("svc", "-p"),
    ("svc", "-c"),
    programs=("svscan", "svc", "svstat"),
    is_up=lambda d: ": up " in output("svstat", d),
    uptime=(("svstat",), r": up \(pid \d+\) (\d+) seconds"),
    stop_tree=stop_daemontools,
    stop=svc_down,
    rotation="rotate/daemontools.sh",
    slow_to_start=True)
SUPERVISORS = (RUNIT, S6, DAEMONTOOLS)


def under(supervisor, *examples):
    """A case under `supervisor`, skipped where it is not installed, that also runs `examples`."""
    marks = [needs(*supervisor.programs)]
    if examples:
        marks.append(pytest.mark.examples(*examples))
    return pytest.param(supervisor, id=supervisor.name, marks=marks)


each_supervisor = pytest.mark.parametrize("supervisor", [under(s) for s in SUPERVISORS])


class ServiceTree:
    """doc/examples/service as a service directory, in the directory a supervisor scans."""

    EXAMPLES = ("service/run", "service/log/run")

    def __init__(self, run, supervisor):
        self.run, self.supervisor, self.log = run, supervisor, run.log
        self.scan = os.path.join(run.dir, "scan")
        # A rotation names the service's directory.
        self.service = run.service = os.path.join(self.scan, "my-service")
        self.logger = os.path.join(self.service, "log")
        self.top = None  # the supervisor, once started

    def start(self, *service_options):
        for name in self.EXAMPLES:
            self.run.install(name, os.path.join(self.service, os.path.relpath(name, "service")),
                             *service_options)
        self.top = self.run.spawn([self.supervisor.scan, self.scan])
        self.log.wait_for(UP)
        assert self.log.contents() == START + UP
        for directory in (self.service, self.logger):
            wait_until(lambda: self.supervisor.ready(directory), what=f"{directory} to settle")

    def poke_service(self):
        """Has the service say it is still here, once it has taken the signal: two signals
        close together would arrive as one."""
        [service] = self.run.services()
        os.kill(service, signal.SIGHUP)
        wait_until(lambda: not in_signal_set(service, "ShdPnd", signal.SIGHUP),
                   what="the service to take its SIGHUP")

    def command(self, *args):
        self.run.command(*args)

    def tell(self, what, directory):
        self.command(*getattr(self.supervisor, what), directory)

    def is_up(self, directory):
        return self.supervisor.is_up(directory)

    def report(self, stop, *seconds):
        report(f"{self.supervisor.name}: {stop}", *seconds)


class UserManager:
    """A systemd user manager of the test's own, in cgroups of its own, with the test's units
    alone."""

    UNIT = "my-service.service"

    def __init__(self, run, systemd):
        self.run, self.systemd, self.log = run, systemd, run.log
        self.made = []  # the cgroups made for the manager
        self.runtime = os.path.join(run.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.units = os.path.join(run.dir, "config", "systemd", "user")
        os.makedirs(self.units)
        # The targets that a service's default dependencies name, and nothing else.
        for target in ("default.target", "basic.target", "shutdown.target"):
            with open(os.path.join(self.units, target), "w") as f:
                f.write("[Unit]\nDefaultDependencies=no\n")

    def cgroups(self):
        """A cgroup of the test's own in each hierarchy that systemd tracks processes with."""
        roots = [root for root in hierarchies() if root]
        if not roots:
            pytest.skip("no cgroup hierarchy that systemd can use")
        # One name in every hierarchy, as systemd mirrors its cgroup of one in the other; and
        # the test process's own, as the variants of the suite, with the same test directory
        # names, run side by side.
        name = f"logrelay-{os.getpid()}-{os.path.basename(self.run.dir)}"
        for root in roots:
            path = os.path.join(root, name)
            try:
                os.mkdir(path)
            except OSError as e:
                pytest.skip(f"cannot make a cgroup for the manager in {root}: {e}")
            self.made.append(path)
        return self.made

    def remove_cgroups(self):
        end_descendants()  # the manager and all it runs: no cgroup of the test's holds any more
        remove_once_empty(self.made, STOPPED_WITHIN)

    def systemctl(self, *argv, check=True):
        done = subprocess.run(["systemctl", "--user", *argv], capture_output=True, text=True,
                              timeout=60, env={"PATH": os.environ.get("PATH", ""),
                                               "XDG_RUNTIME_DIR": self.runtime})
        if check and done.returncode != 0:
            with open(os.path.join(self.run.dir, "unshare.out")) as manager:
                pytest.fail(f"systemctl {' '.join(argv)}: {done.stderr.strip()}\n"
                            f"the manager said:\n{manager.read()}")
        return done.stdout.strip()

    def start_manager(self, unit):
        with open(os.path.join(self.units, self.UNIT), "w") as f:
            f.write(unit)
        procs = [os.path.join(c, "cgroup.procs") for c in self.cgroups()]
        # Into its cgroups first, so that the manager takes them as its own; then a /run of
        # its own, where /run/systemd/system says that systemd runs the system.
        script = ('for procs; do echo $$ >"$procs"; done; mount -t tmpfs tmpfs /run && '
                  'mkdir -p /run/systemd/system && exec "$SYSTEMD" --user')
        home = self.run.dir
        self.run.spawn(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                        "sh", *procs],
                       env={"PATH": os.environ.get("PATH", ""), "SYSTEMD": self.systemd,
                            "HOME": home, "XDG_RUNTIME_DIR": self.runtime,
                            "XDG_CONFIG_HOME": os.path.join(home, "config"),
                            "XDG_DATA_HOME": os.path.join(home, "data"),
                            "XDG_STATE_HOME": os.path.join(home, "state"),
                            "XDG_CACHE_HOME": os.path.join(home, "cache"),
                            # Only the test's units: none of the machine's user units start.
                            "SYSTEMD_UNIT_PATH": self.units,
                            "SYSTEMD_LOG_TARGET": "console"})
        socket = os.path.join(self.runtime, "systemd", "private")
        wait_until(lambda: os.path.exists(socket), what="the manager's private socket")
        wait_until(lambda: self.systemctl("show", "--property=SystemState", "--value",
                                          check=False) in ("running", "degraded"),
                   what="the manager to be up")

    def start_unit(self, *service_options, unit=None):
        self.start_manager(unit or self.run.example(self.UNIT, *service_options))
        self.systemctl("start", self.UNIT)
        self.log.wait_for(UP)

    def stop_unit(self):
        """Stops the unit and returns, once systemd says it is done, the time it was asked and
        the state systemd left it in."""
        asked = time.monotonic()
        self.systemctl("stop", self.UNIT)
        return asked, self.systemctl("show", "--property=ActiveState", "--value", self.UNIT)

    def fail_the_service(self, unit):
        """Starts the unit as `unit` gives it, makes the service fail with status 3, and
        returns what the log holds of that first run."""
        self.start_unit(unit=unit)
        [service] = self.run.services()
        os.kill(service, signal.SIGUSR1)
        return START + UP + FAILING + FINISH

    def property(self, name):
        return self.systemctl("show", f"--property={name}", "--value", self.UNIT)
