"""Slow, strange and hostile peers on either side of the real binary."""

import collections
import fcntl
import os
import pty
import signal
import socket
import threading
import time

import pytest

from lib.paths import TESTS
from lib.relay import (FINISH, START, Await, Close, Write, assert_relayed, assert_same_bytes,
                       from_file, random_bytes, relay)
from lib.timing import AT_ONCE, DRAIN_MAX, DRAIN_MIN

WITH_CONTROLLING_TTY = os.path.join(TESTS, "e2e", "with_controlling_tty")


# A terminal

Terminal = collections.namedtuple("Terminal", "master slave")


@pytest.fixture
def terminal():
    """A terminal: its master end to type into, its slave end for the relay's input."""
    master, slave = pty.openpty()

    def swallow():
        try:
            while os.read(master, 4096):
                pass
        except OSError:
            pass  # the terminal was closed
    # Swallow the echo so that the terminal's output never fills up.
    threading.Thread(target=swallow, daemon=True).start()
    yield Terminal(master, slave)
    os.close(slave)
    os.close(master)


def typed(terminal, script):
    """Runs the relay with the terminal as its input and its controlling terminal."""
    return relay(script, stdin=terminal.slave, session=True, wrapper=(WITH_CONTROLLING_TTY,))


def test_typed_lines_are_relayed_and_ctrl_d_ends_it(terminal):
    r = typed(terminal, [Write(0.1, b"first line\n", terminal.master),
                         Write(0.3, b"second line\n", terminal.master),
                         Write(0.5, b"\x04", terminal.master)])
    assert_relayed(r, START + b"first line\nsecond line\n" + FINISH)
    assert r.after_last_step < AT_ONCE


def test_ctrl_c_starts_the_drain(terminal):
    # The terminal discards input not yet read when it sees ^C: wait for the line first.
    r = typed(terminal, [Write(0.1, b"typed\n", terminal.master), Await(0.2, b"typed\n"),
                         Write(0.4, b"\x03", terminal.master)])
    assert_relayed(r, START + b"typed\n" + FINISH)
    assert DRAIN_MIN <= r.after_last_step < DRAIN_MAX


# A slow reader

@pytest.mark.parametrize("mode", ["blocking", "non-blocking"])
def test_a_reader_that_stalls_on_a_full_pipe_loses_nothing_and_is_waited_for(mode):
    data = random_bytes(1 << 20)
    stall = 1.0  # at the start and again half-way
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
    assert r.status == 0
    assert_same_bytes(bytes(got), START + data + FINISH)
    # A relay that retried a full non-blocking pipe at once would burn a CPU for as long as the
    # reader stalls; waiting for it costs next to nothing.
    assert r.cpu_seconds < stall, f"CPU time over {2 * stall} s of stalls"


# Inputs that are not pipes

STRANGE_DATA = random_bytes(70_000)


@pytest.fixture(params=["regular file", "socket", "directory"])
def strange_input(request):
    """An input that is not a pipe, and what the relay must make of it."""
    if request.param == "regular file":
        with from_file(STRANGE_DATA) as regular:
            yield regular.fileno(), STRANGE_DATA
    elif request.param == "socket":
        ours, theirs = socket.socketpair()
        with ours, theirs:
            sent = threading.Thread(target=lambda: (ours.sendall(STRANGE_DATA),
                                                    ours.shutdown(socket.SHUT_WR)))
            sent.start()
            yield theirs.fileno(), STRANGE_DATA
            sent.join()
    else:
        directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        yield directory, b""
        os.close(directory)


def test_regular_file_socket_and_directory(strange_input):
    stdin, relayed = strange_input
    r = relay(stdin=stdin)
    assert_relayed(r, START + relayed + FINISH)


# A storm of stop signals

def test_bulk_data_under_a_thousand_stop_signals_a_second():
    data = random_bytes(24 << 20, seed=11)
    r = relay(stdin=data, storm=(signal.SIGTERM, signal.SIGINT), timeout=60)
    assert r.status == 0
    assert r.signals_stormed > 100
    assert_same_bytes(r.output, START + data + FINISH)


def test_while_the_storm_lasts_no_wait_times_out_so_only_the_input_can_end_it():
    # Input for 3 s, then 2 s of quiet; with every wait cut short the drain cannot end the
    # relay, and it is still there to see its input close.
    lines = [b"tick %d\n" % i for i in range(8)]
    script = [Write(0.4 * i, line) for i, line in enumerate(lines, 1)] + [Close(5.5)]
    r = relay(script, storm=(signal.SIGTERM, signal.SIGINT))
    assert r.alive_at_steps == [True] * len(script)
    assert_same_bytes(r.output, START + b"".join(lines) + FINISH)
    assert r.after_last_step < AT_ONCE
