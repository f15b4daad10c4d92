"""The unit example under systemd as PID 1: a root of each Debian release, booted with
systemd-nspawn, with logrelay and the README's unit installed, and driven from outside with
systemctl and journalctl run in the booted system's namespaces (nsenter), as its own root
would type them.

The machine that runs this need not run systemd itself: nspawn registers with no machine
manager and stays in cgroups that the test makes for it, and the booted system gets a cgroup v2
hierarchy of its own (SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1), as a Debian 12 or 13 machine has by
default; under a host's hybrid hierarchy its stops misbehave. It has no network but loopback.
Each root is made once with mmdebstrap from the machine's Debian mirror and kept under
build/containers/. Run with make check-containers.
"""

import os
import re
import secrets
import shutil
import signal
import subprocess
import time
import unittest

from examples import (HERE, REPO, STOPPED_WITHIN, ExampleTest, LogWatch, debian_sources,
                      fill_in, report)
from harness import EMULATED, FINISH, LOGRELAY, SANITIZED, START, needs, wait_until

UNIT = "my-service.service"
LOG = "/var/log/my-service.log"
ROOTS = os.path.join(REPO, "build", "containers")
# A minimal Debian with systemd as its init, and the system bus that systemctl poweroff uses.
PACKAGES = "systemd,systemd-sysv,dbus"
# The stand-in, installed in the root as my-service: a shell script, as the root has no Python.
STAND_IN = os.path.join(HERE, "counting_service")
IN_THE_ROOT = {"logrelay": "/usr/local/bin/logrelay", "my-service": "/usr/local/bin/my-service"}

# What the stand-in writes: up, a line for each SIGTERM it gets, and a shutdown of about a
# second after the first.
UP = b"my-service: up\n"
SHUTDOWN = b"my-service: stopping\nmy-service: flushing\nmy-service: bye\n"
SHUTDOWN_SECONDS = 1.0
FAILING = b"my-service: failing\n"


def got_sigterm(n):
    return b"my-service: got SIGTERM %d\n" % n


# One run of the service, started and stopped once, logged whole: the one SIGTERM it got and all
# its shutdown, between both banners.
ONE_RUN = START + UP + got_sigterm(1) + SHUTDOWN + FINISH
# The booted system may have a unit of its own that fails in a container; that is no matter here.
UP_STATES = ("running", "degraded")
# Where nspawn keeps its locks and the mounts it would pass into the machine, on the machine.
NSPAWN_STATE = "/run/systemd/nspawn"


def kept_whole(logged):
    return logged == ONE_RUN


def make_root(suite):
    """The root's tarball, made from the machine's Debian mirror unless it is kept."""
    tarball = os.path.join(ROOTS, f"debian-{suite}-systemd.tar")
    if os.path.exists(tarball):
        return tarball
    os.makedirs(ROOTS, exist_ok=True)
    partial = f"{tarball}.{os.getpid()}"
    made = subprocess.run(["mmdebstrap", "--quiet", "--format=tar", "--variant=minbase",
                           f"--include={PACKAGES}", suite, partial, *debian_sources(suite)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if made.returncode != 0:
        raise AssertionError(f"mmdebstrap {suite} failed: {made.stderr}")
    os.rename(partial, tarball)
    return tarball


def cgroup_roots():
    """The unified hierarchy first, then systemd's own v1 one if the machine mounts it."""
    unified, named = [], []
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            _, point, kind, options, *_ = line.split()
            if kind == "cgroup2":
                unified.append(point)
            elif kind == "cgroup" and "name=systemd" in options.split(","):
                named.append(point)
    return unified[:1] + named[:1] if unified else []


def below(cgroup):
    """The cgroup and every one below it, deepest first."""
    return [d for d, _, _ in os.walk(cgroup, topdown=False)]


def processes_in(cgroup):
    found = []
    for d in below(cgroup):
        with open(os.path.join(d, "cgroup.procs")) as f:
            found.extend(int(p) for p in f.read().split())
    return found


def links():
    return sorted(os.listdir("/sys/class/net"))


def mounts_under(path):
    listed = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True,
                            text=True).stdout.split()
    return [m for m in listed if m == path or m.startswith(path + "/")]


class BootedUnitTests:
    """The README's unit, in a root of Debian SUITE booted afresh for each test."""

    SUITE = None
    EXAMPLES = (UNIT,)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if os.geteuid() != 0:
            raise unittest.SkipTest("booting a root with systemd-nspawn needs root")
        if SANITIZED or EMULATED:
            raise unittest.SkipTest("the booted root runs the static program for this machine")
        if not cgroup_roots():
            raise unittest.SkipTest("no cgroup v2 hierarchy to boot systemd in")
        cls.links_before = links()
        cls.nspawn_state_was_there = os.path.exists(NSPAWN_STATE)
        cls.tarball = make_root(cls.SUITE)

    @classmethod
    def tearDownClass(cls):
        # nspawn leaves its empty directories of locks and mounts behind; another nspawn may be
        # using them, and then they are not empty.
        if not cls.nspawn_state_was_there and os.path.isdir(NSPAWN_STATE):
            for d in below(NSPAWN_STATE):
                try:
                    os.rmdir(d)
                except OSError:
                    pass
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.dir, "root")
        os.mkdir(self.root)
        subprocess.run(["tar", "-xf", self.tarball, "-C", self.root], check=True)
        shutil.copy(os.path.realpath(LOGRELAY), self.root + IN_THE_ROOT["logrelay"])
        shutil.copy(STAND_IN, self.root + IN_THE_ROOT["my-service"])
        # The log is the root's, read from outside as it grows.
        self.log.stop()
        self.log_path = self.root + LOG
        self.log = LogWatch(self.log_path)
        self.addCleanup(self.log.stop)
        self.addCleanup(self.check_left_nothing)
        self.leader = None

    # The unit and the root.

    def unit(self, ending=None):
        """The README's unit as it stands, or with the stand-in told how to end its stop."""
        text = self.as_it_stands(UNIT)
        if ending is None:
            return text
        return fill_in(text, f"my-service {ending}", LOG, program="logrelay")

    def varied(self, old, new, ending=None):
        text = self.unit(ending)
        self.assertIn(old, text)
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
        self.addCleanup(self.remove_cgroups, self.cgroups)
        # Into the cgroups first, which nspawn then keeps as its own (--keep-unit).
        script = 'for procs in $PROCS; do echo $$ >"$procs"; done; exec "$@"'
        self.nspawn = self.spawn(
            ["sh", "-c", script, "sh", "systemd-nspawn", "--quiet", "--boot",
             f"--directory={self.root}", f"--machine={machine}", "--register=no",
             "--keep-unit", "--private-network", "--console=passive"],
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                 "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY": "1",
                 "PROCS": " ".join(os.path.join(c, "cgroup.procs") for c in self.cgroups)})
        self.leader = None
        self.addCleanup(self.shut_down, self.nspawn)
        nspawn, ours = self.nspawn.pid, os.readlink("/proc/self/ns/pid")
        found = []

        def leader():
            # nspawn's child in a PID namespace of its own, once it runs systemd there.
            try:
                with open(f"/proc/{nspawn}/task/{nspawn}/children") as f:
                    for child in f.read().split():
                        if (os.readlink(f"/proc/{child}/ns/pid") != ours
                                and os.path.basename(os.readlink(f"/proc/{child}/exe"))
                                == "systemd"):
                            found.append(int(child))
            except OSError:
                pass
            return found or self.nspawn.poll() is not None
        wait_until(leader, 60, "nspawn to start systemd")
        if not found:
            self.fail(f"systemd-nspawn exited {self.nspawn.returncode}: {self.console()}")
        self.leader = found[0]
        wait_until(lambda: self.systemctl("is-system-running", check=False) in UP_STATES, 60,
                   "the booted system to be up")
        # The manager's debug log shows each state the unit goes through, and so each signal.
        self.systemctl("log-level", "debug")

    def console(self):
        with open(os.path.join(self.dir, "sh.out"), errors="replace") as f:
            return f.read()

    def inside(self, *argv, check=True):
        """Runs argv in the booted system, as its root: in all its namespaces."""
        done = subprocess.run(
            ["nsenter", f"--target={self.leader}", "--all", *argv], capture_output=True,
            text=True, timeout=60, stdin=subprocess.DEVNULL,
            env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "LC_ALL": "C", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"})
        if check and done.returncode != 0:
            self.fail(f"{' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}")
        return done

    def systemctl(self, *argv, check=True):
        return self.inside("systemctl", *argv, check=check).stdout.strip()

    def properties(self, *names):
        return tuple(self.systemctl("show", f"--property={name}", "--value", UNIT)
                     for name in names)

    def journal(self, identifier):
        """What the unit's processes of that name wrote to the journal, a line an entry."""
        shown = self.inside("journalctl", f"--unit={UNIT}", f"--identifier={identifier}",
                            "--output=cat", "--no-pager").stdout
        return shown

    def transitions(self):
        """The states that systemd has moved the unit through, from its debug log."""
        logged = self.journal("systemd")
        return re.findall(rf"^{re.escape(UNIT)}: Changed (\S+) -> (\S+)$", logged, re.M)

    def power_off(self):
        """`systemctl poweroff` in the booted system; returns once nspawn has exited. The
        command itself may lose its connection as the system goes down."""
        self.inside("systemctl", "poweroff", check=False)
        self.assertEqual(self.nspawn.wait(timeout=60), 0, self.console())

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

    def remove_cgroups(self, cgroups):
        for cgroup in cgroups:
            wait_until(lambda: not processes_in(cgroup), STOPPED_WITHIN,
                       f"the processes of {cgroup} to end")
            for d in below(cgroup):
                os.rmdir(d)

    def check_left_nothing(self):
        # Links are compared with those there before the class's first boot.
        left = mounts_under(self.root)
        for target in sorted(left, reverse=True):
            subprocess.run(["umount", "-l", target], check=False)
        self.assertEqual(left, [], "mounts left under the booted root")
        self.assertEqual(links(), self.links_before, "network links made by the booted root")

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
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv[:2] == [b"/bin/sh", IN_THE_ROOT["my-service"].encode()]:
                return pid
        self.fail("the service is not running")

    def start(self, unit=None):
        self.install_unit(unit or self.unit())
        self.boot()
        self.systemctl("start", UNIT)
        self.log.wait_for(UP)

    def stop(self, *how):
        """Stops the unit (or runs `systemctl how... my-service`); returns the seconds it took
        until systemctl came back."""
        asked = time.monotonic()
        self.systemctl(*(how or ("stop",)), UNIT)
        return time.monotonic() - asked

    # The tests.

    def test_a_stop_keeps_every_shutdown_line_and_the_service_gets_one_sigterm(self):
        self.start()
        took = self.stop()
        self.assertEqual(self.log.contents(), ONE_RUN)
        # The only SIGTERM was the stop's: systemd never signalled what was left of the unit.
        self.assertEqual(self.transitions(), [("dead", "running"), ("running", "stop-sigterm"),
                                              ("stop-sigterm", "failed")])
        # The stop waited for the service's shutdown, and not for the kill.
        self.assertGreaterEqual(took, SHUTDOWN_SECONDS)
        self.assertLess(took, SHUTDOWN_SECONDS + STOPPED_WITHIN)
        self.assertEqual(self.service_processes(), [])
        report(f"systemd as PID 1 on {self.SUITE}: systemctl stop", took)

    def test_a_restart_keeps_the_whole_first_run_and_starts_a_second(self):
        self.start()
        self.stop("restart")
        self.log.wait_for(UP, occurrence=2)
        self.assertEqual(self.log.contents(), ONE_RUN + START + UP)
        self.assertEqual(self.properties("ActiveState"), ("active",))

    def test_a_failing_service_is_restarted_with_its_log_intact(self):
        # It fails with its own status, then is killed as the kernel's OOM killer would kill
        # it; pipefail makes each the unit's failure.
        self.start()
        os.kill(self.stand_in(), signal.SIGUSR1)
        self.log.wait_for(START + UP, occurrence=2)
        self.assertEqual(self.properties("NRestarts"), ("1",))
        os.kill(self.stand_in(), signal.SIGKILL)
        self.log.wait_for(START + UP, occurrence=3)
        self.assertEqual(self.properties("NRestarts", "ActiveState"), ("2", "active"))
        self.assertEqual(self.log.contents(),
                         START + UP + FAILING + FINISH + START + UP + FINISH + START + UP)
        # bash's own word that the service was killed goes to the journal.
        wait_until(lambda: re.search(r"Killed +my-service 2>&1", self.journal("bash")),
                   what="bash's note in the journal")

    def test_enabled_it_starts_now_and_at_boot_and_a_poweroff_keeps_its_log(self):
        self.install_unit(self.unit())
        self.boot()
        self.assertEqual(self.properties("ActiveState"), ("inactive",))
        self.assertFalse(os.path.exists(self.log_path))
        # As the README says to start it.
        self.systemctl("daemon-reload")
        self.systemctl("enable", "--now", "my-service")
        self.log.wait_for(UP)
        self.assertEqual(self.systemctl("is-enabled", UNIT), "enabled")
        self.power_off()
        self.assertEqual(self.log.contents(), ONE_RUN)

        self.boot()
        self.log.wait_for(UP, occurrence=2)
        self.assertEqual(self.properties("ActiveState"), ("active",))
        self.power_off()
        self.assertEqual(self.log.contents(), ONE_RUN + ONE_RUN)

    def test_without_its_install_section_it_cannot_be_enabled(self):
        install = "\n[Install]\nWantedBy=multi-user.target\n"
        self.install_unit(self.varied(install, ""))
        self.boot()
        enabled = self.inside("systemctl", "enable", UNIT)
        self.assertIn("no installation config", enabled.stderr)
        # Static: nothing starts it at boot.
        self.assertEqual(self.systemctl("is-enabled", UNIT, check=False), "static")

    def test_with_the_journal_as_the_log_journalctl_holds_the_same_lines(self):
        self.install_unit(self.varied("StandardOutput=append:/var/log/my-service.log\n", ""))
        self.boot()
        self.systemctl("start", UNIT)

        def journal():
            return self.journal("bash").splitlines()
        wait_until(lambda: UP.decode().strip() in journal(), what="the service's first line")
        took = self.stop()
        # journald keeps no empty line: the one before the finish banner.
        expected = [line for line in ONE_RUN.decode().splitlines() if line]
        wait_until(lambda: journal() == expected, 10, f"the journal to hold {expected}")
        self.assertFalse(os.path.exists(self.log_path))
        report(f"systemd as PID 1 on {self.SUITE}: systemctl stop, the journal as the log", took)

    def test_after_a_stop_the_unit_ends_as_the_service_alone_would(self):
        # The stand-in ends its stop with status 3, with 0, or killed by the SIGTERM. The same
        # unit with the service alone as ExecStart= shows what systemd makes of each: a failure
        # for 3, and a clean stop for the others, as it takes a death by SIGTERM for one. bash
        # ends with the status of a service killed by a signal as 128 + the signal, 143 here,
        # which SuccessExitStatus= counts as clean too.
        self.install_unit(self.unit())
        self.boot()
        names = ("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
        rows = {"3": ("failed", "exit-code", "1", "3"), "0": ("inactive", "success", "0", "0"),
                "killed": ("inactive", "success", "0", "0")}
        for ending, ends in rows.items():
            with self.subTest(ending=ending):
                alone = re.sub(r"^ExecStart=.*$", f"ExecStart={IN_THE_ROOT['my-service']} "
                               f"{ending}", self.unit(), flags=re.M)
                for unit in (alone, self.unit(ending)):
                    self.install_unit(unit)
                    self.systemctl("daemon-reload")
                    before = self.log.contents()
                    self.systemctl("start", UNIT)
                    self.log.wait_for(UP, occurrence=before.count(UP) + 1)
                    self.stop()
                    self.assertEqual(self.properties(*names), ends, unit)
                self.assertEqual(self.log.contents().removeprefix(before), ONE_RUN)

    def test_without_success_exit_status_a_service_killed_by_its_sigterm_fails_the_unit(self):
        self.start(self.varied("SuccessExitStatus=143\n", "", ending="killed"))
        self.stop()
        self.assertEqual(self.log.contents(), ONE_RUN)
        self.assertEqual(self.properties("ActiveState", "Result", "ExecMainStatus"),
                         ("failed", "exit-code", "143"))

    def test_without_the_trap_systemd_signals_the_service_again_in_its_shutdown(self):
        # bash dies of the first SIGTERM, and systemd sends another to what is left of the unit.
        # A second that comes before the stand-in has taken the first is one signal to it, so
        # its count shows the second only now and then: systemd's log shows it every time.
        self.start(self.varied("trap : TERM INT; ", ""))
        self.stop()
        self.assertIn(("stop-sigterm", "final-sigterm"), self.transitions())
        self.assertNotIn(got_sigterm(3), self.log.contents())

    def test_under_kill_mode_mixed_only_bash_is_signalled_and_the_stop_ends_in_the_kill(self):
        # The SIGTERM goes to the main process alone, which the trap keeps alive; the rest is
        # killed at the stop timeout, made short here.
        self.start(self.varied("TimeoutStopSec=10\n", "TimeoutStopSec=3\nKillMode=mixed\n"))
        took = self.stop()
        self.assertGreaterEqual(took, 3)
        self.assertEqual(self.log.contents(), START + UP)
        self.assertEqual(self.properties("Result"), ("timeout",))

    def test_cat_in_place_of_logrelay_loses_the_shutdown(self):
        self.start(self.varied("| logrelay", "| cat"))
        self.stop()
        logged = self.log.contents()
        self.assertFalse(kept_whole(logged))
        self.assertNotIn(b"my-service: bye\n", logged)


@needs("systemd-nspawn", "nsenter", "mmdebstrap", "tar", deps="containers")
class OnDebian13(BootedUnitTests, ExampleTest):
    SUITE = "trixie"


@needs("systemd-nspawn", "nsenter", "mmdebstrap", "tar", deps="containers")
class OnDebian12(BootedUnitTests, ExampleTest):
    SUITE = "bookworm"
