"""The release as a distribution takes it: one version wherever one is shown, a tarball of the
committed tree, and the same tarball, programs, notes and sums from two clones that differ in all
a user's settings can make them differ in; an SBOM and a note of the sources that say what the
link maps and dpkg say; and sums whose signature fails once a byte changes."""

import glob
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import tarfile

import pytest

from lib.debian import machine_release
from lib.manual import mandoc_lint
from lib.oci import PLATFORMS, Layout
from lib.paths import REPO
from lib.processes import needs
from trees import (BUILD_ENVIRONMENT, COMMIT_TIME, COMMITTED, HOST, NAME, PIN, TARGETS, VERSION,
                   clone, git, link_command, make, released_output)

# What make release writes beside the tarball and the programs.
ATTESTATION = f"{NAME}.intoto.jsonl"
NOTES = (f"{NAME}-SOURCES.txt", f"{NAME}.cdx.json", ATTESTATION)
OCI_ARCHIVE = f"{NAME}.oci.tar"

# make dist archives a commit.
needs_git = needs("git")
each_target = pytest.mark.parametrize("arch", TARGETS)


def read(*path):
    with open(os.path.join(REPO, *path)) as f:
        return f.read()


def found(pattern, text):
    match = re.search(pattern, text, re.M)
    return match[1] if match else "(none shown)"


def sums_check(dist):
    return subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=dist,
                          capture_output=True, text=True)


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


def dietlibc_source(dist):
    """dietlibc's source package in a release: its .dsc, then the files the .dsc lists."""
    dsc = f"dietlibc_{PIN['version']}.dsc"
    with open(os.path.join(dist, dsc)) as f:
        files = re.search(r"^Files:\n((?: .*\n)+)", f.read(), re.M)[1]
    return [dsc, *(line.split()[2] for line in files.splitlines())]


def dpkg_query(form, package):
    return subprocess.run(["dpkg-query", "-W", "-f", form, package], capture_output=True,
                          text=True, check=True).stdout


@needs_git
def test_the_tarball_is_the_commit_under_one_prefix_with_fixed_modes_times_and_no_name(
        tmp_path):
    tree = clone(tmp_path, "tree")
    with open(os.path.join(tree, "build-left-over"), "w") as f:
        f.write("not committed\n")
    make(tree, HOST, "dist")
    tarball = os.path.join(tree, "dist", f"{NAME}.tar.gz")
    with open(tarball, "rb") as f:
        header = f.read(10)
    # No file name (flag bit 3) and no time in the gzip header.
    assert header[3] & 0x08 == 0, "gzip stored a name"
    assert header[4:8] == b"\0\0\0\0", "gzip stored a time"
    with tarfile.open(tarball) as archive:
        members = archive.getmembers()
    names = {m.name for m in members}
    assert f"{NAME}/Makefile" in names
    assert f"{NAME}/VERSION" in names
    assert f"{NAME}/build-left-over" not in names
    # Every member, each failing one named.
    assert [m.name for m in members if m.name != NAME and not m.name.startswith(NAME + "/")] == []
    assert [m.name for m in members if m.name.startswith(f"{NAME}/debian")] == [], \
        "debian/ is in it"
    assert {m.name: oct(m.mode) for m in members if m.mode not in (0o644, 0o755)} == {}
    assert {m.name: (m.uid, m.gid) for m in members if (m.uid, m.gid) != (0, 0)} == {}
    assert {m.name: m.mtime for m in members if m.mtime != COMMITTED} == {}


@needs_git
def test_two_clones_give_the_same_release_whatever_the_users_settings(released, tmp_path):
    # The second clone asks git for the user's umask, and for CRLF line ends, and is built
    # under another umask, later, in another directory.
    other = clone(tmp_path / "another" / "place", "two",
                  [("tar.umask", "user"), ("core.autocrlf", "true")])
    make(other, HOST, "release", f"RELEASE_ARCHES={' '.join(TARGETS)}", "INSTALL_DEPS=0",
         umask=0o077)
    sums, files = [], []
    for dist in (released.dist, os.path.join(other, "dist")):
        check = sums_check(dist)
        assert check.returncode == 0, check.stdout + check.stderr
        with open(os.path.join(dist, "SHA256SUMS")) as f:
            sums.append(f.read())
        files.append({name: pathlib.Path(dist, name).read_bytes()
                      for name in sorted(os.listdir(dist))})
    listed = [line.split("  ", 1)[1] for line in sums[0].splitlines()]
    assert sorted(listed) == sorted([f"{NAME}.tar.gz", *(f"{NAME}-{arch}" for arch in TARGETS),
                                     *NOTES, OCI_ARCHIVE, *dietlibc_source(released.dist)])
    # Every file but the sums is summed, and none is signed without SIGN.
    assert sorted(files[0]) == sorted([*listed, "SHA256SUMS"])
    assert sums[0] == sums[1]
    assert [name for name in files[0] if files[0][name] != files[1].get(name)] == [], \
        "the two releases differ"


@needs_git
def test_the_sbom_names_the_commit_its_time_the_tarball_and_every_program(released):
    sbom = released.sbom
    assert sbom["metadata"]["timestamp"] == COMMIT_TIME[:19] + "Z"
    assert sbom["metadata"]["component"]["pedigree"]["commits"] == [{"uid": released.revision}]
    tarball = pathlib.Path(released.dist, f"{NAME}.tar.gz").read_bytes()
    component = next(c for c in sbom["components"] if c["bom-ref"] == f"{NAME}.tar.gz")
    fields = ("type", "name", "version", "licenses", "hashes", "pedigree")
    assert {key: component.get(key) for key in fields} == {
        "type": "file", "name": f"{NAME}.tar.gz", "version": VERSION,
        "licenses": [{"license": {"id": "MIT", "acknowledgement": "concluded"}}],
        "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(tarball).hexdigest()},
                   {"alg": "SHA-512", "content": hashlib.sha512(tarball).hexdigest()}],
        "pedigree": {"commits": [{"uid": released.revision}]}}
    programs = [c["name"] for c in sbom["components"] if c["type"] == "application"]
    assert sorted(programs) == sorted(f"{NAME}-{arch}" for arch in TARGETS)


@needs_git
@each_target
def test_the_sbom_lists_for_each_program_exactly_what_its_link_map_shows(released, arch):
    name = f"{NAME}-{arch}"
    program = {c["name"]: c for c in released.sbom["components"]
               if c["type"] == "application"}[name]
    depends = {d["ref"]: d.get("dependsOn", []) for d in released.sbom["dependencies"]}
    words = link_command(released.tree, arch, released=True)
    sources = words[words.index("-o") + 2:]
    members, objects, own = linked(pathlib.Path(
        released.tree, released_output(arch), "logrelay.map").read_text())
    libgcc = {m for m in members if m.startswith("libgcc")}
    # The README's and debian/copyright's statements say that none is linked.
    assert libgcc == set(), "an object of libgcc is linked"
    assert own == len(sources)
    parts = {part["name"]: part for part in program["components"]}
    assert sorted(parts) == sorted(["logrelay", "dietlibc", *(["libgcc"] if libgcc else [])])
    listed = {name: [c["name"] for c in part["components"]] for name, part in parts.items()}
    assert listed["logrelay"] == sources
    assert sorted(listed["dietlibc"]) == sorted((members - libgcc) | objects)
    assert sorted(listed.get("libgcc", [])) == sorted(libgcc)

    version = PIN["version"]
    assert parts["dietlibc"]["version"] == version
    assert parts["dietlibc"]["purl"] == f"pkg:deb/debian/dietlibc@{version}?arch=source"
    assert parts["dietlibc"]["licenses"] == [{"license": {"id": "GPL-2.0-only",
                                                          "acknowledgement": "concluded"}}]
    assert parts["logrelay"]["licenses"] == [{"license": {"id": "MIT",
                                                          "acknowledgement": "concluded"}}]
    assert program["licenses"] == [{"expression": "MIT AND GPL-2.0-only",
                                    "acknowledgement": "concluded"}]
    assert {"name": "logrelay:architecture", "value": arch} in program["properties"]
    data = pathlib.Path(released.dist, name).read_bytes()
    assert program["hashes"] == [
        {"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
        {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]
    assert sorted(depends[name]) == sorted(part["bom-ref"] for part in parts.values())


@needs_git
@each_target
def test_the_note_names_each_programs_sources_compiler_and_flags(released, arch):
    words = link_command(released.tree, arch, released=True)
    compiler = words[1]
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                             check=True).stdout.splitlines()[0]
    flags = " ".join(words[2:words.index(next(w for w in words if w.startswith("-Wl,-Map=")))])
    dietlibc = f"dietlibc {PIN['version']}"
    entry = re.search(rf"^{re.escape(NAME)}-{arch}\n((?:  .*\n)+)", released.note, re.M)
    assert entry, f"no entry for {arch}"
    rows = dict(re.findall(r"^  (\S+(?: by)?) +(.*)$", entry[1], re.M))
    assert rows["logrelay"] == f"{NAME}.tar.gz, git revision {released.revision}; MIT"
    assert re.search(rf"^Debian source package {re.escape(dietlibc)}, .*; GPL-2.0-only$",
                     rows["dietlibc"]), rows["dietlibc"]
    # Every released program's dietlibc is built here from the pinned source, with our patches.
    assert ", built from it with logrelay's patches (" in rows["dietlibc"]
    assert rows["linked by"] == "diet, built with that dietlibc from the same source"
    assert rows["compiler"].startswith(f"{version}, from "), rows["compiler"]
    assert rows["flags"] == flags
    assert rows["libgcc"] == "none of its objects linked"


@needs_git
def test_the_release_carries_dietlibcs_source_package_whole_and_names_it(released, tmp_path):
    files = dietlibc_source(released.dist)
    assert len(files) == 3, files
    for name in files:
        data = pathlib.Path(released.dist, name).read_bytes()
        component = next(c for c in released.sbom["components"] if c["name"] == name)
        assert component["type"] == "file"
        assert component["version"] == PIN["version"]
        assert component["purl"] == f"pkg:deb/debian/dietlibc@{PIN['version']}?arch=source"
        assert component["licenses"] == [{"license": {"id": "GPL-2.0-only",
                                                      "acknowledgement": "concluded"}}]
        assert component["hashes"][0] == {"alg": "SHA-256",
                                          "content": hashlib.sha256(data).hexdigest()}
        assert re.search(rf"^  {re.escape(name)}$", released.note, re.M), released.note
    assert hashlib.sha256(pathlib.Path(released.dist, files[0]).read_bytes()).hexdigest() == \
        PIN["dsc-sha256"]
    # What a user does with it: dpkg-source checks each file against the .dsc and applies
    # Debian's patches.
    run = subprocess.run(["dpkg-source", "--no-copy", "-x",
                          os.path.join(released.dist, files[0]), tmp_path / "dietlibc"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    changelog = (tmp_path / "dietlibc" / "debian" / "changelog").read_text()
    assert changelog.startswith(f"dietlibc ({PIN['version']}) ")
    assert (tmp_path / "dietlibc" / "diet.c").exists()


@pytest.fixture(scope="module")
def signed(released, tmp_path_factory):
    """A release of the host's target signed with a throwaway key, in a gpg home of its own."""
    # A short path: gpg-agent's socket lies in the home.
    home = tmp_path_factory.mktemp("gpg")
    keys = {**BUILD_ENVIRONMENT, "GNUPGHOME": str(home)}
    subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                    "logrelay test <test@example.org>", "ed25519", "sign", "never"],
                   check=True, capture_output=True, env=keys)
    try:
        key = re.search(r"^fpr:+(\w+):", subprocess.run(
            ["gpg", "--batch", "--with-colons", "--list-secret-keys"], capture_output=True,
            text=True, check=True, env=keys).stdout, re.M)[1]
        tree = home / "tree"
        shutil.copytree(released.tree, tree, symlinks=True)
        make(tree, HOST, "release", f"RELEASE_ARCHES={HOST}", "INSTALL_DEPS=0", f"SIGN={key}",
             environment=keys)
        yield tree / "dist", keys
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=keys)


@needs_git
@needs("gpg")
@pytest.mark.parametrize("changed, fails", [(None, None), (f"{NAME}-{HOST}", "sha256sum"),
                                            ("SHA256SUMS", "gpg")],
                         ids=["unchanged", "program", "SHA256SUMS"])
def test_signed_sums_verify_and_fail_once_a_byte_of_a_program_or_of_the_sums_changes(
        signed, tmp_path, changed, fails):
    signed_dist, keys = signed
    dist = tmp_path / "dist"
    shutil.copytree(signed_dist, dist)
    if changed:
        with open(dist / changed, "r+b") as f:
            f.seek(40)
            byte = f.read(1)
            f.seek(40)
            f.write(bytes([byte[0] ^ 1]))
    # A user checks the signature of the sums, then the files against the sums.
    checks = {"gpg": ["gpg", "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS"],
              "sha256sum": ["sha256sum", "--strict", "-c", "SHA256SUMS"]}
    for check, command in checks.items():
        run = subprocess.run(command, cwd=dist, capture_output=True, text=True, env=keys)
        if check == fails:
            assert run.returncode != 0, f"{check} passed"
            break
        assert run.returncode == 0, run.stdout + run.stderr


@needs_git
def test_a_release_from_the_unpacked_tarball_takes_the_revision_and_time_git_gave_it(
        released, tmp_path):
    with tarfile.open(os.path.join(released.dist, f"{NAME}.tar.gz")) as archive:
        # The safe filter where this Python has one: a release tree needs nothing it drops.
        archive.extractall(tmp_path, **({"filter": "data"} if hasattr(tarfile, "data_filter")
                                        else {}))
    tree = tmp_path / NAME
    make(tree, HOST, "release", f"RELEASE_ARCHES={HOST}", "INSTALL_DEPS=0")
    dist = tree / "dist"
    # No git to archive: all but the tarball, summed.
    assert sorted(os.listdir(dist)) == sorted(["SHA256SUMS", f"{NAME}-{HOST}", *NOTES,
                                               OCI_ARCHIVE, *dietlibc_source(dist)])
    check = sums_check(dist)
    assert check.returncode == 0, check.stdout + check.stderr
    sbom = json.loads((dist / f"{NAME}.cdx.json").read_text())
    assert sbom["metadata"]["timestamp"] == COMMIT_TIME[:19] + "Z"
    assert sbom["metadata"]["component"]["pedigree"]["commits"] == [{"uid": released.revision}]
    assert (dist / f"{NAME}-{HOST}").read_bytes() == \
        pathlib.Path(released.dist, f"{NAME}-{HOST}").read_bytes()


@needs_git
def test_the_released_files_alone_make_every_program_again_with_the_network_cut(
        released, tmp_path):
    # Only the released files, in a fresh directory, with no cache and no network, as a user
    # who has them takes them: tar xf, then make release in the unpacked tree.
    files = tmp_path / "files"
    shutil.copytree(released.dist, files)
    subprocess.run(["tar", "xf", f"{NAME}.tar.gz"], cwd=files, check=True)
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        pytest.skip("the network cannot be cut here: unshare --net needs root")
    cache = tmp_path / "cache"
    run = subprocess.run(["unshare", "--net", "make", "-s", "release",
                          f"RELEASE_ARCHES={' '.join(TARGETS)}", "INSTALL_DEPS=0"],
                         cwd=files / NAME, capture_output=True, text=True,
                         env={**BUILD_ENVIRONMENT, "LOGRELAY_CACHE": str(cache)})
    assert run.returncode == 0, run.stdout + run.stderr
    assert not cache.exists(), "the cache was used"
    dist = files / NAME / "dist"
    # Every file of the release again, byte for byte, but the tarball, which an unpacked tarball
    # does not hold, and what lists it: the SBOM, the provenance and the sums.
    tarball, sbom, lists = f"{NAME}.tar.gz", f"{NAME}.cdx.json", {"SHA256SUMS", *NOTES[1:]}
    again = sorted(os.listdir(dist))
    assert again == sorted(set(os.listdir(released.dist)) - {tarball})
    assert [name for name in again if name not in lists and
            (dist / name).read_bytes() != pathlib.Path(released.dist, name).read_bytes()] == []
    sums = [(dist / "SHA256SUMS").read_text(),
            pathlib.Path(released.dist, "SHA256SUMS").read_text()]
    sums = [[line for line in text.splitlines() if line.split("  ")[1] not in {tarball, *lists}]
            for text in sums]
    assert sums[0] == sums[1]
    components = [[(c["bom-ref"], c.get("hashes")) for c in json.loads(text)["components"]
                   if c["name"] != tarball]
                  for text in ((dist / sbom).read_text(), json.dumps(released.sbom))]
    assert components[0] == components[1]


# No target's program takes anything from libgcc, so a probe that divides numbers twice as wide
# as a register does, linked by diet as the program is, shows what the notes then say.
def test_the_notes_name_libgcc_with_its_exception_and_the_members_taken(tmp_path):
    source = tmp_path / "probe.c"
    source.write_text("#if defined(__SIZEOF_INT128__)\ntypedef unsigned __int128 wide;\n"
                      "#else\ntypedef unsigned long long wide;\n#endif\n"
                      "volatile wide a = 1000, b = 7;\n"
                      "int main(void) { return (int)(a / b); }\n")
    dist = tmp_path / "dist"
    dist.mkdir()
    program, link_map = dist / f"{NAME}-{HOST}", tmp_path / "probe.map"
    subprocess.run(["diet", "gcc", "-Os", f"-Wl,-Map={link_map}", "-o", program, source],
                   check=True, env=BUILD_ENVIRONMENT)
    members = {m for m in linked(link_map.read_text())[0] if m.startswith("libgcc")}
    assert members, "the probe took nothing from libgcc"
    manifest = os.path.join(REPO, "release", "release-manifest")
    record = tmp_path / "record.json"
    with open(record, "w") as f:
        subprocess.run([manifest, "record", "--arch", HOST, "--map", link_map,
                        "--compiler", "gcc", "--sources", "probe.c", "--", "-Os"],
                       check=True, stdout=f, env=BUILD_ENVIRONMENT, cwd=tmp_path)
    subprocess.run([manifest, "write", "--dist", dist, "--version", VERSION,
                    "--tarball", f"{NAME}.tar.gz", record], check=True, env=BUILD_ENVIRONMENT)

    sbom = json.loads((dist / f"{NAME}.cdx.json").read_text())
    component = next(c for c in sbom["components"] if c["name"] == program.name)
    assert component["licenses"] == [{"expression": "MIT AND GPL-2.0-only AND "
                                      "GPL-3.0-or-later WITH GCC-exception-3.1",
                                      "acknowledgement": "concluded"}]
    libgcc = next(c for c in component["components"] if c["name"] == "libgcc")
    assert libgcc["licenses"] == [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1",
                                   "acknowledgement": "concluded"}]
    assert sorted(c["name"] for c in libgcc["components"]) == sorted(members)
    archive = re.search(r"^LOAD (\S+/libgcc\.a)$", link_map.read_text(), re.M)[1]
    owner = subprocess.run(["dpkg-query", "-S", os.path.realpath(archive)],
                           capture_output=True, text=True, check=True).stdout.split(":")[0]
    origin = dpkg_query("${source:Package} ${source:Version}", owner)
    assert libgcc["purl"] == "pkg:deb/debian/{}@{}?arch=source".format(*origin.split())
    note = (dist / f"{NAME}-SOURCES.txt").read_text()
    assert re.search(rf"\n  libgcc +Debian source package {re.escape(origin)}, from "
                     r".*; GPL-3\.0-or-later WITH GCC-exception-3\.1\n +whose exception", note), \
        note


def every_component(sbom):
    """The primary component and every component, however deeply held."""
    def within(component):
        yield component
        for inner in component.get("components", []):
            yield from within(inner)
    yield sbom["metadata"]["component"]
    for component in sbom["components"]:
        yield from within(component)


def maintainer():
    control = read("debian", "control") if os.path.isdir(os.path.join(REPO, "debian")) else ""
    return re.search(r"^Maintainer: (.*) <(.*)>$", control, re.M)


# BSI TR-03183-2 v2.1.0, its CycloneDX form: the SBOM's creator and time; of each component its
# creator (an address or a URL), name, version, file name, dependencies and how complete they are,
# the licence it is given under, the SHA-512 of its bytes, and whether it is executable, an
# archive and structured.
@needs_git
def test_the_sbom_carries_every_field_bsi_tr_03183_2_asks_for(released):
    sbom = released.sbom
    metadata = sbom["metadata"]
    assert metadata["timestamp"]
    assert metadata["manufacturer"]["contact"][0]["email"]
    if maintainer():
        assert metadata["manufacturer"] == {"name": maintainer()[1],
                                            "contact": [{"email": maintainer()[2]}]}
    assert "vulnerabilities" not in sbom
    depends = {d["ref"]: d for d in sbom["dependencies"]}
    complete = {ref for composition in sbom["compositions"]
                if composition["aggregate"] == "complete"
                for ref in composition["dependencies"]}
    allowed = {"bsi:component:executable": {"executable", "non-executable"},
               "bsi:component:archive": {"archive", "no archive"},
               "bsi:component:structured": {"structured", "unstructured"}}
    missing = {}
    for component in every_component(sbom):
        ref, faults = component["bom-ref"], []
        creator = component.get("manufacturer", {})
        if not (creator.get("url") or any(c.get("email") for c in creator.get("contact", []))):
            faults.append("creator")
        faults += [field for field in ("name", "version") if not component.get(field)]
        properties = [p["name"] for p in component.get("properties", [])]
        values = {p["name"]: p["value"] for p in component.get("properties", [])}
        if properties.count("bsi:component:filename") != 1 or "/" in values.get(
                "bsi:component:filename", "/"):
            faults.append("filename")
        faults += [name for name, kinds in allowed.items()
                   if properties.count(name) != 1 or values[name] not in kinds]
        if not any(h["alg"] == "SHA-512" for h in component.get("hashes", [])):
            faults.append("SHA-512")
        licences = component.get("licenses", [])
        if not licences or any((entry.get("license") or entry).get("acknowledgement")
                               != "concluded" for entry in licences):
            faults.append("licence")
        if ref not in depends:
            faults.append("dependencies")
        if ref not in complete:
            faults.append("completeness")
        if faults:
            missing[ref] = faults
    assert missing == {}


@needs_git
@each_target
def test_each_file_the_sbom_names_has_the_sha512_of_its_own_bytes(released, arch):
    program = {c["name"]: c for c in released.sbom["components"]}[f"{NAME}-{arch}"]
    link_map = pathlib.Path(released.tree, released_output(arch), "logrelay.map").read_text()
    head = link_map.split("\nMemory Configuration", 1)[0]
    archives = {os.path.basename(path): path
                for path in re.findall(r"^(\S+\.a)\(", head, re.M)}
    objects = {os.path.basename(path): path
               for path in re.findall(r"^LOAD (\S+\.o)$", link_map, re.M)}
    data = pathlib.Path(released.dist, program["name"]).read_bytes()
    assert program["externalReferences"] == [
        {"type": "distribution", "url": program["name"], "hashes": [
            {"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
            {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]}]
    wrong = []
    for part in program["components"]:
        for file in part["components"]:
            member = re.fullmatch(r"(.+)\((.+)\)", file["name"])
            if member:
                data = subprocess.run(["ar", "p", archives[member[1]], member[2]],
                                      capture_output=True, check=True).stdout
            elif part["name"] == "logrelay":
                data = pathlib.Path(released.tree, file["name"]).read_bytes()
            else:
                data = pathlib.Path(objects[file["name"]]).read_bytes()
            if file["hashes"] != [{"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]:
                wrong.append(file["name"])
    assert wrong == []


@needs_git
def test_the_index_holds_an_image_of_each_released_program_with_its_licences_and_labels(
        released):
    layout = Layout(os.path.join(released.dist, OCI_ARCHIVE))
    assert layout.descriptor["annotations"] == {"org.opencontainers.image.ref.name": VERSION}
    assert list(layout.images()) == [p for arch, p in PLATFORMS.items() if arch in TARGETS]
    doc = "usr/share/doc/logrelay/"
    licence = pathlib.Path(REPO, "LICENSE").read_bytes()
    for arch in TARGETS:
        platform = PLATFORMS[arch]
        held = layout.files_of(platform)
        # Every released program links the dietlibc built from the pin.
        terms = f"{doc}dietlibc_{PIN['version'].split(':')[-1]}.copyright"
        assert sorted(held) == sorted(["logrelay", f"{doc}LICENSE", terms]), platform
        assert held["logrelay"] == pathlib.Path(released.dist, f"{NAME}-{arch}").read_bytes()
        assert held[f"{doc}LICENSE"] == licence
        assert re.search(rb"General\s+Public\s+License,?\s+version 2", held[terms]), platform
        # One layer, owned by root, dated at the commit, the program alone runnable.
        [layer] = layout.layers(platform)
        assert {(m.name, oct(m.mode), m.uid, m.gid, m.mtime) for m, _ in layer} == {
            (m.name, oct(0o755 if m.isdir() or m.name == "logrelay" else 0o644), 0, 0, COMMITTED)
            for m, _ in layer}
        config = layout.config(platform)
        assert config["created"] == COMMIT_TIME[:19] + "Z"
        assert config["config"]["Entrypoint"] == ["/logrelay"]
        labels = config["config"]["Labels"]
        assert {k.removeprefix("org.opencontainers.image."): v for k, v in labels.items()
                if k != "org.opencontainers.image.description"} == {
            "title": "logrelay", "licenses": "MIT AND GPL-2.0-only", "version": VERSION,
            "revision": released.revision, "created": COMMIT_TIME[:19] + "Z"}


@needs_git
def test_the_sbom_lists_each_image_with_the_program_it_holds(released):
    layout = Layout(os.path.join(released.dist, OCI_ARCHIVE))
    [archive] = [c for c in released.sbom["components"] if c["bom-ref"] == OCI_ARCHIVE]
    data = pathlib.Path(released.dist, OCI_ARCHIVE).read_bytes()
    assert archive["hashes"][0] == {"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()}
    images = {c["bom-ref"]: c for c in archive["components"]}
    depends = {d["ref"]: d.get("dependsOn") for d in released.sbom["dependencies"]}
    held = {}
    for platform, descriptor in layout.images().items():
        image = images[f"{OCI_ARCHIVE}#{platform}"]
        assert image["type"] == "container"
        manifest = layout.raw(descriptor["digest"])
        assert image["hashes"] == [
            {"alg": "SHA-256", "content": descriptor["digest"].removeprefix("sha256:")},
            {"alg": "SHA-512", "content": hashlib.sha512(manifest).hexdigest()}]
        held[platform] = depends[image["bom-ref"]]
    assert held == {PLATFORMS[arch]: [f"{NAME}-{arch}"] for arch in TARGETS}


def provenance(dist):
    with open(os.path.join(dist, ATTESTATION)) as f:
        lines = f.read().splitlines()
    assert len(lines) == 1, "one statement, one line"
    return json.loads(lines[0])


@needs_git
def test_the_provenance_is_an_in_toto_statement_of_slsa_provenance_v1(released):
    jsonschema = pytest.importorskip("jsonschema")
    statement = provenance(released.dist)
    with open(os.path.join(REPO, "tests", "build", "provenance.schema.json")) as f:
        jsonschema.validate(statement, json.load(f))
    # Its subjects are every file the sums list but itself, each by its own digest; then the
    # image index and each of its images, by theirs.
    with open(os.path.join(released.dist, "SHA256SUMS")) as f:
        listed = [line.split("  ", 1)[1] for line in f.read().splitlines()]
    assert ATTESTATION in listed
    files = [s for s in statement["subject"] if s["name"] in listed]
    assert [s["name"] for s in files] == [n for n in listed if n != ATTESTATION]
    assert {s["name"]: s["digest"]["sha256"] for s in files} == {
        name: hashlib.sha256(pathlib.Path(released.dist, name).read_bytes()).hexdigest()
        for name in listed if name != ATTESTATION}
    layout = Layout(os.path.join(released.dist, OCI_ARCHIVE))
    assert [(s["name"], "sha256:" + s["digest"]["sha256"]) for s in statement["subject"]
            if s not in files] == [
        (f"{OCI_ARCHIVE}#index", layout.digest),
        *((f"{OCI_ARCHIVE}#{platform}", image["digest"])
          for platform, image in layout.images().items())]
    build = statement["predicate"]["buildDefinition"]
    assert build["externalParameters"]["source"]["digest"] == {"gitCommit": released.revision}
    assert build["externalParameters"]["version"] == VERSION
    assert build["externalParameters"]["targets"] == TARGETS
    assert build["internalParameters"]["SOURCE_DATE_EPOCH"] == str(COMMITTED)
    assert build["internalParameters"]["debian"].startswith(machine_release())
    # No time of the build itself, which would change from one build to the next.
    assert "metadata" not in statement["predicate"]["runDetails"]


@needs_git
@each_target
def test_the_provenance_names_the_compiler_and_dietlibc_packages_each_target_used(
        released, arch):
    resolved = {d["name"]: d for d in
                provenance(released.dist)["predicate"]["buildDefinition"]["resolvedDependencies"]}
    words = link_command(released.tree, arch, released=True)
    compiler = os.path.realpath(shutil.which(words[1]))
    owner = subprocess.run(["dpkg-query", "-S", compiler], capture_output=True, text=True,
                           check=True).stdout.split(": ")[0].split(", ")[0]
    # Every target, the machine's own too, links the dietlibc built here from the source
    # package that the release carries, and no dietlibc-dev.
    packages = [owner if ":" in owner else f"{owner}:{HOST}"]
    dsc = f"dietlibc_{PIN['version']}.dsc"
    assert resolved[dsc]["uri"] == f"pkg:deb/debian/dietlibc@{PIN['version']}?arch=source"
    data = pathlib.Path(released.dist, dsc).read_bytes()
    assert resolved[dsc]["digest"] == {"sha256": hashlib.sha256(data).hexdigest()}
    assert [name for name in resolved if name.startswith("dietlibc-dev:")] == []
    for package in packages:
        version = dpkg_query("${Version}", package)
        name = package.split(":")[0]
        assert resolved[package]["uri"] == \
            f"pkg:deb/debian/{name}@{version}?arch={package.split(':')[1]}"


# The records of the releases made: at the commit each names, make release gives its files again;
# a program that differs from the one recorded for VERSION needs a new version.
RECORD = os.path.join(REPO, "release", "release-record")
RECORDS = os.path.join(REPO, "releases")
RECORDED = sorted(name for name in os.listdir(RECORDS)
                  if os.path.isdir(os.path.join(RECORDS, name))) if os.path.isdir(RECORDS) else []
CANNOT_COMPARE = 77


def record_command(*arguments, tree=REPO):
    run = subprocess.run([os.path.join(tree, "release", "release-record"), *arguments],
                         capture_output=True, text=True, env=BUILD_ENVIRONMENT, cwd=tree)
    if run.returncode == CANNOT_COMPARE:
        pytest.skip(run.stderr.strip())
    return run


@needs_git
@pytest.mark.parametrize("version", RECORDED)
def test_each_recorded_release_is_what_its_commit_gives_again(version):
    # The targets of this machine that the release had: a later target is not in its commit.
    sums = pathlib.Path(REPO, "releases", version, "SHA256SUMS").read_text()
    arches = [arch for arch in TARGETS if f" logrelay-{version}-{arch}\n" in sums]
    # A commit from before dietlibc/pin linked each cross target with that target's
    # dietlibc-dev, which the machine no longer needs for anything else: those targets are made
    # again where it is installed.
    commit = re.search(r"^commit: (\S+)$",
                       pathlib.Path(REPO, "releases", version, "RELEASE").read_text(), re.M)[1]
    pinned = subprocess.run(["git", "cat-file", "-e", f"{commit}:dietlibc/pin"],
                            cwd=REPO, capture_output=True).returncode == 0
    if not pinned:
        arches = [arch for arch in arches if arch == HOST or subprocess.run(
            ["dpkg-query", "-W", "-f", "${db:Status-Status}", f"dietlibc-dev:{arch}"],
            capture_output=True, text=True).stdout == "installed"]
    run = record_command("rebuild", version, "--arches", *arches)
    assert run.returncode == 0, run.stdout + run.stderr
    for arch in arches:
        assert re.search(rf"^same +logrelay-{re.escape(version)}-{arch}$", run.stdout, re.M), \
            run.stdout


@needs_git
def test_the_programs_of_this_tree_are_those_recorded_for_its_version(released):
    run = record_command("check", "--dist", released.dist)
    assert run.returncode == 0, run.stderr


@pytest.fixture(scope="module")
def cut(tmp_path_factory):
    """A repository of its own in which version 9.0.0 was released and recorded."""
    tree = clone(tmp_path_factory.mktemp("cut"), "tree")
    pathlib.Path(tree, "VERSION").write_text("9.0.0\n")
    pathlib.Path(tree, "CHANGELOG.md").write_text("# Changelog\n\n## 9.0.0 (2026-12-20)\n")
    git(tree, "add", "-A")
    git(tree, "commit", "-q", "-m", "Release 9.0.0")
    make(tree, HOST, "release", f"RELEASE_ARCHES={HOST}", "INSTALL_DEPS=0")
    run = record_command("write", tree=tree)
    assert run.returncode == 0, run.stderr
    git(tree, "add", "releases")
    git(tree, "commit", "-q", "-m", "Record 9.0.0")
    return tree


def banner_changed(tree):
    main = pathlib.Path(tree, "src", "main.cpp")
    text = main.read_text()
    assert "starting init logger" in text
    main.write_text(text.replace("starting init logger", "starting the init logger"))


def version_moved(tree):
    pathlib.Path(tree, "VERSION").write_text("9.0.1\n")
    changelog = pathlib.Path(tree, "CHANGELOG.md")
    changelog.write_text(changelog.read_text().replace("## 9.0.0", "## 9.0.1 (unreleased)\n\n"
                                                       "## 9.0.0"))


@needs_git
@pytest.mark.parametrize("changes, fails", [
    ((), None),
    ((banner_changed,), "differs from the programs released as 9.0.0"),
    ((banner_changed, version_moved), None),
], ids=["unchanged", "program changed", "program changed and version moved"])
def test_a_program_changed_under_a_released_version_fails_the_check(cut, tmp_path, changes,
                                                                    fails):
    tree = tmp_path / "tree"
    # Without build/: its diet wrappers name the dietlibc they link by the cut's own path.
    shutil.copytree(cut, tree, symlinks=True,
                    ignore=lambda where, names: ["build"] if where == str(cut) else [])
    for change in changes:
        change(tree)
    git(tree, "commit", "-q", "-a", "--allow-empty", "-m", "a later commit")
    make(tree, HOST, "release", f"RELEASE_ARCHES={HOST}", "INSTALL_DEPS=0")
    run = record_command("check", tree=tree)
    if fails:
        assert run.returncode == 1 and fails in run.stderr, run.stderr
        assert "moves VERSION to the next version" in run.stderr
    else:
        assert run.returncode == 0, run.stderr


@needs_git
def test_a_version_is_recorded_once(cut, tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(cut, tree, symlinks=True)
    run = record_command("write", tree=tree)
    assert run.returncode == 1 and "recorded already" in run.stderr, run.stderr


def installed_manual(installed):
    with open(os.path.join(installed, "usr/local/share/man/man8/logrelay.8")) as f:
        return f.read()


DEBIAN_CHANGELOG = os.path.join(REPO, "debian", "changelog")
PACKAGE = (re.match(r"logrelay \(([^)]+)\)", read("debian", "changelog"))[1]
           if os.path.exists(DEBIAN_CHANGELOG) else None)
# The docs that show versions: the README and CONTRIBUTING.md, the pages of doc/ and the READMEs
# beside the code (not those of what a build fetched or made), wherever a tree has them.
DOCUMENTS = "".join(read(os.path.relpath(path, REPO)) for pattern in (
    "README.md", "CONTRIBUTING.md", "doc/*.md", "*/README.md", "tests/*/README.md", ".ci/README.md")
    for path in sorted(glob.glob(os.path.join(REPO, pattern)))
    if not os.path.relpath(path, REPO).startswith(("build/", "dist/")))
# Where a version is shown, and how to find it there: None where this tree has no such place.
# CHANGELOG.md by its latest entry, debian/changelog by its upstream part, and the docs by every
# logrelay-X.Y.Z and logrelay_X.Y.Z of DOCUMENTS.
PLACES = {
    "CHANGELOG.md": lambda installed: found(r"^## (\S+)", read("CHANGELOG.md")),
    "installed-manual-footer":
        lambda installed: found(r"^\.Os logrelay (\S+)$", installed_manual(installed)),
    "debian-changelog": lambda installed: PACKAGE and PACKAGE.rsplit("-", 1)[0],
    **{f"docs-{shown}": (lambda installed, v=version: v)
       for shown, version in sorted(set(
           (m[0], m[1]) for m in re.finditer(r"logrelay[-_](\d+\.\d+\.\d+)", DOCUMENTS)))},
}


def test_the_version_is_three_numbers():
    assert re.match(r"^\d+\.\d+\.\d+$", VERSION), VERSION


@pytest.mark.parametrize("where", PLACES)
def test_every_place_that_shows_the_version_shows_the_one_in_version(installed, where):
    shown = PLACES[where](installed)
    if shown is None:
        pytest.skip("not in this tree")
    assert shown == VERSION


# The docs' package names carry the Debian revision too.
@pytest.mark.skipif(PACKAGE is None, reason="no debian/ in this tree")
@pytest.mark.parametrize("named", sorted(set(re.findall(r"logrelay_([^_\s]+)_", DOCUMENTS))))
def test_every_package_name_in_the_docs_is_the_one_in_debian_changelog(named):
    assert named == PACKAGE


@needs("mandoc")
def test_the_installed_manual_page_is_clean_even_in_style(installed):
    assert mandoc_lint(os.path.join(installed, "usr/local/share/man/man8/logrelay.8")) == ([], 0)
