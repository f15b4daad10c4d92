"""The README and the manual page show the examples of doc/examples word for word, show no
example besides them, and every one of them is run by a test."""

import inspect
import os
import re
import unittest

import test_containers
import test_supervisors
import test_systemd_boot
from examples import EXAMPLES_DIR, REPO, ExampleTest, example

# What the examples need but is not an example of using logrelay: the docs name it, and the
# tests still run it.
NOT_SHOWN = {"container/my-service.sh"}

# What the manual page writes for a character that roff would otherwise take as its own.
ROFF_ESCAPES = {r"\e": "\\", r"\(aq": "'", r"\(dq": '"', r"\-": "-", r"\&": "", r"\(ti": "~",
                r"\(ha": "^", r"\(ga": "`"}


def example_files():
    """Every file in doc/examples."""
    return sorted(os.path.relpath(os.path.join(top, name), EXAMPLES_DIR)
                  for top, _, names in os.walk(EXAMPLES_DIR) for name in names)


def quoted_files():
    """The example files that the docs quote."""
    return sorted(set(example_files()) - NOT_SHOWN)


def section(text, start, end):
    """The text from the line `start` to the next line that matches `end`."""
    after = text.split("\n" + start + "\n", 1)[1]
    return re.split(end, after, maxsplit=1, flags=re.M)[0]


def readme_blocks():
    with open(os.path.join(REPO, "README.md")) as f:
        using_it = section(f.read(), "## Using it", r"^## ")
    return re.findall(r"^```[\w-]*\n(.*?)^```$", using_it, flags=re.M | re.S)


def manual_blocks():
    with open(os.path.join(REPO, "doc", "logrelay.8")) as f:
        examples = section(f.read(), ".Sh EXAMPLES", r"^\.Sh ")
    blocks = re.findall(r"^\.Bd -literal.*?\n(.*?)^\.Ed$", examples, flags=re.M | re.S)
    escape = re.compile("|".join(re.escape(e) for e in ROFF_ESCAPES))
    return [escape.sub(lambda m: ROFF_ESCAPES[m.group()], block) for block in blocks]


class ExamplesInTheDocs(unittest.TestCase):
    def test_each_example_is_shown_once_in_the_readme_and_in_the_manual_page(self):
        for where, blocks in (("README.md, Using it", readme_blocks()),
                              ("doc/logrelay.8, EXAMPLES", manual_blocks())):
            for name in quoted_files():
                with self.subTest(where=where, example=name):
                    self.assertEqual(blocks.count(example(name)), 1)

    def test_the_docs_show_no_example_besides_those_files(self):
        shown = {example(name) for name in quoted_files()}
        for where, blocks in (("README.md, Using it", readme_blocks()),
                              ("doc/logrelay.8, EXAMPLES", manual_blocks())):
            for block in blocks:
                with self.subTest(where=where):
                    self.assertIn(block, shown)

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
