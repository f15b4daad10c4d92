"""Fresh copies of the tree, alone or committed to a repository of their own, and make run in
them for one target at a time, as a packager runs it."""

import datetime
import os
import shutil
import subprocess

from lib.paths import REPO

# What a build needs of the tree.
SOURCES = ("Makefile", "mk", "VERSION", "src", "doc", "bench", "scripts", "release", "dietlibc",
           "tests/build/canary_probe.cpp", "tests/prove/prove.mk")
# What the builds see of the environment: nothing of the caller's but the path, and where
# scripts/dietlibc keeps the dietlibc source it fetched, so that each tree fetches it no more. A
# packager's CXXFLAGS, or a calling make's MAKEFLAGS with an ARCH=, would change what is built
# and checked.
CACHE = subprocess.run([os.path.join(REPO, "scripts", "cache-dir")], capture_output=True,
                       text=True, check=True).stdout.strip()
BUILD_ENVIRONMENT = {"PATH": os.environ.get("PATH", os.defpath), "LC_ALL": "C",
                     "LOGRELAY_CACHE": CACHE}

HOST = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                      check=True).stdout.strip()
# The host's own target unless named: make check-build-cross names every one.
TARGETS = os.environ.get("LOGRELAY_TARGETS", HOST).split()

with open(os.path.join(REPO, "VERSION")) as f:
    VERSION = f.read().strip()
NAME = f"logrelay-{VERSION}"
# What a clone holds that the release is made from: the sources, what says what goes in the
# tarball, and the image index's labels and licence; debian/ only where this tree has it (a
# tarball leaves it out).
RELEASED = (*SOURCES, ".gitattributes", ".git_archival.txt", "Dockerfile", "LICENSE",
            *(("debian",) if os.path.isdir(os.path.join(REPO, "debian")) else ()))
COMMIT_TIME = "2026-12-20T12:00:00+00:00"
COMMITTED = int(datetime.datetime.fromisoformat(COMMIT_TIME).timestamp())


def read_targets():
    """The rows of mk/targets.table by architecture, each a dict of its fields, "-" as None,
    as scripts/targets reads them for make."""
    rows = subprocess.run([os.path.join(REPO, "scripts", "targets"), "--rows"],
                          capture_output=True, text=True, check=True).stdout
    table = {}
    for arch, name, *value in (line.split(" ", 2) for line in rows.splitlines()):
        table.setdefault(arch, {})[name] = value[0] if value else None
    return table


TABLE = read_targets()
with open(os.path.join(REPO, "dietlibc", "pin")) as f:
    PIN = dict(line.split(None, 1) for line in f.read().splitlines()
               if line and not line.startswith("#"))
    PIN = {key: value.strip() for key, value in PIN.items()}


def arch_setting(arch):
    """make's words for a target: none for the host's own, built as with no ARCH at all."""
    return [] if arch == HOST else [f"ARCH={arch}"]


# make release links every program, the host's too, with the dietlibc built from the pin, each
# in build/<arch>/.
RELEASE_SETTING = "DIETLIBC=source"


def released_output(arch):
    return f"build/{arch}"


def make(directory, arch, *targets, umask=None, environment=None):
    """make in `directory` for one target, its output left out."""
    command = ["make", "-s", "-C", directory, *arch_setting(arch), *targets]
    if umask is not None:
        command = ["sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *command]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   env={**BUILD_ENVIRONMENT, **(environment or {})})


def output_of(arch):
    return "build" if arch == HOST else f"build/{arch}"


def fresh_tree(parent, name, entries=SOURCES):
    """A copy of `entries` of the tree, in `parent`/`name`, as a clone holds them: without the
    bytecode that Python leaves beside the release's modules and the bench's, which git ignores
    and which a tree committed from the copy would otherwise hold."""
    tree = os.path.join(parent, name)
    os.makedirs(tree)
    for entry in entries:
        source, copy = os.path.join(REPO, entry), os.path.join(tree, entry)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(source, copy)
    return tree


def link_command(tree, arch, released=False):
    """The words of make's own command that links the target's program in `tree`, as make
    builds it or, `released`, as make release does."""
    program = f"{released_output(arch)}/logrelay" if released else f"{output_of(arch)}/logrelay"
    commands = subprocess.run(["make", "-s", "-n", "-B", "-C", tree, *arch_setting(arch),
                               *([RELEASE_SETTING] if released else []), program],
                              capture_output=True, text=True, check=True,
                              env=BUILD_ENVIRONMENT).stdout
    return next(line for line in commands.splitlines() if "-Wl,-Map=" in line).split()


def git(tree, *arguments):
    # A home of its own: no setting of the user's reaches the repository unless a case sets it.
    environment = {"PATH": os.environ.get("PATH", os.defpath), "HOME": tree,
                   "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "a", "GIT_AUTHOR_EMAIL": "a@a",
                   "GIT_COMMITTER_NAME": "a", "GIT_COMMITTER_EMAIL": "a@a",
                   "GIT_AUTHOR_DATE": COMMIT_TIME, "GIT_COMMITTER_DATE": COMMIT_TIME}
    subprocess.run(["git", "-C", tree, *arguments], check=True, env=environment,
                   stdout=subprocess.DEVNULL)


def clone(parent, name, settings=()):
    """A fresh tree committed to a repository of its own with `settings` in its git config."""
    tree = fresh_tree(parent, name, RELEASED)
    # As a checkout holds it, for git archive to fill in: in an unpacked tarball it is filled.
    with open(os.path.join(tree, ".git_archival.txt"), "w") as f:
        f.write("revision: $Format:%H$\ncommitted: $Format:%ct$\n")
    git(tree, "-c", "init.defaultBranch=main", "init", "-q")
    for key, value in settings:
        git(tree, "config", key, value)
    git(tree, "add", "-A")
    git(tree, "commit", "-q", "-m", "release")
    return tree
