"""The release as a distribution takes it: one version wherever one is shown, a tarball of the
committed tree, and the same tarball, programs, notes and sums from two clones that differ in all
a user's settings can make them differ in; an SBOM and a note of the sources that say what the
link maps and dpkg say; and sums whose signature fails once a byte changes."""

import datetime
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from test_build import (BUILD_ENVIRONMENT, HOST, ROOT, SOURCES, TARGETS, InTempDir, fresh_tree,
                        make, output_of)

with open(os.path.join(ROOT, "VERSION")) as f:
    VERSION = f.read().strip()
NAME = f"logrelay-{VERSION}"
# What a clone holds that the release is made from: the sources, and what says what goes in
# the tarball; debian/ only where this tree has it (a tarball leaves it out).
RELEASED = (*SOURCES, ".gitattributes", ".git_archival.txt", *(("debian",) if os.path.isdir(
    os.path.join(ROOT, "debian")) else ()))
# What make release writes beside the tarball and the programs.
NOTES = (f"{NAME}-SOURCES.txt", f"{NAME}.cdx.json")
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
    # As a checkout holds it, for git archive to fill in: in an unpacked tarball it is filled.
    with open(os.path.join(tree, ".git_archival.txt"), "w") as f:
        f.write("revision: $Format:%H$\ncommitted: $Format:%ct$\n")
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
        sums, files = [], []
        for tree, umask in clones:
            make(tree, HOST, "release", f"RELEASE_ARCHES={' '.join(TARGETS)}", "INSTALL_DEPS=0",
                 umask=umask)
            dist = os.path.join(tree, "dist")
            check = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=dist,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            with open(os.path.join(dist, "SHA256SUMS")) as f:
                sums.append(f.read())
            files.append({name: pathlib.Path(dist, name).read_bytes()
                          for name in sorted(os.listdir(dist))})
        listed = [line.split("  ", 1)[1] for line in sums[0].splitlines()]
        self.assertEqual(sorted(listed),
                         sorted([f"{NAME}.tar.gz", *(f"{NAME}-{arch}" for arch in TARGETS),
                                 *NOTES]))
        # Every file but the sums is summed, and none is signed without SIGN.
        self.assertEqual(sorted(files[0]), sorted([*listed, "SHA256SUMS"]))
        self.assertEqual(sums[0], sums[1])
        for name in files[0]:
            with self.subTest(name):
                self.assertTrue(files[0][name] == files[1].get(name), "the two releases differ")


def link_command(tree, arch):
    """The words of make's own command that links the target's program."""
    named = [] if arch == HOST else [f"ARCH={arch}"]
    commands = subprocess.run(["make", "-s", "-n", "-B", "-C", tree, *named,
                               f"{output_of(arch)}/logrelay"], capture_output=True, text=True,
                              check=True, env=BUILD_ENVIRONMENT).stdout
    return next(line for line in commands.splitlines() if "-Wl,-Map=" in line).split()


def linked(link_map):
    """What a link map shows went into the program: the archive members taken, as
    'libc.a(read.o)', the objects of packages that it loaded, and how many objects the compiler
    made of the program's own sources (temporary files, gone once linked)."""
    head = link_map.split("\nMemory Configuration", 1)[0]
    members = {f"{os.path.basename(archive)}({member})"
               for archive, member in re.findall(r"^(\S+\.a)\((\S+?)\)", head, re.M)}
    objects = [path for path in re.findall(r"^LOAD (\S+\.o)$", link_map, re.M)]
    return (members, {os.path.basename(p) for p in objects if os.path.exists(p)},
            sum(not os.path.exists(p) for p in objects))


def dpkg_query(form, package):
    return subprocess.run(["dpkg-query", "-W", "-f", form, package], capture_output=True,
                          text=True, check=True).stdout


@unittest.skipIf(shutil.which("git") is None, "git not installed: make dist archives a commit")
class WhatTheReleaseSays(unittest.TestCase):
    """One release of every target, whose notes are checked against its link maps and dpkg."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = clone(cls.tmp.name, "tree")
        make(cls.tree, HOST, "release", f"RELEASE_ARCHES={' '.join(TARGETS)}", "INSTALL_DEPS=0")
        cls.dist = os.path.join(cls.tree, "dist")
        with open(os.path.join(cls.dist, f"{NAME}.cdx.json")) as f:
            cls.sbom = json.load(f)
        with open(os.path.join(cls.dist, f"{NAME}-SOURCES.txt")) as f:
            cls.note = f.read()
        cls.revision = subprocess.run(["git", "-C", cls.tree, "rev-parse", "HEAD"],
                                      capture_output=True, text=True, check=True).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_sbom_lists_for_each_program_exactly_what_its_link_map_shows(self):
        self.assertEqual(self.sbom["metadata"]["timestamp"], COMMIT_TIME[:19] + "Z")
        self.assertEqual(self.sbom["metadata"]["component"]["pedigree"]["commits"],
                         [{"uid": self.revision}])
        tarball = pathlib.Path(self.dist, f"{NAME}.tar.gz").read_bytes()
        self.assertIn({"type": "file", "bom-ref": f"{NAME}.tar.gz", "name": f"{NAME}.tar.gz",
                       "version": VERSION, "licenses": [{"license": {"id": "MIT"}}],
                       "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(tarball).hexdigest()},
                                  {"alg": "SHA-512", "content": hashlib.sha512(tarball).hexdigest()}],
                       "pedigree": {"commits": [{"uid": self.revision}]}},
                      self.sbom["components"])
        programs = {c["name"]: c for c in self.sbom["components"] if c["type"] == "application"}
        self.assertEqual(sorted(programs), sorted(f"{NAME}-{arch}" for arch in TARGETS))
        depends = {d["ref"]: d.get("dependsOn", []) for d in self.sbom["dependencies"]}
        for arch in TARGETS:
            with self.subTest(arch):
                name = f"{NAME}-{arch}"
                program = programs[name]
                words = link_command(self.tree, arch)
                sources = words[words.index("-o") + 2:]
                members, objects, own = linked(pathlib.Path(
                    self.tree, output_of(arch), "logrelay.map").read_text())
                libgcc = {m for m in members if m.startswith("libgcc")}
                # The README's and debian/copyright's statements say that none is linked.
                self.assertEqual(libgcc, set(), "an object of libgcc is linked")
                self.assertEqual(own, len(sources))
                parts = {part["name"]: part for part in program["components"]}
                self.assertEqual(sorted(parts), sorted(["logrelay", "dietlibc",
                                                        *(["libgcc"] if libgcc else [])]))
                listed = {name: [c["name"] for c in part["components"]]
                          for name, part in parts.items()}
                self.assertEqual(listed["logrelay"], sources)
                self.assertEqual(sorted(listed["dietlibc"]), sorted((members - libgcc) | objects))
                self.assertEqual(sorted(listed.get("libgcc", [])), sorted(libgcc))

                version = dpkg_query("${source:Version}", f"dietlibc-dev:{arch}")
                self.assertEqual(parts["dietlibc"]["version"], version)
                self.assertEqual(parts["dietlibc"]["purl"],
                                 f"pkg:deb/debian/dietlibc@{version}?arch=source")
                self.assertEqual(parts["dietlibc"]["licenses"],
                                 [{"license": {"id": "GPL-2.0-only"}}])
                self.assertEqual(parts["logrelay"]["licenses"], [{"license": {"id": "MIT"}}])
                self.assertEqual(program["licenses"], [{"expression": "MIT AND GPL-2.0-only"}])
                self.assertIn({"name": "logrelay:architecture", "value": arch},
                              program["properties"])
                data = pathlib.Path(self.dist, name).read_bytes()
                self.assertEqual(program["hashes"], [
                    {"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
                    {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}])
                self.assertEqual(sorted(depends[name]),
                                 sorted(part["bom-ref"] for part in parts.values()))

    def test_the_note_names_each_programs_sources_compiler_and_flags(self):
        for arch in TARGETS:
            with self.subTest(arch):
                words = link_command(self.tree, arch)
                compiler = words[1]
                version = subprocess.run([compiler, "--version"], capture_output=True,
                                         text=True, check=True).stdout.splitlines()[0]
                flags = " ".join(words[2:words.index(next(w for w in words
                                                          if w.startswith("-Wl,-Map=")))])
                dietlibc = dpkg_query("${source:Package} ${source:Version}",
                                      f"dietlibc-dev:{arch}")
                entry = re.search(rf"^{re.escape(NAME)}-{arch}\n((?:  .*\n)+)", self.note, re.M)
                self.assertTrue(entry, f"no entry for {arch}")
                rows = dict(re.findall(r"^  (\S+(?: by)?) +(.*)$", entry[1], re.M))
                self.assertEqual(rows["logrelay"],
                                 f"{NAME}.tar.gz, git revision {self.revision}; MIT")
                self.assertRegex(rows["dietlibc"],
                                 rf"^Debian source package {re.escape(dietlibc)}, .*; GPL-2.0-only$")
                self.assertTrue(rows["compiler"].startswith(f"{version}, from "),
                                rows["compiler"])
                self.assertEqual(rows["flags"], flags)
                self.assertEqual(rows["libgcc"], "none of its objects linked")

    @unittest.skipIf(shutil.which("gpg") is None,
                     "gpg not installed (scripts/install-deps check installs it)")
    def test_signed_sums_verify_and_fail_once_a_byte_of_a_program_or_of_the_sums_changes(self):
        home = tempfile.mkdtemp()
        keys = {"GNUPGHOME": home}
        # The agent goes before its home does.
        self.addCleanup(shutil.rmtree, home)
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"],
                        env={**BUILD_ENVIRONMENT, **keys})
        subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                        "logrelay test <test@example.org>", "ed25519", "sign", "never"],
                       check=True, capture_output=True, env={**BUILD_ENVIRONMENT, **keys})
        key = re.search(r"^fpr:+(\w+):", subprocess.run(
            ["gpg", "--batch", "--with-colons", "--list-secret-keys"], capture_output=True,
            text=True, check=True, env={**BUILD_ENVIRONMENT, **keys}).stdout, re.M)[1]
        tree = os.path.join(home, "tree")
        shutil.copytree(self.tree, tree, symlinks=True)
        make(tree, HOST, "release", f"RELEASE_ARCHES={HOST}", "INSTALL_DEPS=0",
             f"SIGN={key}", environment=keys)
        # A user checks the signature of the sums, then the files against the sums.
        for changed, fails in ((None, None), (f"{NAME}-{HOST}", "sha256sum"),
                               ("SHA256SUMS", "gpg")):
            with self.subTest(changed=changed):
                dist = os.path.join(home, f"dist-{changed}")
                shutil.copytree(os.path.join(tree, "dist"), dist)
                if changed:
                    with open(os.path.join(dist, changed), "r+b") as f:
                        f.seek(40)
                        byte = f.read(1)
                        f.seek(40)
                        f.write(bytes([byte[0] ^ 1]))
                checks = {"gpg": ["gpg", "--batch", "--verify", "SHA256SUMS.asc",
                                  "SHA256SUMS"],
                          "sha256sum": ["sha256sum", "--strict", "-c", "SHA256SUMS"]}
                for check, command in checks.items():
                    run = subprocess.run(command, cwd=dist, capture_output=True, text=True,
                                         env={**BUILD_ENVIRONMENT, **keys})
                    if check == fails:
                        self.assertNotEqual(run.returncode, 0, f"{check} passed")
                        break
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_a_release_from_the_unpacked_tarball_takes_the_revision_and_time_git_gave_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            with tarfile.open(os.path.join(self.dist, f"{NAME}.tar.gz")) as archive:
                # The safe filter where this Python has one: a release tree needs nothing it drops.
                archive.extractall(tmp, **({"filter": "data"} if hasattr(tarfile, "data_filter")
                                           else {}))
            tree = os.path.join(tmp, NAME)
            make(tree, HOST, "release", f"RELEASE_ARCHES={HOST}", "INSTALL_DEPS=0")
            dist = os.path.join(tree, "dist")
            # No git to archive: all but the tarball, summed.
            self.assertEqual(sorted(os.listdir(dist)),
                             sorted(["SHA256SUMS", f"{NAME}-{HOST}", *NOTES]))
            check = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=dist,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            with open(os.path.join(dist, f"{NAME}.cdx.json")) as f:
                sbom = json.load(f)
            self.assertEqual(sbom["metadata"]["timestamp"], COMMIT_TIME[:19] + "Z")
            self.assertEqual(sbom["metadata"]["component"]["pedigree"]["commits"],
                             [{"uid": self.revision}])
            self.assertEqual(pathlib.Path(dist, f"{NAME}-{HOST}").read_bytes(),
                             pathlib.Path(self.dist, f"{NAME}-{HOST}").read_bytes())


class WhereLibgccIsLinked(InTempDir):
    # No target's program takes anything from libgcc, so a probe that divides numbers twice as
    # wide as a register does, linked by diet as the program is, shows what the notes then say.
    def test_the_notes_name_libgcc_with_its_exception_and_the_members_taken(self):
        source = pathlib.Path(self.tmp, "probe.c")
        source.write_text("#if defined(__SIZEOF_INT128__)\ntypedef unsigned __int128 wide;\n"
                          "#else\ntypedef unsigned long long wide;\n#endif\n"
                          "volatile wide a = 1000, b = 7;\n"
                          "int main(void) { return (int)(a / b); }\n")
        dist = pathlib.Path(self.tmp, "dist")
        dist.mkdir()
        program, link_map = dist / f"{NAME}-{HOST}", pathlib.Path(self.tmp, "probe.map")
        subprocess.run(["diet", "gcc", "-Os", f"-Wl,-Map={link_map}", "-o", program, source],
                       check=True, env=BUILD_ENVIRONMENT)
        members = {m for m in linked(link_map.read_text())[0] if m.startswith("libgcc")}
        self.assertTrue(members, "the probe took nothing from libgcc")
        manifest = os.path.join(ROOT, "scripts", "release-manifest")
        record = pathlib.Path(self.tmp, "record.json")
        with open(record, "w") as f:
            subprocess.run([manifest, "record", "--arch", HOST, "--map", link_map,
                            "--compiler", "gcc", "--sources", "probe.c", "--", "-Os"],
                           check=True, stdout=f, env=BUILD_ENVIRONMENT)
        subprocess.run([manifest, "write", "--dist", dist, "--version", VERSION,
                        "--tarball", f"{NAME}.tar.gz", record], check=True,
                       env=BUILD_ENVIRONMENT)

        sbom = json.loads((dist / f"{NAME}.cdx.json").read_text())
        component = next(c for c in sbom["components"] if c["name"] == program.name)
        self.assertEqual(component["licenses"], [{"expression": "MIT AND GPL-2.0-only AND "
                                                  "GPL-3.0-or-later WITH GCC-exception-3.1"}])
        libgcc = next(c for c in component["components"] if c["name"] == "libgcc")
        self.assertEqual(libgcc["licenses"],
                         [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}])
        self.assertEqual(sorted(c["name"] for c in libgcc["components"]), sorted(members))
        archive = re.search(r"^LOAD (\S+/libgcc\.a)$", link_map.read_text(), re.M)[1]
        owner = subprocess.run(["dpkg-query", "-S", os.path.realpath(archive)],
                               capture_output=True, text=True, check=True).stdout.split(":")[0]
        origin = dpkg_query("${source:Package} ${source:Version}", owner)
        self.assertEqual(libgcc["purl"], "pkg:deb/debian/{}@{}?arch=source".format(
            *origin.split()))
        note = (dist / f"{NAME}-SOURCES.txt").read_text()
        self.assertRegex(note, rf"\n  libgcc +Debian source package {re.escape(origin)}, from "
                               r".*; GPL-3\.0-or-later WITH GCC-exception-3\.1\n +whose exception")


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
