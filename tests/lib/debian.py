"""Debian roots for the tests that run a distribution: scripts/debian-root's, made from the
machine's own apt mirror once and kept in its cache."""

import os
import subprocess

from lib.paths import REPO

MAKER = os.path.join(REPO, "scripts", "debian-root")


def root_tarball(suite, *options):
    """The path of a root of `suite` made with mmdebstrap's `options` (each in its --name=value
    form), made unless it is kept.

    Workers of a parallel run may ask for the same root at once: the first makes it and the
    others wait for it. Once there it is never replaced, so the path stays good to read twice."""
    made = subprocess.run([MAKER, suite, *options], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if made.returncode != 0:
        raise AssertionError(f"scripts/debian-root {suite} failed: {made.stderr}")
    return made.stdout.strip()


def machine_release():
    """The version of the Debian release that this machine runs, as /etc/os-release gives it:
    "12", "13"."""
    with open("/etc/os-release") as f:
        fields = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    return fields["VERSION_ID"].strip('"')
