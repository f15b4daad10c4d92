"""The build as a packager meets it, for each target: what make install puts where, what the
program is made of, and the same bytes twice."""

import os
import pathlib
import re
import subprocess

import pytest

from trees import BUILD_ENVIRONMENT, TARGETS, fresh_tree, link_command, make, output_of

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

each_target = pytest.mark.parametrize("arch", TARGETS)


def readelf(option, path):
    return subprocess.run(["readelf", option, "-W", path], capture_output=True, text=True,
                          check=True).stdout


def segments(path):
    """(type, offset, address, memory size, flags, alignment) of each program header."""
    rows = re.findall(r"^\s*(\w+)\s+(0x\w+)\s+(0x\w+)\s+0x\w+\s+0x\w+\s+(0x\w+)\s+(.+?)\s+(0x\w+)$",
                      readelf("-l", path), re.M)
    return [(kind, int(offset, 16), int(address, 16), int(size, 16), flags, int(align, 16))
            for kind, offset, address, size, flags, align in rows]


@pytest.fixture(scope="module")
def two_trees(tmp_path_factory):
    parent = tmp_path_factory.mktemp("two")
    return [fresh_tree(parent, name) for name in ("one", "another/place")]


@pytest.mark.parametrize("artefact", ["logrelay", "logrelay.stripped"])
@each_target
def test_two_builds_in_different_places_give_the_same_bytes(two_trees, arch, artefact):
    for tree in two_trees:
        make(tree, arch, f"{output_of(arch)}/logrelay.stripped")
    first, second = (pathlib.Path(t, output_of(arch), artefact).read_bytes() for t in two_trees)
    assert first == second, "the two builds differ"


@each_target
def test_the_link_map_beside_the_program_leaves_its_bytes_as_they_are(tree, tmp_path, arch):
    # The release's notes are made from the map, so the program must be the one a link
    # without it makes: make's own command, run again with the map left out.
    program = os.path.join(output_of(arch), "logrelay")
    make(tree, arch, program)
    words = link_command(tree, arch)
    assert f"-Wl,-Map={program}.map" in words
    words = [w for w in words if not w.startswith("-Wl,-Map=")]
    unmapped = tmp_path / "unmapped"
    words[words.index("-o") + 1] = str(unmapped)
    subprocess.run(words, cwd=tree, check=True, env=BUILD_ENVIRONMENT)
    assert f"OUTPUT({program} " in pathlib.Path(tree, f"{program}.map").read_text()
    assert pathlib.Path(tree, program).read_bytes() == unmapped.read_bytes(), \
        "the map changed the program"


@each_target
def test_the_program_is_static_with_no_writable_code_and_loads_on_its_pages(tree, arch):
    machine, abi, page = MACHINES[arch]
    make(tree, arch, f"{output_of(arch)}/logrelay.stripped")
    program = os.path.join(tree, output_of(arch), "logrelay.stripped")
    header = readelf("-h", program)
    assert re.search(rf"Machine:\s+{re.escape(machine)}\n", header), header
    for shows in abi:
        assert re.search(shows, header), header
    headers = segments(program)
    kinds = [kind for kind, *_ in headers]
    assert "INTERP" not in kinds
    assert "DYNAMIC" not in kinds
    # Without this header some kernels make the stack executable.
    assert "GNU_STACK" in kinds
    for kind, _, _, _, flags, _ in headers:
        assert not ("W" in flags and "E" in flags), f"{kind} is writable and executable: {flags}"
    # Each loaded segment must map from a page boundary of the file, and no two may share a
    # page, or the second mapping takes the page from the first.
    pages = []
    for _, offset, address, size, flags, align in (h for h in headers if h[0] == "LOAD"):
        assert align >= page, f"LOAD {flags} aligned to {align:#x}"
        assert offset % page == address % page, f"LOAD {flags}"
        pages.append(range(address // page, (address + size - 1) // page + 1))
    assert pages
    for a, b in zip(pages, pages[1:]):
        assert a[-1] < b[0], f"two segments share a page of {page:#x}"


@each_target
def test_the_stack_protector_has_a_canary_of_its_own_in_each_run_and_catches_zeros(tree, arch):
    # A probe built as the program is, run twice, natively or under the target's emulator.
    probe = os.path.join(tree, output_of(arch), "canary_probe.run")
    make(tree, arch, os.path.relpath(probe, tree))
    canaries = []
    for _ in range(2):
        run = subprocess.run([probe], capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        found = re.fullmatch(r"canary ([0-9a-f]+)\nzeros caught\n", run.stdout)
        assert found, run.stdout
        canaries.append(found[1])
    assert canaries[0] != canaries[1], "the same canary in two runs"


@each_target
def test_install_and_uninstall_honour_destdir_and_prefix(tree, tmp_path, arch):
    dest = tmp_path / "dest"
    make(tree, arch, "install", f"DESTDIR={dest}", "PREFIX=/opt/lr")
    binary = dest / "opt/lr/bin/logrelay"
    manual = dest / "opt/lr/share/man/man8/logrelay.8"
    assert binary.stat().st_mode & 0o777 == 0o755
    assert manual.stat().st_mode & 0o777 == 0o644
    assert re.search(rf"Machine:\s+{re.escape(MACHINES[arch][0])}\n", readelf("-h", binary))
    assert ".symtab" not in readelf("-S", binary), "installed unstripped"
    assert binary.stat().st_size <= INSTALLED_MAX

    make(tree, arch, "uninstall", f"DESTDIR={dest}", "PREFIX=/opt/lr")
    assert not binary.exists()
    assert not manual.exists()
