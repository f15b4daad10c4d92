"""logrelay end to end: the bytes it relays, the drain after a stop signal, and how it ends at
the end of its input or when its output fails."""

import os
import signal
import socket
import subprocess
import time

import pytest

from lib.processes import CLOSED
from lib.relay import (FINISH, LOGRELAY, START, Call, Signal, Write, assert_relayed,
                       assert_same_bytes, random_bytes, relay)
from lib.strace import seen_in, stop_as_a_wait_times_out, stops_traced
from lib.timing import AT_ONCE, DRAIN_MAX, DRAIN_MIN, wait_until

TERM, INT = signal.SIGTERM, signal.SIGINT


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


# The output

PASSED_THROUGH = {
    "nothing": b"",
    "one line": b"service started\n",
    "no final newline": b"half a line",
    "every byte value": bytes(range(256)) * 4,
    "binary bulk": random_bytes(300_000),
}


@pytest.mark.parametrize("data", PASSED_THROUGH.values(), ids=list(PASSED_THROUGH))
def test_bytes_pass_unchanged_between_the_banners(data):
    r = relay(stdin=data)
    assert_relayed(r, START + data + FINISH)
    assert r.stderr == b""


def test_chunks_of_at_most_256_bytes_and_one_write_per_banner():
    # A packet socket as the output keeps the boundary of every write.
    data = random_bytes(600)
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with a, b:
        r = relay(stdin=data, stdout=b.fileno())
        b.close()
        got = packets(a)
    assert r.status == 0
    assert [len(p) for p in got] == [len(START), 256, 256, 88, len(FINISH)]
    assert_same_bytes(b"".join(got), START + data + FINISH)


IGNORED = {
    "arguments": dict(argv=["--help", "-v", "/etc/passwd"]),
    "environment": dict(env={"PATH": "/nonexistent", "LANG": "C", "LOGRELAY": "off"}),
    "empty environment": dict(env={}),
}


@pytest.mark.parametrize("extra", IGNORED.values(), ids=list(IGNORED))
def test_arguments_and_environment_change_nothing(extra):
    data = b"same either way\n"
    baseline = relay(stdin=data)
    r = relay(stdin=data, **extra)
    assert_relayed(r, baseline.output, baseline.status)


# The drain

# name: the script, the bytes it relays, and the seconds from its last step to the finish banner
DRAINS = {
    "sigterm on quiet input ends it two seconds later":
        ([Signal(0.3, TERM)], b"", (DRAIN_MIN, DRAIN_MAX)),
    "sigint on quiet input ends it two seconds later":
        ([Signal(0.3, INT)], b"", (DRAIN_MIN, DRAIN_MAX)),
    # More than two quiet seconds pass first: the drain still takes its two full seconds.
    "quiet time before the stop request does not count":
        ([Signal(2.6, TERM)], b"", (DRAIN_MIN, DRAIN_MAX)),
    # One idle second passes after the signal, then input arrives: two more are needed.
    "input after the stop request starts the count again":
        ([Signal(0.2, TERM), Write(1.7, b"last words\n")], b"last words\n",
         (DRAIN_MIN, DRAIN_MAX)),
    "input every half second keeps it copying":
        ([Signal(0.2, TERM)] + [Write(0.5 + 0.5 * i, b"line %d\n" % i) for i in range(9)],
         b"".join(b"line %d\n" % i for i in range(9)), (DRAIN_MIN, DRAIN_MAX)),
    # A gap shorter than two idle waits never ends it, though it is longer than one.
    "input every one and a half seconds keeps it copying":
        ([Signal(0.2, TERM)] + [Write(0.2 + 1.5 * i, b"line %d\n" % i) for i in range(1, 5)],
         b"".join(b"line %d\n" % i for i in range(1, 5)), (DRAIN_MIN, DRAIN_MAX)),
    "repeated stop signals never count as idle time":
        ([Signal(0.25 * i, (TERM, INT)[i % 2]) for i in range(1, 17)], b"",
         (DRAIN_MIN, DRAIN_MAX)),
    # One idle second passes after the first signal; the second only restarts the wait in
    # progress, so one more full second ends the relay, where a count started again takes two.
    "a later stop signal keeps the idle waits already counted":
        ([Signal(0.2, TERM), Signal(1.5, INT)], b"", (0.9, 1.8)),
}


@pytest.mark.parametrize("script, relayed, bounds", DRAINS.values(), ids=list(DRAINS))
def test_the_drain_after_a_stop(script, relayed, bounds):
    least, most = bounds
    r = relay(script)
    assert_relayed(r, START + relayed + FINISH)
    assert all(r.alive_at_steps), "ended before its script was over"
    assert least <= r.after_last_step < most


# A stop that lands as a wait times out, before the program can look at anything: that wait
# ended before the stop and must not count. strace makes the schedule on demand: the nth wait
# ends at once as a timeout and the signal comes with it. The drain is timed from the signal's
# arrival, as strace saw it, to the exit; with a line written 1.4 s after the stop, from the line.
LATE_LINE = b"last words, 1.4 s after the stop\n"


@stops_traced
@pytest.mark.parametrize("late", [False, True], ids=["quiet", "a line 1.4 s after"])
@pytest.mark.parametrize("nth", [1, 3], ids=["first wait", "third wait"])
@pytest.mark.parametrize("signo", [TERM, INT], ids=["sigterm", "sigint"])
def test_a_stop_as_a_wait_times_out_is_followed_by_two_whole_quiet_seconds(
        tmp_path, signo, nth, late):
    trace = str(tmp_path / "trace")
    written = []

    def write_late(pid):
        wait_until(lambda: seen_in(trace, signo)[0] is not None, what="the stop's arrival")
        time.sleep(max(0.0, seen_in(trace, signo)[0] + 1.4 - time.time()))
        os.write(feed, LATE_LINE)
        written.append(time.time())

    stdin, feed = os.pipe()  # held open and quiet but for the late line
    try:
        r = relay([Call(0, write_late)] if late else [], stdin=stdin,
                  wrapper=stop_as_a_wait_times_out(signo, nth, trace))
    finally:
        os.close(stdin)
        os.close(feed)
    arrived, exited = seen_in(trace, signo)
    assert arrived is not None, "strace delivered no stop"
    assert_relayed(r, START + (LATE_LINE if late else b"") + FINISH)
    assert DRAIN_MIN <= exited - (written[0] if late else arrived) < DRAIN_MAX


# The ends

@pytest.fixture(params=["input not open", "/dev/null"])
def no_input(request):
    """An input that has nothing to give: not open, or at its end from the start."""
    if request.param == "input not open":
        yield CLOSED
    else:
        with open("/dev/null", "rb") as null:
            yield null.fileno()


def test_end_of_input_or_no_input_ends_at_once(no_input):
    r = relay(stdin=no_input)
    assert_relayed(r, START + FINISH)
    assert r.after_last_step < AT_ONCE


@pytest.fixture(params=["output not open", "/dev/full", "reader gone, SIGPIPE ignored"])
def unwritable_output(request):
    """An output where every write fails, the start banner's first."""
    if request.param == "output not open":
        yield CLOSED
    elif request.param == "/dev/full":
        with open("/dev/full", "wb") as full:
            yield full.fileno()
    else:
        r_end, w_end = os.pipe()
        os.close(r_end)
        yield w_end
        os.close(w_end)


def test_a_failed_start_banner_passes_silently_and_the_relay_goes_on(unwritable_output):
    # Only a relay that outlived its failed banner is there to drain.
    r = relay([Signal(0.2, TERM)], stdout=unwritable_output, sigpipe=signal.SIG_IGN)
    assert (r.status, r.stderr) == (0, b"")
    assert r.alive_at_steps == [True], "ended after its start banner"
    assert DRAIN_MIN <= r.after_last_step < DRAIN_MAX


def test_failed_writes_end_it_silently_with_status_0(unwritable_output):
    # The input stays open: only the failed write can end the relay.
    r = relay([Write(0.1, b"lost\n")], stdout=unwritable_output, sigpipe=signal.SIG_IGN)
    assert (r.status, r.stderr) == (0, b"")
    assert r.alive_at_steps == [True], "ended before the input came"
    assert r.after_last_step < AT_ONCE


def test_reader_gone_with_sigpipe_at_its_default_kills_it():
    r_end, w_end = os.pipe()
    os.close(r_end)
    r = relay(stdout=w_end)
    os.close(w_end)
    assert r.status == -signal.SIGPIPE


@pytest.mark.parametrize("shell", ["sh", "bash"])
def test_reader_gone_in_a_shell_pipeline_shows_as_status_141(shell):
    # The reader is gone by the time the line comes; the shell reports the death by SIGPIPE.
    pipeline = '(sleep .3; echo x) | { "$0"; echo $? >&2; } | true'
    done = subprocess.run([shell, "-c", pipeline, LOGRELAY], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=10)
    assert (done.stderr, done.returncode) == (b"141\n", 0)
