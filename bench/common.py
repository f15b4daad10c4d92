"""What bench/run and bench/compare share: the tests' helpers, versions of the peers, and the
line that says how a run was started."""

import datetime
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tests' package `lib`, for what the benchmarks share with them: the banners, /proc.
sys.path.insert(1, os.path.join(ROOT, "tests"))

from lib.procfs import argv  # noqa: E402


def package_version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}\n", package],
                         capture_output=True, text=True)
    return out.stdout.partition("\n")[0] or "not installed"


def _make_command():
    """make's own command line when make started this script directly, else None."""
    if "MAKELEVEL" not in os.environ:
        return None
    make = [arg.decode() for arg in argv(os.getppid())[:-1]]
    if not make or not os.path.basename(make[0]).startswith("make"):
        return None
    return shlex.join([os.path.basename(make[0]), *make[1:]])


def run_line():
    """How this run was started and when, so that figures quoted from it can say so. The
    interpreter is named as typed, without the directory it was found in."""
    command = shlex.join([os.path.basename(sys.orig_argv[0]), *sys.orig_argv[1:]])
    make = _make_command()
    if make:
        command = f"{make}, which ran {command}"
    if "BENCH_SCALE" in os.environ:
        command = shlex.join([f"BENCH_SCALE={os.environ['BENCH_SCALE']}"]) + " " + command
    where = os.path.relpath(os.getcwd(), ROOT)
    where = "in the top directory of the tree" if where == "." else \
        "outside the tree" if where.startswith("..") else f"in {where}/ of the tree"
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return f"run as: {command} ({where}), {date}"
