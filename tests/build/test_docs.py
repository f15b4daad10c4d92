"""The docs show the files of doc/examples word for word, and each of them somewhere; and the
figures they give are those that the build and bench/compare give.

An example is shown only where a reader is told to expect one: the README's "Using it", the
whole of doc/supervisors.md, doc/systemd.md and doc/containers.md, and the manual page's
EXAMPLES. Every block there must be the exact
text of a file, the file that the tests run, so a doc cannot drift from what is run; a command to
type belongs in the prose there, or in a block elsewhere. A block elsewhere is a command or its
output, and never names the service that the examples log: one that does is an example shown
where nothing checks it.
"""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import sys
from dataclasses import dataclass
from typing import Callable

import pytest

from lib.debian import machine_release
from lib.examples import example, example_files
from lib.paths import MANPAGE, REPO
from trees import HOST, TABLE, TARGETS, make, output_of

# What the examples need but is not an example of using logrelay: the docs name it, and the
# tests still run it.
NOT_SHOWN = {"container/my-service.sh"}

# The name that the examples give the service they log, which the tests fill in: a block that
# holds it is an example.
SERVICE = "my-service"

# What the manual page writes for a character that roff would otherwise take as its own.
ROFF_ESCAPES = {r"\e": "\\", r"\(aq": "'", r"\(dq": '"', r"\-": "-", r"\&": "", r"\(ti": "~",
                r"\(ha": "^", r"\(ga": "`"}
UNESCAPE = re.compile("|".join(re.escape(e) for e in ROFF_ESCAPES))


def markdown_blocks(text):
    return re.findall(r"^```[\w-]*\n(.*?)^```$", text, flags=re.M | re.S)


def manual_blocks(text):
    blocks = re.findall(r"^\.Bd -literal.*?\n(.*?)^\.Ed$", text, flags=re.M | re.S)
    return [UNESCAPE.sub(lambda m: ROFF_ESCAPES[m.group()], block) for block in blocks]


@dataclass(frozen=True)
class Document:
    path: str
    blocks: Callable[[str], list]   # the blocks of a text, as a reader sees them
    heading: str = None             # the line that opens the part that shows examples
    next_heading: str = r"^## "     # and what ends it (a shell comment in a block is no heading)
    whole: bool = False             # the whole document shows examples

    def parts(self):
        """The document's text that shows examples, and the rest."""
        with open(os.path.join(REPO, self.path)) as f:
            text = f.read()
        if self.whole:
            return text, ""
        if self.heading is None:
            return "", text
        start = text.find("\n" + self.heading + "\n")
        assert start >= 0, f"{self.path} has no line {self.heading!r}"
        after = re.compile(self.next_heading, re.M).search(text, start + len(self.heading) + 2)
        end = after.start() if after else len(text)
        return text[start:end], text[:start] + "\n" + text[end:]

    def examples(self):
        return self.blocks(self.parts()[0])

    def others(self):
        return self.blocks(self.parts()[1])


DOCUMENTS = [
    Document("README.md", markdown_blocks, heading="## Using it"),
    Document("doc/supervisors.md", markdown_blocks, whole=True),
    Document("doc/systemd.md", markdown_blocks, whole=True),
    Document("doc/containers.md", markdown_blocks, whole=True),
    Document(os.path.relpath(MANPAGE, REPO), manual_blocks,
             heading=".Sh EXAMPLES", next_heading=r"^\.Sh "),
    Document("CONTRIBUTING.md", markdown_blocks),
    Document("doc/licence.md", markdown_blocks),
    *(Document(readme, markdown_blocks) for readme in (
        "tests/README.md", "tests/prove/README.md", "bench/README.md", "releases/README.md",
        ".ci/README.md") if os.path.exists(os.path.join(REPO, readme))),
]
SHOWING = [doc for doc in DOCUMENTS if doc.heading or doc.whole]
NOT_ALL_SHOWING = [doc for doc in DOCUMENTS if not doc.whole]


def path_of(document):
    return document.path


@pytest.mark.parametrize("document", SHOWING, ids=path_of)
def test_every_block_where_examples_are_shown_is_an_example_file_word_for_word(document):
    files = {example(name) for name in example_files()}
    blocks = document.examples()
    assert blocks, f"{document.path} shows no example"
    assert [block for block in blocks if block not in files] == []


@pytest.mark.parametrize("document", NOT_ALL_SHOWING, ids=path_of)
def test_no_block_elsewhere_is_an_example(document):
    assert [block for block in document.others() if SERVICE in block] == []


@pytest.mark.parametrize("name", sorted(set(example_files()) - NOT_SHOWN))
def test_every_example_file_is_shown_somewhere(name):
    shown = [doc.path for doc in SHOWING if example(name) in doc.examples()]
    assert shown, f"{name} is in no document's examples"


@pytest.mark.parametrize("name", sorted(NOT_SHOWN))
def test_what_is_not_shown_is_an_example_file_that_the_docs_name(name):
    assert name in example_files()
    named = [doc.path for doc in SHOWING if name in doc.parts()[0]]
    assert named, f"no document names {name}"


def markdown_table(path, first_heading):
    """The rows of the table in `path` whose first heading is `first_heading`: each a dict of its
    cells by heading, the cells' text as written."""
    with open(os.path.join(REPO, path)) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_heading} |"))
    headings = [cell.strip() for cell in lines[start].strip("|").split("|")]
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append(dict(zip(headings, (cell.strip() for cell in line.strip("|").split("|")))))
    return rows


# CONTRIBUTING.md's table of targets gives the released program's bytes in a column for each
# Debian release it was measured on, headed "bytes, Debian <version>".
SIZES_IN = "CONTRIBUTING.md"


def table_of_targets():
    return {row["target"]: row for row in markdown_table(SIZES_IN, "target")}


def test_the_table_of_targets_has_a_row_for_each_target_and_none_more():
    assert sorted(table_of_targets()) == sorted(TABLE)


@pytest.mark.parametrize("arch", TARGETS)
def test_the_sizes_in_the_table_of_targets_are_the_released_programs(tree, arch):
    column = f"bytes, Debian {machine_release()}"
    row = table_of_targets()[arch]
    if column not in row:
        pytest.skip(f"{SIZES_IN} gives no sizes for Debian {machine_release()}")
    # As released: every target, the machine's own too, with the dietlibc built from the pin.
    program = f"build/{arch}/logrelay.stripped"
    make(tree, arch, "DIETLIBC=source", program)
    size = os.path.getsize(os.path.join(tree, program))
    assert row[column] == str(size), (
        f"{SIZES_IN} gives {row[column] or 'no size'} bytes for {arch} under {column!r}; the "
        f"program that make release releases has {size}: the table must give that")


# The README's comparison with the usual loggers is bench/compare's: each row is checked against
# what that script finds for the loggers it names, run for run.
COMPARE = os.path.join(REPO, "bench", "compare")


def bench_compare(program):
    """bench/compare as a module, its logrelay the program given."""
    loader = importlib.machinery.SourceFileLoader("compare", COMPARE)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("compare", loader))
    sys.path.insert(0, os.path.dirname(COMPARE))  # where it finds bench/common.py
    try:
        loader.exec_module(module)
    finally:
        sys.path.remove(os.path.dirname(COMPARE))
    _, *rest = module.LOGGERS["logrelay"]
    module.LOGGERS["logrelay"] = ([program], *rest)
    return module


def as_the_readme_says(difference):
    """compare's account of a sample, as the README words it: without the byte counts."""
    return "unchanged" if difference == "exact" else re.sub(r" \(\d+ bytes\)", "", difference)


COMPARED = [(row, name.strip(" `")) for row in markdown_table("README.md", "logger")
            for name in row["logger"].split(",")]


@pytest.mark.parametrize("row, logger", COMPARED, ids=[logger for _, logger in COMPARED])
def test_the_readmes_comparison_with_other_loggers_is_what_make_compare_finds(tree, row, logger):
    if shutil.which(logger) is None and logger != "logrelay":
        pytest.skip(f"{logger} not installed (scripts/install-deps check installs it)")
    make(tree, HOST, f"{output_of(HOST)}/logrelay")
    compare = bench_compare(os.path.join(tree, output_of(HOST), "logrelay"))
    kept = [compare.last_words(logger)[0] for _ in range(compare.RUNS)]
    # "N of M, every run", or "N or N2 of M, every run" for a logger that ends at the newline
    # after its stop and so may keep the line it was reading.
    said = re.fullmatch(r"(\d+)(?: or (\d+))? of (\d+), every run", row["shutdown lines kept"])
    assert said, row["shutdown lines kept"]
    assert int(said[3]) == compare.SHUTDOWN_LINES
    allowed = {int(said[1]), int(said[2] or said[1])}
    assert [k for k in kept if k not in allowed] == [], f"kept {kept} of each run's lines"
    for sample, data in compare.SAMPLES.items():
        assert row[sample] == as_the_readme_says(compare.differences(data,
                                                                     compare.logged(logger, data)))
