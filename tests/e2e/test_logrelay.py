"""logrelay end to end: output bytes, exit status and timing."""

import os
import signal
import socket
import unittest

from harness import (AT_ONCE, CLOSED, DRAIN_MAX, DRAIN_MIN, FINISH, START, Signal, Write,
                     assert_relayed, assert_same_bytes, random_bytes, relay)

TERM, INT, PIPE_SIG = signal.SIGTERM, signal.SIGINT, signal.SIGPIPE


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
                assert_relayed(r, START + data + FINISH)
                self.assertEqual(r.stderr, b"")

    def test_chunks_of_at_most_256_bytes_and_one_write_per_banner(self):
        # A packet socket as the output keeps the boundary of every write.
        data = random_bytes(600)
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with a, b:
            r = relay(stdin=data, stdout=b.fileno())
            b.close()
            got = packets(a)
        self.assertEqual(r.status, 0)
        self.assertEqual([len(p) for p in got], [len(START), 256, 256, 88, len(FINISH)])
        assert_same_bytes(b"".join(got), START + data + FINISH)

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
                assert_relayed(r, baseline.output, baseline.status)


class StopDrain(unittest.TestCase):
    def assert_drained(self, r, expected_bytes=b""):
        assert_relayed(r, START + expected_bytes + FINISH)
        self.assertTrue(all(r.alive_at_steps), "ended before its script was over")
        self.assertGreaterEqual(r.after_last_step, DRAIN_MIN)
        self.assertLess(r.after_last_step, DRAIN_MAX)

    def test_stop_signal_on_quiet_input_ends_two_seconds_later(self):
        for signo in (TERM, INT):
            with self.subTest(signal.Signals(signo).name):
                self.assert_drained(relay([Signal(0.3, signo)]))

    def test_quiet_time_before_the_stop_request_does_not_count(self):
        # More than two quiet seconds pass first: the drain still takes its two full seconds.
        self.assert_drained(relay([Signal(2.6, TERM)]))

    def test_input_after_the_stop_request_starts_the_count_again(self):
        # One idle second passes after the signal, then input arrives: two more are needed.
        r = relay([Signal(0.2, TERM), Write(1.7, b"last words\n")])
        self.assert_drained(r, b"last words\n")

    def test_input_at_least_once_a_second_keeps_it_copying(self):
        lines = [b"line %d\n" % i for i in range(9)]
        script = [Signal(0.2, TERM)] + [Write(0.5 + 0.5 * i, line) for i, line in enumerate(lines)]
        self.assert_drained(relay(script), b"".join(lines))

    def test_a_later_stop_signal_keeps_the_idle_waits_already_counted(self):
        # One idle second passes after the first signal; the second only restarts the wait in
        # progress, so one more full second ends the relay.
        r = relay([Signal(0.2, TERM), Signal(1.5, INT)])
        assert_relayed(r, START + FINISH)
        self.assertGreaterEqual(r.after_last_step, 0.9)
        self.assertLess(r.after_last_step, 1.8)

    def test_repeated_stop_signals_never_count_as_idle_time(self):
        script = [Signal(0.25 * i, (TERM, INT)[i % 2]) for i in range(1, 17)]
        self.assert_drained(relay(script))


class EndsAndFailures(unittest.TestCase):
    def test_end_of_input_or_no_input_ends_at_once(self):
        with open("/dev/null", "rb") as null:
            for name, stdin in {"input not open": CLOSED, "/dev/null": null.fileno()}.items():
                with self.subTest(name):
                    r = relay(stdin=stdin)
                    assert_relayed(r, START + FINISH)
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


if __name__ == "__main__":
    unittest.main()
