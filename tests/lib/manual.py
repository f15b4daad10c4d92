"""The manual page as mandoc checks it: the one place the lint is run, for the build tests and
for make lint (`python3 tests/lib/manual.py PAGE...`)."""

import subprocess
import sys


def mandoc_lint(path):
    """What `mandoc -Tlint -W style` finds in the page at `path`, and its exit status.

    A reference to a page this machine lacks is a finding too, so SEE ALSO names only pages
    that Debian ships. What mandoc says of its own stale database of pages is not."""
    lint = subprocess.run(["mandoc", "-Tlint", "-W", "style", path], capture_output=True,
                          text=True)
    findings = [line for line in lint.stderr.splitlines() if "outdated mandoc.db" not in line]
    return findings, lint.returncode


if __name__ == "__main__":
    failed = False
    for page in sys.argv[1:]:
        findings, status = mandoc_lint(page)
        print(*findings, sep="\n", file=sys.stderr, end="\n" if findings else "")
        failed = failed or findings != [] or status != 0
    sys.exit(1 if failed else 0)
