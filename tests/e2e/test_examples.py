"""Every example of doc/examples is run by a test. That the docs show them word for word is
checked in tests/build/test_docs.py."""

import inspect
import os
import unittest

import test_containers
import test_supervisors
import test_systemd_boot
from examples import EXAMPLES_DIR, ExampleTest


def example_files():
    """Every file in doc/examples."""
    return sorted(os.path.relpath(os.path.join(top, name), EXAMPLES_DIR)
                  for top, _, names in os.walk(EXAMPLES_DIR) for name in names)


class ExamplesInTheDocs(unittest.TestCase):
    def test_every_example_is_run_under_its_init_or_supervisor(self):
        # Each test checks, when it runs, that it read just the examples it names here.
        run = set()
        classes = [cls for module in (test_supervisors, test_containers, test_systemd_boot)
                   for _, cls in inspect.getmembers(module, inspect.isclass)]
        for cls in classes:
            if not issubclass(cls, ExampleTest):
                continue
            for name, test in inspect.getmembers(cls, inspect.isfunction):
                if name.startswith("test_"):
                    run.update(test.examples)
        self.assertEqual(sorted(run), example_files())
