"""The real static logrelay, end to end: output bytes, exit status and timing."""

import fcntl
import os
import random
import re
import signal
import socket
import tempfile
import threading
import time
import unittest

from harness import CLOSED, FINISH, LOGRELAY, PIPE, START, Signal, Write, relay

# Two idle waits of one second each; the upper bound leaves room for a loaded machine.
DRAIN_MIN, DRAIN_MAX = 1.9, 5.0
AT_ONCE = 1.5

TERM, INT, PIPE_SIG = signal.SIGTERM, signal.SIGINT, signal.SIGPIPE


def random_bytes(size, seed=7):
    return random.Random(seed).randbytes(size)


def packets(sock):
    """Every packet waiting on a SOCK_SEQPACKET socket: one per write of the peer."""
    got = []
    sock.setblocking(False)
    try:
        while packet := sock.recv(65536):
            got.append(packet)
    except BlockingIOError:
        pass
    return got


class OutputContract(unittest.TestCase):
    def test_bytes_pass_unchanged_between_the_banners(self):
        cases = {
            "nothing": b"",
            "one line": b"service started\n",
            "no final newline": b"half a line",
            "every byte value": bytes(range(256)) * 4,
            "binary bulk": random_bytes(300_000),
        }
        for name, data in cases.items():
            with self.subTest(name):
                r = relay(stdin=data)
                self.assertEqual(r.output, START + data + FINISH)
                self.assertEqual(r.status, 0)
                self.assertEqual(r.stderr, b"")

    def test_chunks_of_at_most_256_bytes_and_one_write_per_banner(self):
        data = random_bytes(600)
        with tempfile.NamedTemporaryFile() as trace:
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            with a, b:
                r = relay(stdin=data, stdout=b.fileno(),
                          wrapper=("/usr/bin/strace", "-o", trace.name, "-e", "trace=read"))
                b.close()
                got = packets(a)
            reads = re.findall(rb"^read\(0, .*\) += (\d+)$", trace.read(), re.M)
        self.assertEqual(r.status, 0)
        self.assertEqual([len(p) for p in got], [len(START), 256, 256, 88, len(FINISH)])
        self.assertEqual(b"".join(got), START + data + FINISH)
        self.assertEqual(reads, [b"256", b"256", b"88", b"0"])

    def test_arguments_and_environment_change_nothing(self):
        data = b"same either way\n"
        baseline = relay(stdin=data)
        cases = {
            "arguments": dict(argv=["--help", "-v", "/etc/passwd"]),
            "environment": dict(env={"PATH": "/nonexistent", "LANG": "C", "LOGRELAY": "off"}),
            "empty environment": dict(env={}),
        }
        for name, extra in cases.items():
            with self.subTest(name):
                r = relay(stdin=data, **extra)
                self.assertEqual((r.output, r.status), (baseline.output, baseline.status))


class StopDrain(unittest.TestCase):
    def assert_drained(self, r, expected_bytes=b""):
        self.assertEqual(r.output, START + expected_bytes + FINISH)
        self.assertEqual(r.status, 0)
        self.assertTrue(all(r.alive_at_steps), "ended before its script was over")
        self.assertGreaterEqual(r.after_last_step, DRAIN_MIN)
        self.assertLess(r.after_last_step, DRAIN_MAX)

    def test_stop_signal_on_quiet_input_ends_two_seconds_later(self):
        for signo in (TERM, INT):
            with self.subTest(signal.Signals(signo).name):
                self.assert_drained(relay([Signal(0.3, signo)]))

    def test_input_after_the_stop_request_starts_the_count_again(self):
        # One idle second passes after the signal, then input arrives: two more are needed.
        r = relay([Signal(0.2, TERM), Write(1.7, b"last words\n")])
        self.assert_drained(r, b"last words\n")

    def test_input_at_least_once_a_second_keeps_it_copying(self):
        lines = [b"line %d\n" % i for i in range(9)]
        script = [Signal(0.2, TERM)] + [Write(0.5 + 0.5 * i, line) for i, line in enumerate(lines)]
        self.assert_drained(relay(script), b"".join(lines))

    def test_repeated_stop_signals_never_count_as_idle_time(self):
        script = [Signal(0.25 * i, (TERM, INT)[i % 2]) for i in range(1, 17)]
        self.assert_drained(relay(script))


class EndsAndFailures(unittest.TestCase):
    def test_end_of_input_or_no_input_ends_at_once(self):
        with open("/dev/null", "rb") as null:
            for name, stdin in {"input not open": CLOSED, "/dev/null": null.fileno()}.items():
                with self.subTest(name):
                    r = relay(stdin=stdin)
                    self.assertEqual(r.output, START + FINISH)
                    self.assertEqual(r.status, 0)
                    self.assertLess(r.after_last_step, AT_ONCE)

    def test_failed_writes_end_it_silently_with_status_0(self):
        with open("/dev/full", "wb") as full:
            r_end, w_end = os.pipe()
            os.close(r_end)
            cases = {"output not open": CLOSED, "/dev/full": full.fileno(),
                     "reader gone, SIGPIPE ignored": w_end}
            for name, stdout in cases.items():
                with self.subTest(name):
                    # The input stays open: only the failed write can end the relay.
                    r = relay([Write(0.1, b"lost\n")], stdout=stdout, sigpipe=signal.SIG_IGN)
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.stderr, b"")
                    self.assertLess(r.after_last_step, AT_ONCE)
            os.close(w_end)

    def test_output_not_open_still_stops_by_the_drain(self):
        r = relay([Signal(0.2, TERM)], stdout=CLOSED)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertGreaterEqual(r.after_last_step, DRAIN_MIN)
        self.assertLess(r.after_last_step, DRAIN_MAX)

    def test_reader_gone_with_sigpipe_at_its_default_kills_it(self):
        r_end, w_end = os.pipe()
        os.close(r_end)
        r = relay(stdout=w_end)
        os.close(w_end)
        self.assertEqual(r.status, -PIPE_SIG)


class StraceInjected(unittest.TestCase):
    """Kernel answers that are hard to provoke, injected into the real binary by strace."""

    def traced(self, inject, *args, **kwargs):
        return relay(*args, wrapper=("/usr/bin/strace", "-o", "/dev/null", "-e", "inject=" + inject),
                     **kwargs)

    def test_a_write_that_takes_nothing_ends_the_relay_instead_of_spinning(self):
        r = self.traced("write:retval=0:when=2+", [Write(0.1, b"data\n")], timeout=5)
        self.assertEqual(r.output, START)
        self.assertEqual(r.status, 0)

    def test_would_block_on_read_or_write_loses_nothing(self):
        data = random_bytes(5000)
        for name, inject in {"read": "read:error=EAGAIN:when=1+2",
                             "write": "write:error=EAGAIN:when=2+2"}.items():
            with self.subTest(name):
                r = self.traced(inject, stdin=data)
                self.assertEqual(r.output, START + data + FINISH)
                self.assertEqual(r.status, 0)

    def test_non_blocking_output_behind_a_slow_reader_loses_nothing(self):
        data = random_bytes(200_000)
        r_end, w_end = os.pipe()
        fcntl.fcntl(w_end, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(w_end, False)
        got = bytearray()

        def slow_reader():
            while chunk := os.read(r_end, 1024):
                got.extend(chunk)
                time.sleep(0.005)

        reader = threading.Thread(target=slow_reader)
        reader.start()
        with tempfile.NamedTemporaryFile() as trace:
            r = relay(stdin=data, stdout=w_end,
                      wrapper=("/usr/bin/strace", "-o", trace.name, "-e", "trace=write"))
            os.close(w_end)
            reader.join()
            os.close(r_end)
            self.assertTrue(b"EAGAIN" in trace.read(), "the reader never fell behind")
        self.assertEqual(r.status, 0)
        self.assertEqual(bytes(got), START + data + FINISH)


if __name__ == "__main__":
    unittest.main()
