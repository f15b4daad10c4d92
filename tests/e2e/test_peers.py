"""Slow, strange and hostile peers on either side of the real binary."""

import fcntl
import os
import pty
import signal
import socket
import sys
import threading
import time
import unittest

from harness import (AT_ONCE, DRAIN_MAX, DRAIN_MIN, FINISH, START, Await, Close, Write,
                     assert_relayed, assert_same_bytes, from_file, random_bytes, relay)

# Makes the terminal on descriptor 0 the controlling terminal of this new session, then runs the
# program, so that the terminal's Ctrl-C reaches it as it would a foreground program.
WITH_CONTROLLING_TTY = (sys.executable, "-c",
                        "import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
                        "os.execv(sys.argv[1], sys.argv[1:])")


class Terminal(unittest.TestCase):
    def setUp(self):
        self.master, self.slave = pty.openpty()
        # Swallow the echo so that the terminal's output never fills up.
        self.echo = threading.Thread(target=self.swallow, daemon=True)
        self.echo.start()

    def swallow(self):
        try:
            while os.read(self.master, 4096):
                pass
        except OSError:
            pass  # the terminal was closed

    def tearDown(self):
        os.close(self.slave)
        os.close(self.master)

    def typed(self, script):
        return relay(script, stdin=self.slave, session=True, wrapper=WITH_CONTROLLING_TTY)

    def test_typed_lines_are_relayed_and_ctrl_d_ends_it(self):
        r = self.typed([Write(0.1, b"first line\n", self.master),
                        Write(0.3, b"second line\n", self.master),
                        Write(0.5, b"\x04", self.master)])
        assert_relayed(r, START + b"first line\nsecond line\n" + FINISH)
        self.assertLess(r.after_last_step, AT_ONCE)

    def test_ctrl_c_starts_the_drain(self):
        # The terminal discards input not yet read when it sees ^C: wait for the line first.
        r = self.typed([Write(0.1, b"typed\n", self.master), Await(0.2, b"typed\n"),
                        Write(0.4, b"\x03", self.master)])
        assert_relayed(r, START + b"typed\n" + FINISH)
        self.assertGreaterEqual(r.after_last_step, DRAIN_MIN)
        self.assertLess(r.after_last_step, DRAIN_MAX)


class SlowReader(unittest.TestCase):
    def test_a_reader_that_stalls_on_a_full_pipe_loses_nothing_and_is_waited_for(self):
        data = random_bytes(1 << 20)
        stall = 1.0  # at the start and again half-way
        for mode in ("blocking", "non-blocking"):
            with self.subTest(mode):
                r_end, w_end = os.pipe()
                fcntl.fcntl(w_end, fcntl.F_SETPIPE_SZ, 4096)
                os.set_blocking(w_end, mode == "blocking")
                got = bytearray()

                def stalling_reader():
                    time.sleep(stall)
                    stalled_halfway = False
                    while chunk := os.read(r_end, 65536):
                        got.extend(chunk)
                        if not stalled_halfway and len(got) >= len(data) // 2:
                            stalled_halfway = True
                            time.sleep(stall)

                reader = threading.Thread(target=stalling_reader)
                reader.start()
                r = relay(stdin=data, stdout=w_end)
                os.close(w_end)
                reader.join()
                os.close(r_end)
                self.assertEqual(r.status, 0)
                assert_same_bytes(bytes(got), START + data + FINISH)
                # A relay that retried a full non-blocking pipe at once would burn a CPU for
                # as long as the reader stalls; waiting for it costs next to nothing.
                self.assertLess(r.cpu_seconds, stall, f"CPU time over {2 * stall} s of stalls")


class StrangeInputs(unittest.TestCase):
    def test_regular_file_socket_and_directory(self):
        data = random_bytes(70_000)
        with from_file(data) as regular:
            r = relay(stdin=regular.fileno())
            assert_relayed(r, START + data + FINISH)

        ours, theirs = socket.socketpair()
        with ours, theirs:
            sent = threading.Thread(target=lambda: (ours.sendall(data), ours.shutdown(socket.SHUT_WR)))
            sent.start()
            r = relay(stdin=theirs.fileno())
            sent.join()
            assert_relayed(r, START + data + FINISH)

        directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        r = relay(stdin=directory)
        os.close(directory)
        assert_relayed(r, START + FINISH)


class SignalStorm(unittest.TestCase):
    def test_bulk_data_under_a_thousand_stop_signals_a_second(self):
        data = random_bytes(24 << 20, seed=11)
        r = relay(stdin=data, storm=(signal.SIGTERM, signal.SIGINT), timeout=60)
        self.assertEqual(r.status, 0)
        self.assertGreater(r.signals_stormed, 100)
        assert_same_bytes(r.output, START + data + FINISH)

    def test_while_the_storm_lasts_no_wait_times_out_so_only_the_input_can_end_it(self):
        # Input for 3 s, then 2 s of quiet; with every wait cut short the drain cannot end the
        # relay, and it is still there to see its input close.
        lines = [b"tick %d\n" % i for i in range(8)]
        script = [Write(0.4 * i, line) for i, line in enumerate(lines, 1)] + [Close(5.5)]
        r = relay(script, storm=(signal.SIGTERM, signal.SIGINT))
        self.assertEqual(r.alive_at_steps, [True] * len(script))
        assert_same_bytes(r.output, START + b"".join(lines) + FINISH)
        self.assertLess(r.after_last_step, AT_ONCE)
