"""The build as a packager meets it: what make install puts where, and the same bytes twice."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCES = ("Makefile", "src", "doc", "bench")


def make(directory, *targets):
    subprocess.run(["make", "-s", "-C", directory, *targets], check=True,
                   stdout=subprocess.DEVNULL)


def fresh_tree(parent, name):
    tree = os.path.join(parent, name)
    os.makedirs(tree)
    for entry in SOURCES:
        source = os.path.join(ROOT, entry)
        (shutil.copytree if os.path.isdir(source) else shutil.copy)(source,
                                                                    os.path.join(tree, entry))
    return tree


class Build(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def test_two_builds_in_different_places_give_the_same_bytes(self):
        trees = [fresh_tree(self.tmp, name) for name in ("one", "another/place")]
        for tree in trees:
            make(tree, "build/logrelay.stripped")
        for artefact in ("build/logrelay", "build/logrelay.stripped"):
            with self.subTest(artefact):
                first, second = (pathlib.Path(t, artefact).read_bytes() for t in trees)
                self.assertTrue(first == second, "the two builds differ")

    def test_the_program_is_static_with_no_writable_code(self):
        tree = fresh_tree(self.tmp, "tree")
        make(tree, "build/logrelay.stripped")
        headers = subprocess.run(["readelf", "-lW", os.path.join(tree, "build/logrelay.stripped")],
                                 capture_output=True, text=True, check=True).stdout
        self.assertNotIn("INTERP", headers)
        self.assertNotIn("DYNAMIC", headers)
        flags = re.findall(r"^\s*LOAD\s+(?:\S+\s+){5}(.+?)\s+0x", headers, re.M)
        self.assertTrue(flags)
        for f in flags:
            self.assertFalse("W" in f and "E" in f, f"a segment is writable and executable: {f}")

    def test_install_and_uninstall_honour_destdir_and_prefix(self):
        tree = fresh_tree(self.tmp, "tree")
        dest = os.path.join(self.tmp, "dest")
        make(tree, "install", f"DESTDIR={dest}", "PREFIX=/opt/lr")
        binary = os.path.join(dest, "opt/lr/bin/logrelay")
        manual = os.path.join(dest, "opt/lr/share/man/man8/logrelay.8")
        self.assertEqual(os.stat(binary).st_mode & 0o777, 0o755)
        self.assertEqual(os.stat(manual).st_mode & 0o777, 0o644)
        sections = subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True,
                                  check=True).stdout
        self.assertNotIn(".symtab", sections, "installed unstripped")

        make(tree, "uninstall", f"DESTDIR={dest}", "PREFIX=/opt/lr")
        self.assertFalse(os.path.exists(binary))
        self.assertFalse(os.path.exists(manual))
