"""The manual page as a reader meets it: in a terminal, in whatis, and as mandoc checks it."""

import os
import re
import shutil
import subprocess
import unittest

MANPAGE = os.path.join(os.path.dirname(__file__), "..", "..", "doc", "logrelay.8")
COLUMNS = 80


def mandoc(*options):
    return subprocess.run(["mandoc", *options, MANPAGE], capture_output=True, text=True)


@unittest.skipIf(shutil.which("mandoc") is None,
                 "mandoc not installed (scripts/install-deps check installs it)")
class ManualPage(unittest.TestCase):
    def test_every_rendered_line_fits_an_80_column_terminal(self):
        rendered = mandoc("-Tascii", f"-Owidth={COLUMNS}").stdout
        # -Tascii shows bold and underline by overstriking: a character, a backspace, another.
        lines = re.sub(".\b", "", rendered).splitlines()
        too_wide = [f"{len(line)} columns: {line.strip()}" for line in lines
                    if len(line) > COLUMNS]
        self.assertEqual(too_wide, [])

    def test_whatis_shows_the_whole_description_in_80_columns(self):
        with open(MANPAGE) as f:
            description = re.search(r"^\.Nd (.*)$", f.read(), re.M)[1]
        # whatis pads the name and section to 20 columns and cuts what passes the terminal.
        line = f"{'logrelay (8)':<20} - {description}"
        self.assertLessEqual(len(line), COLUMNS, line)

    def test_mandoc_finds_nothing_to_complain_of_even_in_style(self):
        # A reference to a page this machine lacks is a complaint too: SEE ALSO names only
        # pages that Debian ships. What mandoc says of its own stale database is not.
        lint = mandoc("-Tlint", "-W", "style")
        complaints = [line for line in lint.stderr.splitlines()
                      if "outdated mandoc.db" not in line]
        self.assertEqual(complaints, [])
        self.assertEqual(lint.returncode, 0)


if __name__ == "__main__":
    unittest.main()
