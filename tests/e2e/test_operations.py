"""What running logrelay as a service's logger meets: rotation, other users, exit status, and
the odd set-ups that the README and the manual page warn about."""

import concurrent.futures
import functools
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (AT_ONCE, DRAIN_MAX, DRAIN_MIN, EMULATED, FINISH, LOGRELAY, START, Await,
                     Close, Do, READ_NUMBER, Signal, Until, Write, assert_relayed, current_call,
                     machine, needs, proc_status, relay, strace, traced_only, wait_until)

TERM, INT, HUP, QUIT, USR1 = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                              signal.SIGUSR1)
LINE = b"service: working\n"

# Leaves the signals as a parent might before it runs the program: every one at its default
# action except those it ignores, and those it blocks blocked. Python ignores SIGPIPE and SIGXFSZ
# for itself, so a bare exec from Python would pass those on ignored. No core file is written.
PARENT = """
import os, resource, signal, sys
ignore, block, program = sys.argv[1].split(), sys.argv[2].split(), sys.argv[3:]
for s in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
    try:
        signal.signal(s, signal.SIG_DFL)
    except (OSError, ValueError):
        pass  # reserved by the C library
for name in ignore:
    signal.signal(signal.Signals[name], signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_SETMASK, [signal.Signals[name] for name in block])
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
os.execv(program[0], program)
"""


def parent(ignore=(), block=()):
    """A wrapper that starts logrelay with `ignore` ignored and `block` blocked, by name."""
    return (sys.executable, "-c", PARENT, " ".join(ignore), " ".join(block))


@functools.cache
def ignored_in_sh_background_jobs():
    """The names of the signals that sh leaves ignored for a command that it starts with &."""
    status = subprocess.run(["sh", "-c", "grep ^SigIgn: /proc/self/status & wait"],
                            capture_output=True, text=True, check=True).stdout
    mask = int(status.split()[1], 16)
    return [signal.Signals(n).name for n in signal.valid_signals() if mask >> (n - 1) & 1]


def traced_delay(fault):
    """A wrapper that delays reads as `fault` says, with logrelay the spawned process itself
    (strace -D), so that signals reach it and not the tracer."""
    return strace("-D", "-e", f"inject=read:{fault}")


def held_at_read(pid):
    """Whether a traced relay is stopped at the entry of a read."""
    return current_call(pid) == READ_NUMBER[machine()] and proc_status(pid, "State")[0] == "t"


def contents(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def in_background(**kwargs):
    """relay(**kwargs) in a thread, for a case that acts on the files around it while it runs;
    the future's result() is the run's Result."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    future = pool.submit(relay, **kwargs)
    pool.shutdown(wait=False)
    return future


class TempDir(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def path(self, *names):
        return os.path.join(self.tmp, *names)


class Rotation(TempDir):
    def test_copytruncate_restarts_an_appended_log_and_leaves_a_hole_in_an_overwritten_one(self):
        before, after = b"before the rotation\n", b"after it\n"
        cases = {
            # name: how the shell opened the log, what the log holds after truncation and more
            "appended, >>": (os.O_APPEND, after + FINISH),
            "overwritten, >": (os.O_TRUNC, bytes(len(START + before)) + after + FINISH),
        }
        for name, (flag, expected) in cases.items():
            with self.subTest(name):
                log = self.path(name.split(",")[0])
                out = os.open(log, os.O_WRONLY | os.O_CREAT | flag, 0o644)
                r_in, w_in = os.pipe()
                try:
                    run = in_background(stdin=r_in, stdout=out)
                    os.write(w_in, before)
                    wait_until(lambda: contents(log) == START + before)
                    os.truncate(log, 0)  # what copytruncate does once it has copied the log
                    os.write(w_in, after)
                    wait_until(lambda: contents(log).endswith(after))
                finally:
                    os.close(w_in)
                    os.close(r_in)
                    os.close(out)
                self.assertEqual(run.result().status, 0)
                self.assertEqual(contents(log), expected)


def up_for(service):
    """How many whole seconds sv says the service has been up."""
    status = subprocess.run(["sv", "status", service], capture_output=True, text=True).stdout
    found = re.match(r"run: [^:]+: \(pid \d+\) (\d+)s", status)
    return int(found[1]) if found else -1


@needs("runsv", "sv")
class UnderRunsv(TempDir):
    """A service whose first lines are logged; the test moves the log away and restarts the
    logger; then the service writes more, once `go` exists."""

    def start_service(self, root):
        service = os.path.join(root, "service")
        os.makedirs(os.path.join(service, "log"))
        scripts = {
            "run": "#!/bin/sh\necho 'line 1'\necho 'line 2'\n"
                   f"while [ ! -e {root}/go ]; do sleep 0.02; done\n"
                   "echo 'line 3'\nexec sleep 600\n",
            "log/run": f"#!/bin/sh\nexec {LOGRELAY} >>{root}/current\n",
        }
        for name, text in scripts.items():
            with open(os.path.join(service, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(service, name), 0o755)
        runsv = subprocess.Popen(["runsv", service], stdin=subprocess.DEVNULL,
                                 start_new_session=True)

        def stop():
            os.killpg(runsv.pid, signal.SIGKILL)
            runsv.wait()
        self.addCleanup(stop)
        return os.path.join(service, "log")

    def test_a_move_then_sv_hup_or_sv_restart_starts_a_new_log_and_loses_no_line(self):
        first, later = b"line 1\nline 2\n", b"line 3\n"
        cases = {
            # sv command: what the moved log ends with, and whether the logger drains first
            "hup": (START + first, False),
            "restart": (START + first + FINISH, True),
        }
        for command, (old_log, drains) in cases.items():
            with self.subTest(command):
                root = self.path(command)
                log_service = self.start_service(root)
                current, moved = os.path.join(root, "current"), os.path.join(root, "current.1")
                wait_until(lambda: contents(current) == START + first)
                # runsv waits a second before it restarts a logger that ran for less than one.
                wait_until(lambda: up_for(log_service) >= 1, what="the logger's first second")
                os.rename(current, moved)
                asked = time.monotonic()
                sv = subprocess.Popen(["sv", command, log_service], stdout=subprocess.DEVNULL)
                self.addCleanup(sv.wait)
                if drains:
                    # Timed to the banner: a sanitized build's exit work comes after it.
                    wait_until(lambda: contents(moved).endswith(FINISH))
                    drained = time.monotonic() - asked
                    self.assertGreaterEqual(drained, DRAIN_MIN)
                    self.assertLess(drained, DRAIN_MAX)
                    wait_until(lambda: contents(current) is not None)
                else:
                    wait_until(lambda: contents(current) is not None)
                    self.assertLess(time.monotonic() - asked, AT_ONCE)
                open(os.path.join(root, "go"), "w").close()
                wait_until(lambda: contents(current) == START + later)
                self.assertEqual(contents(moved), old_log)


@needs("chpst", "s6-setuidgid", "setuidgid")
@unittest.skipIf(os.geteuid() != 0, "giving a directory to another user needs root")
@unittest.skipIf(EMULATED, "the user's rights do not depend on the target; the emulator's "
                           "wrapper names a build directory the user may not reach")
class AnotherUser(TempDir):
    TOOLS = {
        "chpst": ("chpst", "-u", "nobody"),
        "s6-setuidgid": ("s6-setuidgid", "nobody"),
        "setuidgid": ("setuidgid", "nobody"),
    }

    def setUp(self):
        super().setUp()
        self.nobody = pwd.getpwnam("nobody")
        os.chmod(self.tmp, 0o755)
        # A copy the user can reach wherever the tree lies.
        self.program = self.path("logrelay")
        shutil.copy(LOGRELAY, self.program)
        os.chmod(self.program, 0o755)
        os.mkdir(self.path("root-only"), 0o700)
        os.mkdir(self.path("nobodys"), 0o755)
        os.chown(self.path("nobodys"), self.nobody.pw_uid, self.nobody.pw_gid)

    def ids_of(self, pid):
        """The real, effective, saved and file-system user ids of a process, and its program."""
        with open(f"/proc/{pid}/status") as f:
            uids = next(line.split()[1:] for line in f if line.startswith("Uid:"))
        return {int(u) for u in uids}, os.readlink(f"/proc/{pid}/exe")

    def test_the_shell_that_redirects_opens_the_log_with_its_own_rights(self):
        root_only, users = self.path("root-only", "log"), self.path("nobodys", "log")
        cases = [
            # name, the command line, the log, who owns it (None: it is never opened)
            ("root's shell opens it, then the tool drops rights",
             lambda tool: ("sh", "-c", f"exec {' '.join(tool)} {self.program} >>{root_only}"),
             root_only, 0),
            ("the user's shell opens it",
             lambda tool: (*tool, "sh", "-c", f"exec {self.program} >>{users}"),
             users, self.nobody.pw_uid),
            ("the user's shell cannot reach it",
             lambda tool: (*tool, "sh", "-c", f"exec {self.program} >>{root_only}"),
             root_only, None),
        ]
        for tool_name, tool in self.TOOLS.items():
            for name, command, log, owner in cases:
                with self.subTest(f"{tool_name}: {name}"):
                    for stale in (root_only, users):
                        if os.path.exists(stale):
                            os.remove(stale)
                    p = subprocess.Popen(command(tool), stdin=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                    if owner is None:
                        _, errors = p.communicate(timeout=10)
                        self.assertEqual(p.returncode, 2)
                        self.assertIn(b"Permission denied", errors)
                        self.assertFalse(os.path.exists(log))
                        continue
                    wait_until(lambda: contents(log) == START)
                    self.assertEqual(self.ids_of(p.pid), ({self.nobody.pw_uid}, self.program))
                    _, errors = p.communicate(LINE, timeout=10)
                    self.assertEqual((p.returncode, errors), (0, b""))
                    self.assertEqual(contents(log), START + LINE + FINISH)
                    self.assertEqual(os.stat(log).st_uid, owner)


def dash_has_pipefail():
    """Whether this machine's dash takes pipefail: Debian's does from Debian 13 on."""
    return subprocess.run(["dash", "-c", "set -o pipefail"], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=10).returncode == 0


@needs("bash", "dash")
class ExitStatus(unittest.TestCase):
    def test_the_pipeline_reports_logrelays_status_unless_the_shell_is_asked_otherwise(self):
        pipeline = f"(echo working; exit 3) | {LOGRELAY}"
        logged = START + b"working\n" + FINISH
        # A dash that has pipefail gives the service's status as bash does; one that has not
        # refuses the option and runs nothing.
        dash_pipefail = ((3, logged, b"") if dash_has_pipefail() else
                         (2, b"", b"dash: 0: Illegal option -o pipefail\n"))
        cases = [
            # name, the shell's command line, its exit status, what it logged, its complaint
            ("dash", ("dash", "-c", pipeline), 0, logged, b""),
            ("bash", ("bash", "-c", pipeline), 0, logged, b""),
            ("bash -o pipefail", ("bash", "-o", "pipefail", "-c", pipeline), 3, logged, b""),
            ("bash, PIPESTATUS", ("bash", "-c", pipeline + '; exit "${PIPESTATUS[0]}"'), 3,
             logged, b""),
            ("dash -o pipefail", ("dash", "-o", "pipefail", "-c", pipeline), *dash_pipefail),
            ("dash, the status logged",
             ("dash", "-c", f'{{ (echo working; exit 3); echo "exited with $?"; }} | {LOGRELAY}'),
             0, START + b"working\nexited with 3\n" + FINISH, b""),
        ]
        for name, command, status, output, complaint in cases:
            with self.subTest(name):
                p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=10)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (status, output, complaint))


class InheritedSignals(unittest.TestCase):
    def run_case(self, wrapper, signo, outcome):
        """Signals a relay that has copied one line; checks how it ends."""
        script = [Write(0.1, LINE), Await(0.1, LINE), Signal(0.3, signo)]
        if outcome in ("survives", "held"):
            # The input ends later than a drain would have: only the end of input ends it.
            script.append(Close(1.0 if outcome == "survives" else 3.5))
        r = relay(script, wrapper=wrapper)
        self.assertTrue(all(r.alive_at_steps[:3]), "ended before the signal")
        if outcome == "killed":
            assert_relayed(r, START + LINE, -signo)
            self.assertLess(r.after_last_step, AT_ONCE)
        elif outcome == "drains":
            assert_relayed(r, START + LINE + FINISH)
            self.assertGreaterEqual(r.after_last_step, DRAIN_MIN)
            self.assertLess(r.after_last_step, DRAIN_MAX)
        else:
            assert_relayed(r, START + LINE + FINISH)
            self.assertTrue(all(r.alive_at_steps), "ended before its input did")
            self.assertLess(r.after_last_step, AT_ONCE)

    def test_every_other_signal_keeps_the_action_it_inherited(self):
        cases = [
            # name, what the parent left, the signal, how the relay ends
            ("SIGHUP at its default", parent(), HUP, "killed"),
            ("SIGQUIT at its default", parent(), QUIT, "killed"),
            ("SIGUSR1 at its default", parent(), USR1, "killed"),
            ("SIGHUP ignored, as by nohup", parent(ignore=["SIGHUP"]), HUP, "survives"),
            ("SIGQUIT ignored, as sh leaves it for a job started with &",
             parent(ignore=ignored_in_sh_background_jobs()), QUIT, "survives"),
        ]
        for name, wrapper, signo, outcome in cases:
            with self.subTest(name):
                self.run_case(wrapper, signo, outcome)

    def test_stop_signals_drain_whatever_their_disposition_but_not_while_blocked(self):
        cases = [
            # The handler replaces an inherited SIG_IGN; a blocked signal stays pending, and an
            # end of input is all that ends the relay.
            ("SIGINT ignored, as sh leaves it for a job started with &",
             parent(ignore=ignored_in_sh_background_jobs()), INT, "drains"),
            ("SIGTERM ignored", parent(ignore=["SIGTERM"]), TERM, "drains"),
            ("SIGTERM and SIGINT blocked", parent(block=["SIGTERM", "SIGINT"]), TERM, "held"),
        ]
        for name, wrapper, signo, outcome in cases:
            with self.subTest(name):
                self.run_case(wrapper, signo, outcome)

    @traced_only
    def test_a_hangup_between_a_read_and_its_write_loses_that_chunk(self):
        # The read that took the line is held at its return; the hangup lands there.
        r = relay([Write(0.1, LINE), Signal(0.4, HUP)],
                  wrapper=traced_delay("delay_exit=700000:when=1"))
        assert_relayed(r, START, -HUP)


class OddSetUps(unittest.TestCase):
    @traced_only
    def test_a_second_reader_of_the_input_can_leave_the_relay_blocked_in_read(self):
        # Every read is held at its start, and while the relay is held at the read that select
        # announced, the other reader takes the bytes.
        r_in, w_in = os.pipe()
        self.addCleanup(os.close, r_in)
        self.addCleanup(os.close, w_in)
        stolen = []
        r = relay([Write(0.2, b"taken by the other reader\n", fd=w_in),
                   Until(0.2, held_at_read, "the relay to be held at its read"),
                   Do(0.2, lambda pid: stolen.append(os.read(r_in, 4096))),
                   Signal(1.0, TERM), Write(3.5, LINE, fd=w_in)],
                  stdin=r_in, wrapper=traced_delay("delay_enter=300000"))
        self.assertEqual(stolen, [b"taken by the other reader\n"])
        # The stop request waited for more input: only then did the drain run.
        assert_relayed(r, START + LINE + FINISH)
        self.assertTrue(all(r.alive_at_steps))
        self.assertGreaterEqual(r.after_last_step, DRAIN_MIN)
        self.assertLess(r.after_last_step, DRAIN_MAX)

    def test_input_and_output_on_the_same_file_or_pipe_feed_each_other(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log")
            out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            into = os.open(log, os.O_RDONLY)
            try:
                # logrelay <log >>log copies its own banner back onto the end of the log.
                r = relay([Signal(0.3, signal.SIGKILL)], stdin=into, stdout=out)
            finally:
                os.close(into)
                os.close(out)
            grown = contents(log)
        self.assertEqual(r.status, -signal.SIGKILL)
        self.assertGreater(len(grown), 64 * 1024)
        self.assertTrue(grown == (START * (len(grown) // len(START) + 1))[:len(grown)],
                        "the log is not the start banner over and over")

        r_end, w_end = os.pipe()
        try:
            # The banner goes round the pipe for ever, so the input is never quiet.
            r = relay([Signal(0.2, TERM), Signal(2.9, 0), Signal(3.0, signal.SIGKILL)],
                      stdin=r_end, stdout=w_end)
        finally:
            os.close(r_end)
            os.close(w_end)
        self.assertEqual(r.status, -signal.SIGKILL)
        self.assertTrue(all(r.alive_at_steps), "the stop drain ended it")
        self.assertGreater(r.cpu_seconds, 0.2, "it was not busy")

    def test_a_zero_length_datagram_is_an_end_of_input(self):
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        with a, b:
            b.send(LINE)
            b.send(b"")
            b.send(b"never relayed\n")
            r = relay(stdin=a.fileno())
            a.setblocking(False)
            left = a.recv(4096)
        assert_relayed(r, START + LINE + FINISH)
        self.assertLess(r.after_last_step, AT_ONCE)
        self.assertEqual(left, b"never relayed\n")


if __name__ == "__main__":
    unittest.main()
