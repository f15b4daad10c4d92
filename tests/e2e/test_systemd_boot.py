"""The unit example under systemd as PID 1: a root of each Debian release, booted with
systemd-nspawn, with logrelay and the README's unit installed, and driven from outside with
systemctl and journalctl run in the booted system's namespaces (nsenter), as its own root
would type them.

The machine that runs this need not run systemd itself: nspawn registers with no machine
manager and stays in cgroups that the test makes for it, and the booted system gets a cgroup v2
hierarchy of its own (SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1), as a Debian 12 or 13 machine has by
default; under a host's hybrid hierarchy its stops misbehave. It has no network but loopback.
Each root is made once with mmdebstrap from the machine's Debian mirror and kept in
scripts/debian-root's cache. Run with make check-containers.

Every case boots a root of its own, so the cases are grouped in classes by what they show, each
a unit of work that a parallel run hands to one worker, and every class runs on both releases.
"""

import os
import re
import secrets
import shutil
import signal
import subprocess
import time

import pytest

from lib.debian import root_tarball
from lib import procfs
from lib.cgroups import below, hierarchies, processes_in, remove, remove_once_empty
from lib.examples import (MY_SERVICE, MY_SERVICE_SHUTDOWN, MY_SERVICE_SHUTDOWN_SECONDS,
                          MY_SERVICE_UP, LogWatch, fill_in, report)
from lib.paths import TESTS
from lib.processes import needs
from lib.relay import EMULATED, FINISH, LOGRELAY, SANITIZED, START
from lib.timing import STOPPED_WITHIN, wait_until

pytestmark = needs("systemd-nspawn", "nsenter", "mmdebstrap", "tar", deps="containers")

UNIT = "my-service.service"
# The unit for a service that reloads on SIGHUP, installed under the same name.
RELOAD_UNIT = "reload/my-service.service"
LOG = "/var/log/my-service.log"
# A minimal Debian with systemd as its init, and the system bus that systemctl poweroff uses.
PACKAGES = "systemd,systemd-sysv,dbus"
# The stand-in, installed in the root as my-service: a shell script, as the root has no Python.
STAND_IN = os.path.join(TESTS, "e2e", "counting_service")
IN_THE_ROOT = {"logrelay": "/usr/local/bin/logrelay", "my-service": "/usr/local/bin/my-service"}

# The stand-in writes a line for each SIGTERM it gets, the first starting its shutdown; and its
# failure and a reload as they come.
FAILING = MY_SERVICE.says("failing")
RELOADED = MY_SERVICE.says("got SIGHUP")


def got_sigterm(n):
    return MY_SERVICE.says(f"got SIGTERM {n}")


# One run of the service, started and stopped once, logged whole: the one SIGTERM it got and all
# its shutdown, between both banners.
ONE_RUN = START + MY_SERVICE_UP + got_sigterm(1) + MY_SERVICE_SHUTDOWN + FINISH
# The booted system may have a unit of its own that fails in a container; that is no matter here.
UP_STATES = ("running", "degraded")
# Where nspawn keeps its locks and the mounts it would pass into the machine, on the machine;
# whether it was there is taken as the module is imported, as every worker of a parallel run
# does before any of them boots a root.
NSPAWN_STATE = "/run/systemd/nspawn"
NSPAWN_STATE_WAS_THERE = os.path.exists(NSPAWN_STATE)


def kept_whole(logged):
    return logged == ONE_RUN


def make_root(suite):
    """The root's tarball, made from the machine's Debian mirror unless it is kept."""
    return root_tarball(suite, "--variant=minbase", f"--include={PACKAGES}")


def cgroup_roots():
    """The unified hierarchy first, then systemd's own v1 one if the machine mounts it; none
    without a unified one."""
    unified, named = hierarchies()
    return [unified, *([named] if named else [])] if unified else []


def links():
    return sorted(os.listdir("/sys/class/net"))


@pytest.fixture(scope="class", params=["trixie", "bookworm"], ids=["debian13", "debian12"])
def suite(request):
    """The Debian release booted, by its codename, with its root's tarball made."""
    if os.geteuid() != 0:
        pytest.skip("booting a root with systemd-nspawn needs root")
    if SANITIZED or EMULATED:
        pytest.skip("the booted root runs the static program for this machine")
    if not cgroup_roots():
        pytest.skip("no cgroup v2 hierarchy to boot systemd in")
    make_root(request.param)
    yield request.param
    # nspawn leaves its empty directories of locks and mounts behind; another nspawn may be
    # using them, and then they are not empty: the last class to end removes them.
    if not NSPAWN_STATE_WAS_THERE and os.path.isdir(NSPAWN_STATE):
        remove(NSPAWN_STATE, shared=True)


class Root:
    """A root of the suite unpacked afresh, with logrelay and the stand-in installed, and its
    log read from outside as it grows; booted when the test says."""

    def __init__(self, suite, run):
        self.suite, self.run = suite, run
        self.root = os.path.join(run.dir, "root")
        os.mkdir(self.root)
        subprocess.run(["tar", "-xf", make_root(suite), "-C", self.root], check=True)
        shutil.copy(os.path.realpath(LOGRELAY), self.root + IN_THE_ROOT["logrelay"])
        shutil.copy(STAND_IN, self.root + IN_THE_ROOT["my-service"])
        self.log_path = self.root + LOG
        self.log = LogWatch(self.log_path)
        self.leader = self.nspawn = None
        self.cleanups = []  # each boot's, undone last first

    def close(self):
        try:
            while self.cleanups:
                self.cleanups.pop()()
        finally:
            self.log.stop()

    # The unit and the root.

    def unit(self, ending=None):
        """The README's unit as it stands, or with the stand-in told how to end its stop."""
        text = self.run.as_it_stands(UNIT)
        if ending is None:
            return text
        return fill_in(text, f"my-service {ending}", LOG, program="logrelay")

    def varied(self, old, new, ending=None):
        text = self.unit(ending)
        assert old in text
        return text.replace(old, new)

    def install_unit(self, text):
        with open(self.root + "/etc/systemd/system/" + UNIT, "w") as f:
            f.write(text)

    # The booted system.

    def boot(self):
        """Boots the root and returns once its system manager is up."""
        machine = "logrelay-" + secrets.token_hex(4)
        self.cgroups = [os.path.join(top, machine) for top in cgroup_roots()]
        for cgroup in self.cgroups:
            os.mkdir(cgroup)
        self.cleanups.append(lambda cgroups=self.cgroups: remove_once_empty(cgroups,
                                                                            STOPPED_WITHIN))
        # Into the cgroups first, which nspawn then keeps as its own (--keep-unit).
        script = 'for procs in $PROCS; do echo $$ >"$procs"; done; exec "$@"'
        nspawn = self.nspawn = self.run.spawn(
            ["sh", "-c", script, "sh", "systemd-nspawn", "--quiet", "--boot",
             f"--directory={self.root}", f"--machine={machine}", "--register=no",
             "--keep-unit", "--private-network", "--console=passive"],
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                 "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY": "1",
                 "PROCS": " ".join(os.path.join(c, "cgroup.procs") for c in self.cgroups)})
        self.leader = None
        self.cleanups.append(lambda: self.shut_down(nspawn))
        ours = procfs.link("self", "ns/pid")
        found = []

        def leader():
            # nspawn's child in a PID namespace of its own, once it runs systemd there.
            found[:] = [child for child in procfs.children(nspawn.pid)
                        if procfs.link(child, "ns/pid") not in ("", ours)
                        and os.path.basename(procfs.link(child, "exe")) == "systemd"]
            return found or nspawn.poll() is not None
        wait_until(leader, 60, "nspawn to start systemd")
        if not found:
            pytest.fail(f"systemd-nspawn exited {nspawn.returncode}: {self.console()}")
        self.leader = found[0]
        wait_until(lambda: self.systemctl("is-system-running", check=False) in UP_STATES, 60,
                   "the booted system to be up")
        # The manager's debug log shows each state the unit goes through, and so each signal.
        self.systemctl("log-level", "debug")

    def console(self):
        with open(os.path.join(self.run.dir, "sh.out"), errors="replace") as f:
            return f.read()

    def inside(self, *argv, check=True):
        """Runs argv in the booted system, as its root: in all its namespaces."""
        done = subprocess.run(
            ["nsenter", f"--target={self.leader}", "--all", *argv], capture_output=True,
            text=True, timeout=60, stdin=subprocess.DEVNULL,
            env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "LC_ALL": "C", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"})
        if check and done.returncode != 0:
            pytest.fail(f"{' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}")
        return done

    def systemctl(self, *argv, check=True):
        return self.inside("systemctl", *argv, check=check).stdout.strip()

    def properties(self, *names):
        return tuple(self.systemctl("show", f"--property={name}", "--value", UNIT)
                     for name in names)

    def journal(self, identifier):
        """What the unit's processes of that name wrote to the journal, a line an entry."""
        return self.inside("journalctl", f"--unit={UNIT}", f"--identifier={identifier}",
                           "--output=cat", "--no-pager").stdout

    def transitions(self):
        """The states that systemd has moved the unit through, from its debug log."""
        logged = self.journal("systemd")
        return re.findall(rf"^{re.escape(UNIT)}: Changed (\S+) -> (\S+)$", logged, re.M)

    def power_off(self):
        """`systemctl poweroff` in the booted system; returns once nspawn has exited. The
        command itself may lose its connection as the system goes down."""
        self.inside("systemctl", "poweroff", check=False)
        assert self.nspawn.wait(timeout=60) == 0, self.console()

    def shut_down(self, nspawn):
        """Whatever the test did: the machine powered off, or else killed."""
        if nspawn.poll() is None and self.leader is not None:
            self.inside("systemctl", "poweroff", check=False)
            try:
                nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        if nspawn.poll() is None:
            for pid in processes_in(self.cgroups[0]):
                os.kill(pid, signal.SIGKILL)
            nspawn.wait(timeout=30)

    def left_mounts(self):
        """The mounts left under the root, each unmounted."""
        left = procfs.mounts_under(self.root)
        for target in sorted(left, reverse=True):
            subprocess.run(["umount", "-l", target], check=False)
        return left

    # The unit in the booted system.

    def service_processes(self):
        """The processes of the unit, by their ids outside."""
        for d in below(self.cgroups[0]):
            if os.path.basename(d) == UNIT:
                return processes_in(d)
        return []

    def stand_in(self):
        """The running service, by its id outside."""
        for pid in self.service_processes():
            if procfs.argv(pid)[:2] == [b"/bin/sh", IN_THE_ROOT["my-service"].encode()]:
                return pid
        pytest.fail("the service is not running")

    def start(self, unit=None):
        self.install_unit(unit or self.unit())
        self.boot()
        self.systemctl("start", UNIT)
        self.log.wait_for(MY_SERVICE_UP)

    def stop(self, *how):
        """Stops the unit (or runs `systemctl how... my-service`); returns the seconds it took
        until systemctl came back."""
        asked = time.monotonic()
        self.systemctl(*(how or ("stop",)), UNIT)
        return time.monotonic() - asked


@pytest.fixture
def root(suite, example_run):
    """A fresh root of the suite; at the end, powered off, and the test fails if the root left
    a mount or the machine a network link."""
    links_before = links()
    made = Root(suite, example_run)
    try:
        yield made
    finally:
        made.close()
    left = made.left_mounts()
    # A root is a few hundred megabytes, not for pytest to keep with the test's directory; and
    # one with a mount left in it is not removed, as that would reach through the mount.
    if not left:
        shutil.rmtree(made.root, ignore_errors=True)
    assert left == [], "mounts left under the booted root"
    assert links() == links_before, "network links made by the booted root"


class TestAfterAFailure:
    """What the unit does when the service fails or is told how to end its stop."""

    pytestmark = [pytest.mark.examples(UNIT)]

    # The stand-in ends its stop with status 3, with 0, or killed by the SIGTERM. The same unit
    # with the service alone as ExecStart= shows what systemd makes of each: a failure for 3,
    # and a clean stop for the others, as it takes a death by SIGTERM for one. bash ends with
    # the status of a service killed by a signal as 128 + the signal, 143 here, which
    # SuccessExitStatus= counts as clean too.
    @pytest.mark.parametrize("ending, ends", [
        ("3", ("failed", "exit-code", "1", "3")),
        ("0", ("inactive", "success", "0", "0")),
        ("killed", ("inactive", "success", "0", "0"))], ids=["status-3", "status-0", "killed"])
    def test_after_a_stop_the_unit_ends_as_the_service_alone_would(self, root, ending, ends):
        root.install_unit(root.unit())
        root.boot()
        alone = re.sub(r"^ExecStart=.*$", f"ExecStart={IN_THE_ROOT['my-service']} {ending}",
                       root.unit(), flags=re.M)
        for unit in (alone, root.unit(ending)):
            root.install_unit(unit)
            root.systemctl("daemon-reload")
            before = root.log.contents()
            root.systemctl("start", UNIT)
            root.log.wait_for(MY_SERVICE_UP, occurrence=before.count(MY_SERVICE_UP) + 1)
            root.stop()
            assert root.properties("ActiveState", "Result", "ExecMainCode",
                                   "ExecMainStatus") == ends, unit
        assert root.log.contents().removeprefix(before) == ONE_RUN

    def test_a_failing_service_is_restarted_with_its_log_intact(self, root):
        # It fails with its own status, then is killed as the kernel's OOM killer would kill
        # it; pipefail makes each the unit's failure.
        root.start()
        os.kill(root.stand_in(), signal.SIGUSR1)
        root.log.wait_for(START + MY_SERVICE_UP, occurrence=2)
        assert root.properties("NRestarts") == ("1",)
        os.kill(root.stand_in(), signal.SIGKILL)
        root.log.wait_for(START + MY_SERVICE_UP, occurrence=3)
        assert root.properties("NRestarts", "ActiveState") == ("2", "active")
        up = START + MY_SERVICE_UP
        assert root.log.contents() == up + FAILING + FINISH + up + FINISH + up
        # bash's own word that the service was killed goes to the journal.
        wait_until(lambda: re.search(r"Killed +my-service 2>&1", root.journal("bash")),
                   what="bash's note in the journal")

    def test_without_success_exit_status_a_service_killed_by_its_sigterm_fails_the_unit(
            self, root):
        root.start(root.varied("SuccessExitStatus=143\n", "", ending="killed"))
        root.stop()
        assert root.log.contents() == ONE_RUN
        assert root.properties("ActiveState", "Result", "ExecMainStatus") == \
            ("failed", "exit-code", "143")


class TestSignalsOfAStop:
    """Which processes of the unit a stop signals, and when."""

    pytestmark = [pytest.mark.examples(UNIT)]

    def test_without_the_trap_systemd_signals_the_service_again_in_its_shutdown(self, root):
        # bash dies of the first SIGTERM, and systemd sends another to what is left of the unit.
        # A second that comes before the stand-in has taken the first is one signal to it, so
        # its count shows the second only now and then: systemd's log shows it every time.
        root.start(root.varied("trap : TERM INT; ", ""))
        root.stop()
        assert ("stop-sigterm", "final-sigterm") in root.transitions()
        assert got_sigterm(3) not in root.log.contents()

    def test_under_kill_mode_mixed_only_bash_is_signalled_and_the_stop_ends_in_the_kill(
            self, root):
        # The SIGTERM goes to the main process alone, which the trap keeps alive; the rest is
        # killed at the stop timeout, made short here.
        root.start(root.varied("TimeoutStopSec=10\n", "TimeoutStopSec=3\nKillMode=mixed\n"))
        took = root.stop()
        assert took >= 3
        assert root.log.contents() == START + MY_SERVICE_UP
        assert root.properties("Result") == ("timeout",)


class TestStops:
    """A stop or a restart of the unit as it stands, and of the forms that lose the shutdown."""

    pytestmark = [pytest.mark.examples(UNIT)]

    def test_a_stop_keeps_every_shutdown_line_and_the_service_gets_one_sigterm(self, root):
        root.start()
        took = root.stop()
        assert root.log.contents() == ONE_RUN
        # The only SIGTERM was the stop's: systemd never signalled what was left of the unit.
        assert root.transitions() == [("dead", "running"), ("running", "stop-sigterm"),
                                      ("stop-sigterm", "failed")]
        # The stop waited for the service's shutdown, and not for the kill.
        assert MY_SERVICE_SHUTDOWN_SECONDS <= took < MY_SERVICE_SHUTDOWN_SECONDS + STOPPED_WITHIN
        assert root.service_processes() == []
        report(f"systemd as PID 1 on {root.suite}: systemctl stop", took)

    def test_a_restart_keeps_the_whole_first_run_and_starts_a_second(self, root):
        root.start()
        root.stop("restart")
        root.log.wait_for(MY_SERVICE_UP, occurrence=2)
        assert root.log.contents() == ONE_RUN + START + MY_SERVICE_UP
        assert root.properties("ActiveState") == ("active",)

    def test_with_the_journal_as_the_log_journalctl_holds_the_same_lines(self, root):
        root.install_unit(root.varied("StandardOutput=append:/var/log/my-service.log\n", ""))
        root.boot()
        root.systemctl("start", UNIT)

        def journal():
            return root.journal("bash").splitlines()
        wait_until(lambda: MY_SERVICE_UP.decode().strip() in journal(),
                   what="the service's first line")
        took = root.stop()
        # journald keeps no empty line: the one before the finish banner.
        expected = [line for line in ONE_RUN.decode().splitlines() if line]
        wait_until(lambda: journal() == expected, 10, f"the journal to hold {expected}")
        assert not os.path.exists(root.log_path)
        report(f"systemd as PID 1 on {root.suite}: systemctl stop, the journal as the log", took)

    def test_cat_in_place_of_logrelay_loses_the_shutdown(self, root):
        root.start(root.varied("| logrelay", "| cat"))
        root.stop()
        logged = root.log.contents()
        assert not kept_whole(logged)
        assert MY_SERVICE.says("bye") not in logged


class TestEnabling:
    """The unit enabled as the README says, at boot and at poweroff."""

    pytestmark = [pytest.mark.examples(UNIT)]

    def test_enabled_it_starts_now_and_at_boot_and_a_poweroff_keeps_its_log(self, root):
        root.install_unit(root.unit())
        root.boot()
        assert root.properties("ActiveState") == ("inactive",)
        assert not os.path.exists(root.log_path)
        # As the README says to start it.
        root.systemctl("daemon-reload")
        root.systemctl("enable", "--now", "my-service")
        root.log.wait_for(MY_SERVICE_UP)
        assert root.systemctl("is-enabled", UNIT) == "enabled"
        root.power_off()
        assert root.log.contents() == ONE_RUN

        root.boot()
        root.log.wait_for(MY_SERVICE_UP, occurrence=2)
        assert root.properties("ActiveState") == ("active",)
        root.power_off()
        assert root.log.contents() == ONE_RUN + ONE_RUN

    def test_without_its_install_section_it_cannot_be_enabled(self, root):
        install = "\n[Install]\nWantedBy=multi-user.target\n"
        root.install_unit(root.varied(install, ""))
        root.boot()
        enabled = root.inside("systemctl", "enable", UNIT)
        assert "no installation config" in enabled.stderr
        # Static: nothing starts it at boot.
        assert root.systemctl("is-enabled", UNIT, check=False) == "static"


class TestReload:
    """What a reload's signal to the main process reaches: bash under the unit, the service
    itself under the reload form, where bash execs it."""

    @pytest.mark.examples(RELOAD_UNIT)
    def test_the_reload_form_signals_the_service_and_a_stop_keeps_its_shutdown(self, root):
        root.start(root.run.as_it_stands(RELOAD_UNIT))
        service = root.stand_in()
        # The service is the main process, as systemd sees it in the booted system's PIDs.
        assert root.properties("MainPID") == (procfs.proc_status(service, "NSpid").split()[-1],)
        root.systemctl("reload", UNIT)
        root.log.wait_for(RELOADED)
        assert root.properties("ActiveState") == ("active",)
        root.stop()
        up = START + MY_SERVICE_UP
        assert root.log.contents() == up + RELOADED + ONE_RUN.removeprefix(up)
        # The unit ends as the service alone does: its status 3 is a failure.
        assert root.properties("ActiveState", "Result", "ExecMainStatus") == \
            ("failed", "exit-code", "3")
        assert root.service_processes() == []

    @pytest.mark.examples(UNIT, RELOAD_UNIT)
    def test_under_the_unit_the_reload_signal_ends_bash_and_stops_the_service(self, root):
        reload = next(line for line in root.run.as_it_stands(RELOAD_UNIT).splitlines()
                      if line.startswith("ExecReload="))
        root.start(root.varied("Restart=on-failure\n", f"{reload}\nRestart=on-failure\n"))
        root.systemctl("reload", UNIT, check=False)
        # bash dies of the SIGHUP, which systemd takes for a clean end, as it does SIGTERM: it
        # stops the rest of the unit, whose log is kept whole, and does not start it again.
        wait_until(lambda: root.properties("ActiveState") == ("inactive",), STOPPED_WITHIN,
                   "the unit to stop")
        assert root.log.contents() == ONE_RUN
        assert root.properties("Result", "NRestarts") == ("success", "0")
