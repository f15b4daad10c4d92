"""The drain's seconds and the bounds that the suites time against.

The machines that run the tests are shared and noisy: each bound is tight where being early
would be a fault, and generous where being late is only load.
"""

import os
import time

# LOGRELAY is a wrapper that execs qemu-user on a build for another architecture.
EMULATED = os.environ.get("LOGRELAY_EMULATED") == "1"

# logrelay's drain after a stop: two idle waits of one second each.
DRAIN_SECONDS = 2.0
# A drain as measured from the stop: never shorter than its two waits, emulated or not, and late
# only by what a loaded machine adds.
DRAIN_MIN, DRAIN_MAX = 1.9, 5.0
# What must happen without any wait, such as the end at end of input.
AT_ONCE = 1.5
# A stop through a supervisor or an engine, which also waits for the service's own shutdown.
STOPPED_WITHIN = 6.0


def wait_until(condition, within=10.0, what="the condition"):
    """Polls `condition` until it holds, and returns when it did."""
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting {within} s for {what}")
        time.sleep(0.005)
    return time.monotonic()
