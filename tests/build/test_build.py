"""The build as a packager meets it, for each target: what make install puts where, what the
program is made of, and the same bytes twice."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from lib.paths import REPO
from trees import (BUILD_ENVIRONMENT, HOST, PIN, RELEASE_SETTING, TABLE, TARGETS, fresh_tree,
                   link_command, make, output_of, released_output)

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


def machine(arch):
    """From the target's row: readelf's name for the machine, what else its header must show
    where one name covers several ABIs, as (field, part) pairs, and the largest page size its
    kernels use, which the layout of the segments must allow."""
    row = TABLE[arch]
    shows = [tuple(s.strip() for s in item.split(":", 1))
             for item in (row["shows"] or "").split(";") if item.strip()]
    return row["machine"], shows, int(row["pages"], 16)


def header_shows(header, field, part):
    return re.search(rf"^\s*{re.escape(field)}:.*{re.escape(part)}", header, re.M)


@each_target
def test_the_program_is_static_with_no_writable_code_and_loads_on_its_pages(tree, arch):
    name, abi, page = machine(arch)
    make(tree, arch, f"{output_of(arch)}/logrelay.stripped")
    program = os.path.join(tree, output_of(arch), "logrelay.stripped")
    header = readelf("-h", program)
    assert re.search(rf"Machine:\s+{re.escape(name)}\n", header), header
    for field, part in abi:
        assert header_shows(header, field, part), header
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
    assert re.search(rf"Machine:\s+{re.escape(machine(arch)[0])}\n", readelf("-h", binary))
    assert ".symtab" not in readelf("-S", binary), "installed unstripped"
    assert binary.stat().st_size <= INSTALLED_MAX

    make(tree, arch, "uninstall", f"DESTDIR={dest}", "PREFIX=/opt/lr")
    assert not binary.exists()
    assert not manual.exists()


@pytest.mark.skipif(not os.path.isdir(os.path.join(REPO, "debian")),
                    reason="no debian/ in this tree")
def test_the_package_builds_for_the_targets_whose_dietlibc_debian_ships():
    # The package links the distribution's dietlibc-dev, which Debian has for no target whose
    # dietlibc is a port of ours: debian/control names every other target of the table.
    with open(os.path.join(REPO, "debian", "control")) as f:
        listed = re.search(r"^Architecture: (.+)$", f.read(), re.M)[1].split()
    assert sorted(listed) == sorted(arch for arch, row in TABLE.items() if not row["port"])


# Which dietlibc a program links: a cross program, and every released one, the one built here
# from the pinned source; the host's own by default, as make install and the package build it,
# the distribution's dietlibc-dev.
@pytest.mark.skipif(HOST not in TARGETS, reason="builds the host's own row")
@pytest.mark.parametrize("which", ["cross", "released host", "host"])
def test_each_program_links_the_dietlibc_its_build_asks_for(tree, which):
    if which == "cross":
        arch = next((a for a in TARGETS if a != HOST), None)
        if arch is None:
            pytest.skip("no cross target named")
    else:
        arch = HOST
    released = which == "released host"
    output = released_output(arch) if released else output_of(arch)
    make(tree, arch, *([RELEASE_SETTING] if released else []), f"{output}/logrelay")
    link_map = pathlib.Path(tree, output, "logrelay.map").read_text()
    loaded = re.findall(r"^LOAD (\S+)$", link_map, re.M)
    # The compiler's objects of the program's own sources are gone once linked.
    libraries = [path for path in loaded if os.path.exists(path) and "diet" in path]
    if which == "host":
        owners = {subprocess.run(["dpkg-query", "-S", os.path.realpath(path)],
                                 capture_output=True, text=True, check=True).stdout.split(":")[0]
                  for path in libraries}
        assert owners == {"dietlibc-dev"}, libraries
        assert any(p.endswith("libc.a") for p in libraries)
        return
    home = os.path.join(tree, "build", "dietlibc", arch)
    assert [p for p in libraries if not os.path.realpath(p).startswith(home)] == [], \
        "a dietlibc that is not the one built here"
    assert any(p.endswith("dietlibc.a") for p in libraries)
    # The wrapper says what it runs: the target's includes are the built source's too, and no
    # directory of the system's that exists is searched but the compiler's own.
    words = link_command(tree, arch, released=released)
    shown = subprocess.run([words[0], "-v", *words[1:]], cwd=tree, capture_output=True,
                           text=True, check=True, env=BUILD_ENVIRONMENT).stderr
    assert f"-isystem {home}/include " in shown, shown
    assert [word for word in shown.split() if "/usr/lib/" in word and
            not re.search(r"/usr/lib/gcc(-cross)?/", word) and
            os.path.exists(word.removeprefix("-L"))] == [], shown


PATCH_ADDS = "--- /dev/null\n+++ b/logrelay-probe\n@@ -0,0 +1 @@\n+patched\n"
PATCH_FAILS = "--- a/Makefile\n+++ b/Makefile\n@@ -1 +1 @@\n-no such line\n+another\n"


@pytest.mark.parametrize("patches, fails", [
    ({}, None),
    ({"series": "# ours, in order\n\nprobe.patch\n", "probe.patch": PATCH_ADDS}, None),
    ({"series": "broken.patch\n", "broken.patch": PATCH_FAILS},
     "dietlibc/patches/broken.patch does not apply to dietlibc"),
], ids=["no series", "a patch", "a patch that does not apply"])
def test_our_patches_are_applied_in_the_order_of_their_series(tmp_path, patches, fails):
    tree = fresh_tree(tmp_path, "tree")
    directory = pathlib.Path(tree, "dietlibc", "patches")
    shutil.rmtree(directory, ignore_errors=True)
    if patches:
        directory.mkdir()
    for name, text in patches.items():
        (directory / name).write_text(text)
    build = os.path.join(tree, "build", "dietlibc")
    run = subprocess.run([os.path.join(tree, "scripts", "dietlibc"), "build", build, HOST],
                         capture_output=True, text=True, env=BUILD_ENVIRONMENT)
    if fails:
        assert run.returncode != 0
        assert fails in run.stderr, run.stderr
        return
    assert run.returncode == 0, run.stderr
    probe = pathlib.Path(build, HOST, "logrelay-probe")
    assert probe.exists() == bool(patches), "the patch was not applied"
    name = TABLE[HOST]["dietlibc"]
    assert pathlib.Path(build, HOST, f"bin-{name}", "dietlibc.a").exists()


def test_a_new_row_is_a_target_that_fails_clearly_where_dietlibc_has_no_code_for_it(tmp_path):
    # A row with the host's own tools and a dietlibc name that the source has no code for.
    tree = fresh_tree(tmp_path, "tree")
    row = TABLE[HOST]
    with open(os.path.join(tree, "mk", "targets.table"), "a") as f:
        f.write(f"nosuch | {row['triplet']} | nosuch | - | - | - | - | - | 0x1000 | - | -\n")
    run = subprocess.run(["make", "-s", "-C", tree, "ARCH=nosuch", "build/nosuch/logrelay"],
                         capture_output=True, text=True, env=BUILD_ENVIRONMENT)
    assert run.returncode != 0
    assert f"dietlibc {PIN['version']} has no code for nosuch (nosuch/)" in run.stderr, \
        run.stderr


@pytest.mark.parametrize("change, says", [
    (("version", "0.34~cvs20160606-999"),
     ["pins dietlibc 0.34~cvs20160606-999, which trixie at ", "no longer has",
      "To move the pin, set version in "]),
    (("dsc-sha256", "0" * 64), ["has SHA-256 ", f"says {'0' * 64}: refusing it"]),
], ids=["a version the archive no longer has", "another .dsc"])
def test_a_pin_the_archive_does_not_match_stops_the_fetch_and_says_why(tmp_path, change, says):
    tree = fresh_tree(tmp_path, "tree")
    pin = pathlib.Path(tree, "dietlibc", "pin")
    key, value = change
    pin.write_text(re.sub(rf"^{key} .*$", f"{key}  {value}", pin.read_text(), flags=re.M))
    # A cache of its own: the files already fetched would otherwise stand for the archive.
    run = subprocess.run([os.path.join(tree, "scripts", "dietlibc"), "fetch", tmp_path / "out"],
                         capture_output=True, text=True,
                         env={**BUILD_ENVIRONMENT, "LOGRELAY_CACHE": str(tmp_path / "cache")})
    assert run.returncode != 0
    for words in says:
        assert words in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()


def cut_off(command):
    """`command` with the network cut, where this user may cut it; None where not."""
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return None
    return ["unshare", "--net", *command]


# The pinned source at hand, beside the tree as a release's files lie around its unpacked
# tarball: used with the network cut and no cache, unless it is not the pinned one; and with
# neither it nor the network, the fetch names the archive it could not reach, not the version.
DSC = f"dietlibc_{PIN['version'].split(':')[-1]}.dsc"


@pytest.mark.parametrize("beside, says", [
    ("released", None),
    ("another", [f"/{DSC}, beside the tree, has SHA-256 ",
                 f"says {PIN['dsc-sha256']}: refusing it"]),
    (None, ["could not fetch the index of trixie's sources from ",
            "which apt-get update reports as: W: Failed to fetch ",
            f"Offline, put the release's {DSC} and the files it lists beside the tree"]),
], ids=["the released source", "another .dsc", "no source and no network"])
def test_the_source_beside_the_tree_is_used_offline_and_checked(tmp_path, beside, says):
    tree = fresh_tree(tmp_path, "tree")
    # The files fetched already, for the release's: the cache of the tree's own builds.
    fetched = subprocess.run([os.path.join(tree, "scripts", "dietlibc"), "fetch",
                              tmp_path / "fetched"], capture_output=True, text=True,
                             check=True, env=BUILD_ENVIRONMENT).stdout.split()
    if beside == "released":
        for name in fetched:
            shutil.copy(tmp_path / "fetched" / name, tmp_path / name)
    elif beside == "another":
        (tmp_path / DSC).write_text("Format: 3.0 (quilt)\nSource: dietlibc\n")
    command = cut_off([os.path.join(tree, "scripts", "dietlibc"), "fetch", tmp_path / "out"])
    if command is None:
        pytest.skip("the network cannot be cut here: unshare --net needs root")
    cache = tmp_path / "cache"
    run = subprocess.run(command, capture_output=True, text=True,
                         env={**BUILD_ENVIRONMENT, "LOGRELAY_CACHE": str(cache)})
    if says is None:
        assert run.returncode == 0, run.stderr
        assert run.stdout.split() == fetched
        assert not cache.exists(), "the cache was used"
        return
    assert run.returncode != 0
    for words in says:
        assert words in run.stderr, run.stderr
    if beside == "another":
        assert hashlib.sha256((tmp_path / DSC).read_bytes()).hexdigest() in run.stderr
    assert not (tmp_path / "out").exists()
