"""The build as a packager meets it, for each target: what make install puts where, what the
program is made of, and the same bytes twice."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCES = ("Makefile", "VERSION", "src", "doc", "bench", "scripts", "tests/build/canary_probe.cpp")
# What the builds see of the environment: nothing of the caller's but the path. A packager's
# CXXFLAGS, or a calling make's MAKEFLAGS with an ARCH=, would change what is built and checked.
BUILD_ENVIRONMENT = {"PATH": os.environ.get("PATH", os.defpath), "LC_ALL": "C"}

HOST = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                      check=True).stdout.strip()
# The host's own target unless named: make check-cross names every one.
TARGETS = os.environ.get("LOGRELAY_TARGETS", HOST).split()
# Per target: readelf's name for the machine, what else its header must show where one name
# covers two ABIs, and the largest page size its kernels use, which the layout of the segments
# must allow (arm64, ppc64el and MIPS kernels may use 64 KiB pages).
MACHINES = {
    "amd64": ("Advanced Micro Devices X86-64", (), 0x1000),
    "arm64": ("AArch64", (), 0x10000),
    "armel": ("ARM", (r"Flags:.*soft-float ABI",), 0x1000),
    "armhf": ("ARM", (r"Flags:.*hard-float ABI",), 0x1000),
    "i386": ("Intel 80386", (), 0x1000),
    "mips64el": ("MIPS R3000", (r"Class:\s+ELF64", r"Data:.*little endian"), 0x10000),
    "mipsel": ("MIPS R3000", (r"Class:\s+ELF32", r"Flags:.*\bo32\b", r"Data:.*little endian"),
               0x10000),
    "ppc64el": ("PowerPC64", (r"Data:.*little endian", r"Flags:.*abiv2"), 0x10000),
    "s390x": ("IBM S/390", (r"Class:\s+ELF64",), 0x1000),
}
INSTALLED_MAX = 6 * 1024


def make(directory, arch, *targets, umask=None, environment=None):
    """make in `directory` for one target; the host's own is built as with no ARCH at all."""
    named = [] if arch == HOST else [f"ARCH={arch}"]
    command = ["make", "-s", "-C", directory, *named, *targets]
    if umask is not None:
        command = ["sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *command]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   env={**BUILD_ENVIRONMENT, **(environment or {})})


def output_of(arch):
    return "build" if arch == HOST else f"build/{arch}"


def fresh_tree(parent, name, entries=SOURCES):
    tree = os.path.join(parent, name)
    os.makedirs(tree)
    for entry in entries:
        source, copy = os.path.join(ROOT, entry), os.path.join(tree, entry)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, copy)
    return tree


def readelf(option, path):
    return subprocess.run(["readelf", option, "-W", path], capture_output=True, text=True,
                          check=True).stdout


def segments(path):
    """(type, offset, address, memory size, flags, alignment) of each program header."""
    rows = re.findall(r"^\s*(\w+)\s+(0x\w+)\s+(0x\w+)\s+0x\w+\s+0x\w+\s+(0x\w+)\s+(.+?)\s+(0x\w+)$",
                      readelf("-l", path), re.M)
    return [(kind, int(offset, 16), int(address, 16), int(size, 16), flags, int(align, 16))
            for kind, offset, address, size, flags, align in rows]


class InTempDir(unittest.TestCase):
    """A test with a temporary directory of its own, self.tmp."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name


class Build(InTempDir):
    def test_two_builds_in_different_places_give_the_same_bytes(self):
        trees = [fresh_tree(self.tmp, name) for name in ("one", "another/place")]
        for arch in TARGETS:
            for tree in trees:
                make(tree, arch, f"{output_of(arch)}/logrelay.stripped")
            for artefact in ("logrelay", "logrelay.stripped"):
                with self.subTest(arch=arch, artefact=artefact):
                    first, second = (pathlib.Path(t, output_of(arch), artefact).read_bytes()
                                     for t in trees)
                    self.assertTrue(first == second, "the two builds differ")

    def test_the_link_map_beside_the_program_leaves_its_bytes_as_they_are(self):
        # The release's notes are made from the map, so the program must be the one a link
        # without it makes: make's own command, run again with the map left out.
        tree = fresh_tree(self.tmp, "tree")
        for arch in TARGETS:
            with self.subTest(arch):
                program = os.path.join(output_of(arch), "logrelay")
                make(tree, arch, program)
                named = [] if arch == HOST else [f"ARCH={arch}"]
                commands = subprocess.run(["make", "-s", "-n", "-B", "-C", tree, *named, program],
                                          capture_output=True, text=True, check=True,
                                          env=BUILD_ENVIRONMENT).stdout
                link = next(line for line in commands.splitlines() if "-Wl,-Map=" in line)
                words = link.split()
                self.assertIn(f"-Wl,-Map={program}.map", words)
                words = [w for w in words if not w.startswith("-Wl,-Map=")]
                words[words.index("-o") + 1] = os.path.join(self.tmp, f"unmapped-{arch}")
                subprocess.run(words, cwd=tree, check=True, env=BUILD_ENVIRONMENT)
                self.assertIn(f"OUTPUT({program} ",
                              pathlib.Path(tree, f"{program}.map").read_text())
                self.assertTrue(pathlib.Path(tree, program).read_bytes() ==
                                pathlib.Path(self.tmp, f"unmapped-{arch}").read_bytes(),
                                "the map changed the program")

    def test_the_program_is_static_with_no_writable_code_and_loads_on_its_pages(self):
        tree = fresh_tree(self.tmp, "tree")
        for arch in TARGETS:
            with self.subTest(arch):
                machine, abi, page = MACHINES[arch]
                make(tree, arch, f"{output_of(arch)}/logrelay.stripped")
                program = os.path.join(tree, output_of(arch), "logrelay.stripped")
                header = readelf("-h", program)
                self.assertRegex(header, rf"Machine:\s+{re.escape(machine)}\n")
                for shows in abi:
                    self.assertRegex(header, shows)
                headers = segments(program)
                kinds = [kind for kind, *_ in headers]
                self.assertNotIn("INTERP", kinds)
                self.assertNotIn("DYNAMIC", kinds)
                # Without this header some kernels make the stack executable.
                self.assertIn("GNU_STACK", kinds)
                for kind, _, _, _, flags, _ in headers:
                    self.assertFalse("W" in flags and "E" in flags,
                                     f"{kind} is writable and executable: {flags}")
                # Each loaded segment must map from a page boundary of the file, and no two
                # may share a page, or the second mapping takes the page from the first.
                pages = []
                for _, offset, address, size, flags, align in (h for h in headers
                                                               if h[0] == "LOAD"):
                    self.assertGreaterEqual(align, page, f"LOAD {flags} aligned to {align:#x}")
                    self.assertEqual(offset % page, address % page, f"LOAD {flags}")
                    pages.append(range(address // page, (address + size - 1) // page + 1))
                self.assertTrue(pages)
                for a, b in zip(pages, pages[1:]):
                    self.assertLess(a[-1], b[0], f"two segments share a page of {page:#x}")

    def test_the_stack_protector_has_a_canary_of_its_own_in_each_run_and_catches_zeros(self):
        # A probe built as the program is, run twice, natively or under the target's emulator.
        tree = fresh_tree(self.tmp, "tree")
        for arch in TARGETS:
            with self.subTest(arch):
                probe = os.path.join(tree, output_of(arch), "canary_probe.run")
                make(tree, arch, os.path.relpath(probe, tree))
                canaries = []
                for _ in range(2):
                    run = subprocess.run([probe], capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    found = re.fullmatch(r"canary ([0-9a-f]+)\nzeros caught\n", run.stdout)
                    self.assertTrue(found, run.stdout)
                    canaries.append(found[1])
                self.assertNotEqual(canaries[0], canaries[1], "the same canary in two runs")

    def test_install_and_uninstall_honour_destdir_and_prefix(self):
        tree = fresh_tree(self.tmp, "tree")
        for arch in TARGETS:
            with self.subTest(arch):
                dest = os.path.join(self.tmp, "dest-" + arch)
                make(tree, arch, "install", f"DESTDIR={dest}", "PREFIX=/opt/lr")
                binary = os.path.join(dest, "opt/lr/bin/logrelay")
                manual = os.path.join(dest, "opt/lr/share/man/man8/logrelay.8")
                self.assertEqual(os.stat(binary).st_mode & 0o777, 0o755)
                self.assertEqual(os.stat(manual).st_mode & 0o777, 0o644)
                self.assertRegex(readelf("-h", binary),
                                 rf"Machine:\s+{re.escape(MACHINES[arch][0])}\n")
                self.assertNotIn(".symtab", readelf("-S", binary), "installed unstripped")
                self.assertLessEqual(os.path.getsize(binary), INSTALLED_MAX)

                make(tree, arch, "uninstall", f"DESTDIR={dest}", "PREFIX=/opt/lr")
                self.assertFalse(os.path.exists(binary))
                self.assertFalse(os.path.exists(manual))
