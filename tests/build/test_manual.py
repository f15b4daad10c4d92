"""The manual page as a reader meets it in a terminal."""

import os
import re
import subprocess
import unittest

MANPAGE = os.path.join(os.path.dirname(__file__), "..", "..", "doc", "logrelay.8")
COLUMNS = 80


class ManualPage(unittest.TestCase):
    def test_every_rendered_line_fits_an_80_column_terminal(self):
        rendered = subprocess.run(["mandoc", "-Tascii", f"-Owidth={COLUMNS}", MANPAGE],
                                  capture_output=True, text=True, check=True).stdout
        # -Tascii shows bold and underline by overstriking: a character, a backspace, another.
        lines = re.sub(".\b", "", rendered).splitlines()
        too_wide = [f"{len(line)} columns: {line.strip()}" for line in lines
                    if len(line) > COLUMNS]
        self.assertEqual(too_wide, [])


if __name__ == "__main__":
    unittest.main()
