"""Every file of doc/examples is run by a test.

The tests that run examples mark them with @pytest.mark.examples: on the test, on its class
(pytestmark) or on a case of its parametrize; their example_run checks, as they run, that they
read just those. Here the marks are those that pytest's collection found on every case, gathered
by conftest.py before any was deselected, so that the check holds in every stage, the container
stage's cases included.
"""

import glob
import os

import pytest

from lib.examples import MARKED, example_files

E2E = os.path.dirname(os.path.abspath(__file__))


def test_every_example_is_run_under_its_init_or_supervisor(pytestconfig):
    marked = pytestconfig.stash[MARKED]
    modules = {os.path.basename(path) for path in glob.glob(os.path.join(E2E, "test_*.py"))}
    if not_collected := sorted(modules - marked.keys()):
        pytest.skip(f"holds only for the whole suite: {', '.join(not_collected)} not collected")
    run = set().union(*marked.values())
    files = example_files()
    assert sorted(run) == files, (f"run by no test: {sorted(set(files) - run)}; "
                                  f"not in doc/examples: {sorted(run - set(files))}")
