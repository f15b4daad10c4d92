"""The proof against planted faults: each is a copy of src/ in build/prove/ with one change,
and its proof must fail with a counterexample, on the property that names the fault.

The faults are those the rest of the suite guards against, and one that only this proof
shows by itself: a write that took nothing, offered again; and the loop of 1.1.0, which looked at
the stop after the wait. Each runs `make prove-<proof>`
with PROVE_SRC at its copy, so the proof is built and run as `make prove` runs it.
"""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from lib.paths import REPO as TOP

REPO = Path(TOP)

# name, file, the text replaced (once), its replacement, the proof, the property that fails.
FAULTS = [
    ("short_write_taken_as_whole", "retry_io.cpp",
     "remaining -= static_cast<size_t>(n);", "remaining = 0;",
     "copy", "waits again only once a chunk went out whole"),
    ("interrupted_write_not_retried", "retry_io.cpp",
     "n = write(fd, buf, count);\n    } while (n < 0 && errno == EINTR);",
     "n = write(fd, buf, count);\n    } while (false);",
     "copy", "returns only at the end of input"),
    ("empty_write_offered_again", "retry_io.cpp",
     "if (n <= 0)\n            break;", "if (n < 0)\n            break;",
     "copy", "no call after the loop had to return"),
    ("failed_write_ignored", "relay.cpp",
     "if (write_fully(1, buffer, count) != count)\n            return;",
     "write_fully(1, buffer, count);",
     "copy", "no call after the loop had to return"),
    ("read_past_the_buffer", "relay.cpp",
     "read_retry(0, buffer, sizeof buffer)", "read_retry(0, buffer, sizeof buffer + 1)",
     "copy", "a read is offered only room that its buffer has"),
    ("quiet_count_not_reset_by_input", "relay.cpp",
     "        idle_count = 0;\n", "",
     "drain", "returns only at the end of input"),
    # 1.1.0's loop: the flag looked at after the wait, so that a stop landing as a wait times
    # out counts that wait, which ended before the stop.
    ("stop_looked_at_after_the_wait", "relay.cpp",
     "if (stopping && ++idle_count", "if (stop_requested != 0 && ++idle_count",
     "drain", "after a stop, returns by quiet only once two whole waits"),
]


@pytest.mark.parametrize("name, source, old, new, proof, prop", FAULTS,
                         ids=[fault[0] for fault in FAULTS])
def test_a_planted_fault_fails_its_proof(name, source, old, new, proof, prop):
    planted = REPO / "build" / "prove" / "mutants" / name
    shutil.rmtree(planted, ignore_errors=True)
    shutil.copytree(REPO / "src", planted / "src")
    path = planted / "src" / source
    text = path.read_text()
    assert text.count(old) == 1, f"{source} no longer holds the text this fault replaces"
    path.write_text(text.replace(old, new))

    # Only the property that names the fault is checked: the others would each need a proof
    # of their own, minutes for a fault that makes the loop spin.
    shown = prove(proof, planted, "--show-properties")
    assert shown.returncode == 0, shown.stdout + shown.stderr
    ids = re.findall(r"^Property (\S+):\n.*\n\s+" + re.escape(prop), shown.stdout, re.M)
    assert ids, f"the harness has no property {prop!r}"

    run = prove(proof, planted, *(f"--property {i}" for i in ids))

    (planted / "cbmc.log").write_text(run.stdout + run.stderr)
    assert run.returncode != 0
    assert "VERIFICATION FAILED" in run.stdout
    failed = [line for line in run.stdout.splitlines()
              if line.endswith(": FAILURE") and prop in line]
    assert failed, f"{prop!r} did not fail; see {planted / 'cbmc.log'}"
    assert "Trace for " in run.stdout, "no counterexample"


def prove(proof, planted, *flags):
    """Runs one proof as make prove does, on the planted copy, with more flags for cbmc."""
    return subprocess.run(
        ["make", "-s", "--no-print-directory", f"prove-{proof}",
         f"PROVE_SRC={planted / 'src'}", f"PROVE_OUT={planted}",
         f"PROVE_FLAGS={' '.join(flags)}"],
        cwd=REPO, capture_output=True, text=True)
