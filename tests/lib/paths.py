"""Where things are in the tree, wherever a suite is started from."""

import os

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(TESTS)
EXAMPLES_DIR = os.path.join(REPO, "doc", "examples")
MANPAGE = os.path.join(REPO, "doc", "logrelay.8")
