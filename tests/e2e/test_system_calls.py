"""The system calls of the real static binary, seen by strace: the faults it injects into them,
and the calls the program makes when nothing goes wrong."""

import re

import pytest

from lib.relay import FINISH, START, Close, assert_relayed, from_file, random_bytes, relay
from lib.strace import call, strace, traced_only


def inject(tmp_path, what, fault, **kwargs):
    """Runs logrelay with `fault` injected into the call `what`; fails unless it was.
    Returns the result and the calls that strace injected the fault into."""
    name = call(what)
    trace = tmp_path / "trace"
    r = relay(wrapper=strace("-e", f"trace={name}", "-e", f"inject={name}:{fault}",
                             trace_file=str(trace)), **kwargs)
    lines = trace.read_bytes().decode(errors="replace").splitlines()
    injected = [line for line in lines if line.endswith(" (INJECTED)")]
    result = re.search(r"error=(\w+)|retval=(\d+)", fault)
    shows = rf"^{name}\(.*\) += (-1 {result[1]} |{result[2]} )"
    assert injected, f"strace injected nothing into {name}"
    for line in injected:
        assert re.search(shows, line), line
    return r, injected


DATA = random_bytes(300_000)
EVERYTHING = START + DATA + FINISH
FAULTS = [
    # name, the call, what strace injects, what must come out
    ("EINTR on every other read", "read", "error=EINTR:when=1+2", EVERYTHING),
    ("EINTR on every other write", "write", "error=EINTR:when=1+2", EVERYTHING),
    ("EINTR on every other wait", "wait", "error=EINTR:when=1+2", EVERYTHING),
    ("EAGAIN on every other read", "read", "error=EAGAIN:when=1+2", EVERYTHING),
    ("EAGAIN on every other write", "write", "error=EAGAIN:when=2+2", EVERYTHING),
    # The first write is the start banner; then one read, one write per 256-byte chunk.
    ("EIO on the 5th write", "write", "error=EIO:when=5", START + DATA[:768] + FINISH),
    ("EIO on the 4th read", "read", "error=EIO:when=4", START + DATA[:768] + FINISH),
    ("EBADF from the 3rd wait", "wait", "error=EBADF:when=3", START + DATA[:512] + FINISH),
    ("a write that takes nothing", "write", "retval=0:when=3", START + DATA[:256] + FINISH),
]


@traced_only
@pytest.mark.parametrize("what, fault, expected", [row[1:] for row in FAULTS],
                         ids=[row[0] for row in FAULTS])
def test_the_relay_survives_retryable_faults_and_ends_exactly_at_the_others(
        tmp_path, what, fault, expected):
    with from_file(DATA) as stdin:
        r, _ = inject(tmp_path, what, fault, stdin=stdin.fileno(), timeout=30)
    assert_relayed(r, expected)
    assert r.stderr == b""


@traced_only
def test_writes_that_keep_taking_nothing_do_not_spin(tmp_path):
    # The input stays open, so only giving up on the write can end the relay. It gives up at
    # the first write that takes nothing: one for the line, one for the finish banner. The
    # count shows a spin, where a time limit would only show a slow machine; the limit is
    # the usual generous one.
    r, injected = inject(tmp_path, "write", "retval=0:when=2+", script=[], stdin=b"data\n")
    assert_relayed(r, START)
    assert len(injected) == 2, "\n".join(injected)


def trace_of(tmp_path, script=(), **kwargs):
    """Runs logrelay under strace, tracing every call; returns the result and the trace."""
    trace = tmp_path / "trace"
    r = relay(script, wrapper=strace("-e", "trace=all", trace_file=str(trace)), **kwargs)
    assert r.status == 0
    return r, trace.read_bytes().decode(errors="replace").splitlines()


@traced_only
def test_a_transfer_makes_only_the_calls_it_needs(tmp_path):
    data = random_bytes(1000)
    with from_file(data) as stdin:
        r, lines = trace_of(tmp_path, stdin=stdin.fileno())
    assert r.output == START + data + FINISH
    names = [re.match(r"[+\w]+", line).group() for line in lines]
    per_chunk = [call("wait"), "read", "write"]
    assert names == (["execve", call("start"), "rt_sigaction", "rt_sigaction", "write"]
                     + per_chunk * 5 + ["exit", "+++"])  # 4 chunks, the end, the banner
    action = (r", \{sa_handler=0x[0-9a-f]+, sa_mask=\[\], "
              r"sa_flags=SA_RESTORER\|SA_RESTART, sa_restorer=0x[0-9a-f]+\}, NULL, 8\) = 0$")
    assert re.search(r"^rt_sigaction\(SIGTERM" + action, lines[2]), lines[2]
    assert re.search(r"^rt_sigaction\(SIGINT" + action, lines[3]), lines[3]
    reads = [line for line in lines if line.startswith("read(")]
    assert [re.search(r"= (\d+)$", x).group(1) for x in reads] == ["256", "256", "256", "232", "0"]


@traced_only
def test_an_idle_relay_wakes_once_a_second(tmp_path):
    r, lines = trace_of(tmp_path, [Close(3.5)])
    assert r.output == START + FINISH
    waits = [line for line in lines if line.startswith(call("wait") + "(")]
    for line in waits:
        assert call("wait") + "(1, [0], NULL, NULL, {tv_sec=1, tv_usec=0})" in line
    timeouts = sum("= 0 (Timeout)" in line for line in waits)
    assert timeouts in (3, 4), "3.5 quiet seconds"
    assert len(waits) == timeouts + 1, "one more wait saw the end of the input"
