"""logrelay end to end: output bytes, exit status and timing."""

import os
import signal
import socket
import subprocess
import unittest

from harness import (AT_ONCE, CLOSED, DRAIN_MAX, DRAIN_MIN, FINISH, LOGRELAY, START, Signal,
                     Write, assert_relayed, assert_same_bytes, one_test_per_case, random_bytes,
                     relay)

TERM, INT, PIPE_SIG = signal.SIGTERM, signal.SIGINT, signal.SIGPIPE
DRAIN = (DRAIN_MIN, DRAIN_MAX)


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


# name: the script, the bytes it relays, and the seconds from its last step to the finish banner
DRAINS = {
    "sigterm_on_quiet_input_ends_it_two_seconds_later": ([Signal(0.3, TERM)], b"", DRAIN),
    "sigint_on_quiet_input_ends_it_two_seconds_later": ([Signal(0.3, INT)], b"", DRAIN),
    # More than two quiet seconds pass first: the drain still takes its two full seconds.
    "quiet_time_before_the_stop_request_does_not_count": ([Signal(2.6, TERM)], b"", DRAIN),
    # One idle second passes after the signal, then input arrives: two more are needed.
    "input_after_the_stop_request_starts_the_count_again":
        ([Signal(0.2, TERM), Write(1.7, b"last words\n")], b"last words\n", DRAIN),
    "input_every_half_second_keeps_it_copying":
        ([Signal(0.2, TERM)] + [Write(0.5 + 0.5 * i, b"line %d\n" % i) for i in range(9)],
         b"".join(b"line %d\n" % i for i in range(9)), DRAIN),
    # A gap shorter than two idle waits never ends it, though it is longer than one.
    "input_every_one_and_a_half_seconds_keeps_it_copying":
        ([Signal(0.2, TERM)] + [Write(0.2 + 1.5 * i, b"line %d\n" % i) for i in range(1, 5)],
         b"".join(b"line %d\n" % i for i in range(1, 5)), DRAIN),
    "repeated_stop_signals_never_count_as_idle_time":
        ([Signal(0.25 * i, (TERM, INT)[i % 2]) for i in range(1, 17)], b"", DRAIN),
    # One idle second passes after the first signal; the second only restarts the wait in
    # progress, so one more full second ends the relay, where a count started again takes two.
    "a_later_stop_signal_keeps_the_idle_waits_already_counted":
        ([Signal(0.2, TERM), Signal(1.5, INT)], b"", (0.9, 1.8)),
}


@one_test_per_case(DRAINS)
class StopDrain(unittest.TestCase):
    def check(self, case):
        script, relayed, (least, most) = case
        r = relay(script)
        assert_relayed(r, START + relayed + FINISH)
        self.assertTrue(all(r.alive_at_steps), "ended before its script was over")
        self.assertGreaterEqual(r.after_last_step, least)
        self.assertLess(r.after_last_step, most)


class EndsAndFailures(unittest.TestCase):
    def test_end_of_input_or_no_input_ends_at_once(self):
        with open("/dev/null", "rb") as null:
            for name, stdin in {"input not open": CLOSED, "/dev/null": null.fileno()}.items():
                with self.subTest(name):
                    r = relay(stdin=stdin)
                    assert_relayed(r, START + FINISH)
                    self.assertLess(r.after_last_step, AT_ONCE)

    def unwritable_outputs(self):
        """Outputs where every write fails, the start banner's first: name, descriptor."""
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        r_end, w_end = os.pipe()
        os.close(r_end)
        self.addCleanup(os.close, w_end)
        return {"output not open": CLOSED, "/dev/full": full.fileno(),
                "reader gone, SIGPIPE ignored": w_end}

    def test_a_failed_start_banner_passes_silently_and_the_relay_goes_on(self):
        for name, stdout in self.unwritable_outputs().items():
            with self.subTest(name):
                # Only a relay that outlived its failed banner is there to drain.
                r = relay([Signal(0.2, TERM)], stdout=stdout, sigpipe=signal.SIG_IGN)
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(r.alive_at_steps, [True], "ended after its start banner")
                self.assertGreaterEqual(r.after_last_step, DRAIN_MIN)
                self.assertLess(r.after_last_step, DRAIN_MAX)

    def test_failed_writes_end_it_silently_with_status_0(self):
        for name, stdout in self.unwritable_outputs().items():
            with self.subTest(name):
                # The input stays open: only the failed write can end the relay.
                r = relay([Write(0.1, b"lost\n")], stdout=stdout, sigpipe=signal.SIG_IGN)
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(r.alive_at_steps, [True], "ended before the input came")
                self.assertLess(r.after_last_step, AT_ONCE)

    def test_reader_gone_with_sigpipe_at_its_default_kills_it(self):
        r_end, w_end = os.pipe()
        os.close(r_end)
        r = relay(stdout=w_end)
        os.close(w_end)
        self.assertEqual(r.status, -PIPE_SIG)

    def test_reader_gone_in_a_shell_pipeline_shows_as_status_141(self):
        # The reader is gone by the time the line comes; the shell reports the death by SIGPIPE.
        pipeline = '(sleep .3; echo x) | { "$0"; echo $? >&2; } | true'
        for shell in ("sh", "bash"):
            with self.subTest(shell):
                done = subprocess.run([shell, "-c", pipeline, LOGRELAY], capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=10)
                self.assertEqual((done.stderr, done.returncode), (b"141\n", 0))


if __name__ == "__main__":
    unittest.main()
