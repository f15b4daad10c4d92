"""The manual page as a reader meets it: in a terminal, in whatis, and as mandoc checks it."""

import re
import subprocess

from lib.manual import mandoc_lint
from lib.paths import MANPAGE
from lib.processes import needs

COLUMNS = 80

pytestmark = needs("mandoc")


def test_every_rendered_line_fits_an_80_column_terminal():
    rendered = subprocess.run(["mandoc", "-Tascii", f"-Owidth={COLUMNS}", MANPAGE],
                              capture_output=True, text=True).stdout
    # -Tascii shows bold and underline by overstriking: a character, a backspace, another.
    lines = re.sub(".\b", "", rendered).splitlines()
    too_wide = [f"{len(line)} columns: {line.strip()}" for line in lines if len(line) > COLUMNS]
    assert too_wide == []


def test_whatis_shows_the_whole_description_in_80_columns():
    with open(MANPAGE) as f:
        description = re.search(r"^\.Nd (.*)$", f.read(), re.M)[1]
    # whatis pads the name and section to 20 columns and cuts what passes the terminal.
    line = f"{'logrelay (8)':<20} - {description}"
    assert len(line) <= COLUMNS, line


def test_mandoc_finds_nothing_to_complain_of_even_in_style():
    assert mandoc_lint(MANPAGE) == ([], 0)
