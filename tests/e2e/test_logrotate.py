"""The logrotate stanzas of doc/examples/rotate, run by the real logrotate on the service
directory under each supervisor, three times over, with a busy service and a quiet one: every
generation kept ends with the finish banner, the next begins with the start banner, and no line
is lost across them.

logrotate runs as cron or a timer would run it, with -f so that it rotates whatever its last
rotation was, and with a state file of the test's own, never the machine's.
"""

import gzip
import os
import re
import subprocess
import time

import pytest

from lib.examples import UP, still_here, tick, tick_numbers
from lib.processes import needs
from lib.relay import FINISH, START, contents
from lib.supervisors import SUPERVISORS, ServiceTree, under
from lib.timing import DRAIN_MIN, STOPPED_WITHIN, wait_until

ROTATIONS = 3


def stanza(supervisor):
    return f"rotate/{supervisor.name}.logrotate"


class Rotations:
    """The service directory under its supervisor, its log rotated by logrotate with the
    supervisor's stanza and a state file of its own."""

    def __init__(self, run, supervisor, busy):
        self.run, self.supervisor, self.busy = run, supervisor, busy
        self.tree = ServiceTree(run, supervisor)
        self.log = run.log_path
        self.config = os.path.join(run.dir, "logrotate.conf")
        self.state = os.path.join(run.dir, "logrotate.state")
        self.took = []  # the seconds each run of logrotate took
        self.poked = 0

    def start(self):
        self.tree.start(*(("--never-quiet",) if self.busy else ()))
        self.run.install(stanza(self.supervisor), self.config)
        self.write_on()

    def rotated(self):
        """What the logs rotated so far hold, oldest first."""
        kept = sorted((name for name in os.listdir(self.run.dir)
                       if re.fullmatch(re.escape(os.path.basename(self.log)) + r"\.\d+\.gz",
                                       name)),
                      key=lambda name: -int(name.split(".")[-2]))
        return [gzip.open(os.path.join(self.run.dir, name)).read() for name in kept]

    def write_on(self):
        """Has the service write on into the current log, and waits for it: a busy one two
        ticks past the last one logged, a quiet one when poked."""
        if self.busy:
            last = max(tick_numbers(b"".join(self.rotated())), default=0)
            wait_until(lambda: tick(last + 2) in contents(self.log), what=f"tick {last + 2}")
        else:
            self.tree.poke_service()
            self.poked += 1
            wait_until(lambda: still_here(self.poked) in contents(self.log),
                       what=f"still here {self.poked}")
        # A rotation comes long after its logger's start: sv restart takes a logger that
        # started within the same second for one already restarted, and returns at once.
        wait_until(lambda: self.supervisor.up_for(self.tree.logger) >= 1,
                   what="the logger's first second")

    def rotate(self):
        """Runs logrotate once, forced, as cron or a timer would, and lets the service write
        on into the new log."""
        asked = time.monotonic()
        done = subprocess.run(["logrotate", "-f", "-s", self.state, self.config],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, cwd=self.run.dir,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.took.append(time.monotonic() - asked)
        assert (done.returncode, done.stderr) == (0, "")
        wait_until(lambda: contents(self.log).startswith(START), STOPPED_WITHIN, "the new log")
        self.write_on()

    def names(self):
        return sorted(name for name in os.listdir(self.run.dir)
                      if name.startswith(os.path.basename(self.log)))


@needs("logrotate")
@pytest.mark.parametrize("busy", [pytest.param(True, id="busy"), pytest.param(False, id="quiet")])
@pytest.mark.parametrize("supervisor", [under(s, stanza(s)) for s in SUPERVISORS])
@pytest.mark.examples(*ServiceTree.EXAMPLES)
def test_three_rotations_by_logrotate_keep_every_line_between_the_banners(
        example_run, supervisor, busy):
    rotations = Rotations(example_run, supervisor, busy)
    rotations.start()
    for _ in range(ROTATIONS):
        rotations.rotate()

    base = os.path.basename(rotations.log)
    assert rotations.names() == [base] + [f"{base}.{n}.gz" for n in range(1, ROTATIONS + 1)]
    logs = rotations.rotated() + [contents(rotations.log)]
    shown = "\n".join(map(repr, logs))
    if busy:
        numbers = [n for log in logs for n in tick_numbers(log)]
        assert numbers == list(range(1, len(numbers) + 1)), shown
        ticks = [b"".join(map(tick, tick_numbers(log))) for log in logs]
        assert logs == ([START + UP + ticks[0] + FINISH]
                        + [START + t + FINISH for t in ticks[1:-1]]
                        + [START + ticks[-1]]), shown
    else:
        assert logs == ([START + UP + still_here(1) + FINISH]
                        + [START + still_here(n) + FINISH for n in range(2, ROTATIONS + 1)]
                        + [START + still_here(ROTATIONS + 1)]), shown
    # Each run waited for the old logger's drain, so what it compressed was whole.
    assert min(rotations.took) >= DRAIN_MIN, rotations.took
    for seconds in rotations.took:
        rotations.tree.report(f"{'busy' if busy else 'quiet'} service's log rotated by "
                              f"logrotate (to its return)", seconds)
