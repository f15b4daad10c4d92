"""The release as a distribution takes it: one version wherever one is shown, a tarball of the
committed tree, and the same tarball, programs and sums from two clones that differ in all a
user's settings can make them differ in."""

import datetime
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from test_build import HOST, ROOT, SOURCES, TARGETS, InTempDir, fresh_tree, make

with open(os.path.join(ROOT, "VERSION")) as f:
    VERSION = f.read().strip()
NAME = f"logrelay-{VERSION}"
# What a clone holds that the release is made from: the sources, and what says what goes in
# the tarball; debian/ only where this tree has it (a tarball leaves it out).
RELEASED = (*SOURCES, ".gitattributes", *(("debian",) if os.path.isdir(
    os.path.join(ROOT, "debian")) else ()))
COMMIT_TIME = "2026-12-20T12:00:00+00:00"
COMMITTED = int(datetime.datetime.fromisoformat(COMMIT_TIME).timestamp())


def read(*path):
    with open(os.path.join(ROOT, *path)) as f:
        return f.read()


def found(pattern, text):
    match = re.search(pattern, text, re.M)
    return match[1] if match else "(none shown)"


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
    git(tree, "-c", "init.defaultBranch=main", "init", "-q")
    for key, value in settings:
        git(tree, "config", key, value)
    git(tree, "add", "-A")
    git(tree, "commit", "-q", "-m", "release")
    return tree


@unittest.skipIf(shutil.which("git") is None, "git not installed: make dist archives a commit")
class Release(InTempDir):
    def test_the_tarball_is_the_commit_under_one_prefix_with_fixed_modes_times_and_no_name(self):
        tree = clone(self.tmp, "tree")
        with open(os.path.join(tree, "build-left-over"), "w") as f:
            f.write("not committed\n")
        make(tree, HOST, "dist")
        tarball = os.path.join(tree, "dist", f"{NAME}.tar.gz")
        with open(tarball, "rb") as f:
            header = f.read(10)
        # No file name (flag bit 3) and no time in the gzip header.
        self.assertEqual(header[3] & 0x08, 0, "gzip stored a name")
        self.assertEqual(header[4:8], b"\0\0\0\0", "gzip stored a time")
        with tarfile.open(tarball) as archive:
            members = archive.getmembers()
        names = {m.name for m in members}
        self.assertIn(f"{NAME}/Makefile", names)
        self.assertIn(f"{NAME}/VERSION", names)
        self.assertNotIn(f"{NAME}/build-left-over", names)
        for member in members:
            with self.subTest(member.name):
                self.assertTrue(member.name == NAME or member.name.startswith(NAME + "/"))
                self.assertFalse(member.name.startswith(f"{NAME}/debian"), "debian/ is in it")
                self.assertIn(member.mode, (0o644, 0o755))
                self.assertEqual((member.uid, member.gid), (0, 0))
                self.assertEqual(member.mtime, COMMITTED)

    def test_two_clones_give_the_same_release_whatever_the_users_settings(self):
        # The second clone asks git for the user's umask, and for CRLF line ends, and is built
        # under another umask, later, in another directory.
        clones = [(clone(self.tmp, "one"), None),
                  (clone(os.path.join(self.tmp, "another", "place"), "two",
                         [("tar.umask", "user"), ("core.autocrlf", "true")]), 0o077)]
        sums = []
        for tree, umask in clones:
            make(tree, HOST, "release", f"RELEASE_ARCHES={' '.join(TARGETS)}", "INSTALL_DEPS=0",
                 umask=umask)
            dist = os.path.join(tree, "dist")
            check = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=dist,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            with open(os.path.join(dist, "SHA256SUMS")) as f:
                sums.append(f.read())
        listed = [line.split("  ", 1)[1] for line in sums[0].splitlines()]
        self.assertEqual(sorted(listed),
                         sorted([f"{NAME}.tar.gz", *(f"{NAME}-{arch}" for arch in TARGETS)]))
        self.assertEqual(sums[0], sums[1])


class OneVersion(unittest.TestCase):
    def test_every_place_that_shows_the_version_shows_the_one_in_version(self):
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")
        with tempfile.TemporaryDirectory() as tmp:
            tree = fresh_tree(tmp, "tree")
            make(tree, HOST, "install", f"DESTDIR={tmp}/dest", "PREFIX=/usr")
            with open(os.path.join(tmp, "dest/usr/share/man/man8/logrelay.8")) as f:
                installed_manual = f.read()
        debian = os.path.join(ROOT, "debian", "changelog")
        package = (re.match(r"logrelay \(([^)]+)\)", read("debian", "changelog"))[1]
                   if os.path.exists(debian) else None)
        documents = read("README.md") + read("CONTRIBUTING.md")
        places = [
            ("CHANGELOG.md, its latest entry", found(r"^## (\S+)", read("CHANGELOG.md"))),
            ("the installed manual page's footer",
             found(r"^\.Os logrelay (\S+)$", installed_manual)),
            ("debian/changelog, the upstream part", package and package.rsplit("-", 1)[0]),
            *((f"README.md or CONTRIBUTING.md: {m[0]}", m[1])
              for m in re.finditer(r"logrelay[-_](\d+\.\d+\.\d+)", documents)),
        ]
        for where, shown in places:
            with self.subTest(where):
                if shown is None:
                    self.skipTest("not in this tree")
                self.assertEqual(shown, VERSION)
        if package:
            # The docs' package names carry the Debian revision too.
            for named in re.findall(r"logrelay_([^_\s]+)_", documents):
                with self.subTest(package=named):
                    self.assertEqual(named, package)

    @unittest.skipIf(shutil.which("mandoc") is None,
                     "mandoc not installed (scripts/install-deps check installs it)")
    def test_the_installed_manual_page_is_clean_even_in_style(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = fresh_tree(tmp, "tree")
            make(tree, HOST, "install", f"DESTDIR={tmp}/dest")
            lint = subprocess.run(["mandoc", "-Tlint", "-W", "style",
                                   f"{tmp}/dest/usr/local/share/man/man8/logrelay.8"],
                                  capture_output=True, text=True)
        complaints = [line for line in lint.stderr.splitlines()
                      if "outdated mandoc.db" not in line]
        self.assertEqual(complaints, [])
        self.assertEqual(lint.returncode, 0)
