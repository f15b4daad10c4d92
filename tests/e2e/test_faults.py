"""Faults injected into the real static binary by strace, and the system calls it makes."""

import re
import tempfile
import unittest

from harness import (FINISH, START, Close, assert_relayed, call, from_file, random_bytes,
                     relay, strace, traced_only)


@traced_only
class InjectedFaults(unittest.TestCase):
    def inject(self, what, fault, **kwargs):
        """Runs logrelay with `fault` injected into the call `what`; fails unless it was.
        Returns the result and the calls that strace injected the fault into."""
        name = call(what)
        with tempfile.NamedTemporaryFile() as trace:
            r = relay(wrapper=strace("-e", f"trace={name}", "-e", f"inject={name}:{fault}",
                                     trace_file=trace.name), **kwargs)
            lines = trace.read().decode(errors="replace").splitlines()
        injected = [line for line in lines if line.endswith(" (INJECTED)")]
        result = re.search(r"error=(\w+)|retval=(\d+)", fault)
        shows = rf"^{name}\(.*\) += (-1 {result[1]} |{result[2]} )"
        self.assertTrue(injected, f"strace injected nothing into {name}")
        for line in injected:
            self.assertRegex(line, shows)
        return r, injected

    def test_the_relay_survives_retryable_faults_and_ends_exactly_at_the_others(self):
        data = random_bytes(300_000)
        everything = START + data + FINISH
        cases = [
            # name, the call, what strace injects, what must come out
            ("EINTR on every other read", "read", "error=EINTR:when=1+2", everything),
            ("EINTR on every other write", "write", "error=EINTR:when=1+2", everything),
            ("EINTR on every other wait", "wait", "error=EINTR:when=1+2", everything),
            ("EAGAIN on every other read", "read", "error=EAGAIN:when=1+2", everything),
            ("EAGAIN on every other write", "write", "error=EAGAIN:when=2+2", everything),
            # The first write is the start banner; then one read, one write per 256-byte chunk.
            ("EIO on the 5th write", "write", "error=EIO:when=5", START + data[:768] + FINISH),
            ("EIO on the 4th read", "read", "error=EIO:when=4", START + data[:768] + FINISH),
            ("EBADF from the 3rd wait", "wait", "error=EBADF:when=3", START + data[:512] + FINISH),
            ("a write that takes nothing", "write", "retval=0:when=3", START + data[:256] + FINISH),
        ]
        for name, what, fault, expected in cases:
            with self.subTest(name), from_file(data) as stdin:
                r, _ = self.inject(what, fault, stdin=stdin.fileno(), timeout=30)
                assert_relayed(r, expected)
                self.assertEqual(r.stderr, b"")

    def test_writes_that_keep_taking_nothing_do_not_spin(self):
        # The input stays open, so only giving up on the write can end the relay. It gives up at
        # the first write that takes nothing: one for the line, one for the finish banner. The
        # count shows a spin, where a time limit would only show a slow machine; the limit is
        # the usual generous one.
        r, injected = self.inject("write", "retval=0:when=2+", script=[], stdin=b"data\n")
        assert_relayed(r, START)
        self.assertEqual(len(injected), 2, "\n".join(injected))


@traced_only
class SystemCalls(unittest.TestCase):
    def trace_of(self, *args, **kwargs):
        with tempfile.NamedTemporaryFile() as trace:
            r = relay(*args, wrapper=strace("-e", "trace=all", trace_file=trace.name), **kwargs)
            self.assertEqual(r.status, 0)
            return r, trace.read().decode(errors="replace").splitlines()

    def test_a_transfer_makes_only_the_calls_it_needs(self):
        data = random_bytes(1000)
        with from_file(data) as stdin:
            r, lines = self.trace_of(stdin=stdin.fileno())
        self.assertEqual(r.output, START + data + FINISH)
        names = [re.match(r"[+\w]+", line).group() for line in lines]
        per_chunk = [call("wait"), "read", "write"]
        self.assertEqual(names, ["execve", call("start"), "rt_sigaction", "rt_sigaction", "write"]
                         + per_chunk * 5 + ["exit", "+++"])  # 4 chunks, the end, the banner
        action = (r", \{sa_handler=0x[0-9a-f]+, sa_mask=\[\], "
                  r"sa_flags=SA_RESTORER\|SA_RESTART, sa_restorer=0x[0-9a-f]+\}, NULL, 8\) = 0$")
        self.assertRegex(lines[2], r"^rt_sigaction\(SIGTERM" + action)
        self.assertRegex(lines[3], r"^rt_sigaction\(SIGINT" + action)
        reads = [line for line in lines if line.startswith("read(")]
        self.assertEqual([re.search(r"= (\d+)$", x).group(1) for x in reads],
                         ["256", "256", "256", "232", "0"])

    def test_an_idle_relay_wakes_once_a_second(self):
        r, lines = self.trace_of([Close(3.5)])
        self.assertEqual(r.output, START + FINISH)
        waits = [line for line in lines if line.startswith(call("wait") + "(")]
        for line in waits:
            self.assertIn(call("wait") + "(1, [0], NULL, NULL, {tv_sec=1, tv_usec=0})", line)
        timeouts = sum("= 0 (Timeout)" in line for line in waits)
        self.assertIn(timeouts, (3, 4), "3.5 quiet seconds")
        self.assertEqual(len(waits), timeouts + 1, "one more wait saw the end of the input")
