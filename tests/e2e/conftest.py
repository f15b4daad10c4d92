"""Every process a case starts ends with the case, pass or fail.

Each test process is a child subreaper: whatever its cases start, and whatever those start and
leave behind (a relay whose shell was killed, a supervisor's service), stays among its
descendants. When a case ends, every descendant left is killed and reaped, so that a relay that
did not stop cannot go on loading the machine and skew the timing of the cases after it.
"""

import os

import pytest

from harness import become_subreaper, end_descendants

become_subreaper()

# The container cases build images with apt, and the booted ones make Debian roots with it;
# together they take minutes: a stage of their own, make check-containers.
if os.environ.get("LOGRELAY_CONTAINERS") != "1":
    collect_ignore = ["test_containers.py", "test_systemd_boot.py"]


@pytest.fixture(autouse=True)
def no_process_outlives_its_test():
    yield
    end_descendants()
