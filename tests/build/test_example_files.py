"""The examples that are programs, scripts with their #! line, keep their run bit, which the
release's tarball and the Debian package carry on; the others are files to read, copy or build
from, and have none."""

import os

import pytest

from lib.examples import example_files
from lib.paths import EXAMPLES_DIR


@pytest.mark.parametrize("name", example_files())
def test_an_example_may_be_run_exactly_when_it_is_a_script(name):
    path = os.path.join(EXAMPLES_DIR, name)
    with open(path, "rb") as f:
        script = f.read(2) == b"#!"
    # The run bits alone: a clone's umask decides the rest.
    runnable = os.stat(path).st_mode & 0o111
    assert runnable == (0o111 if script else 0), f"{name}'s run bits are {runnable:o}"
