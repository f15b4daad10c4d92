"""The facts of a release, gathered once for its writers (the sources note, the SBOM and the
provenance) and for its record: what went into each program, from its link map and dpkg; the
commit and its time; the digests of its files; dietlibc's source package; the Debian release."""

import functools
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import types

# The licence of each part a program may contain, by the name the SBOM gives it. A part of any
# other package stops the release: its licence must be known before the program is shipped.
LICENCES = {
    "logrelay": "MIT",
    "dietlibc": "GPL-2.0-only",
    "libgcc": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
# Each target's platform as OCI names it, for its image in the release's index, from
# mk/targets.table, in its order, which is the index's.
PLATFORMS = {
    arch: dict(zip(("os", "architecture", "variant"), platform.split("/")))
    for arch, _, platform in (
        line.split(" ", 2) for line in subprocess.run(
            [os.path.join(ROOT, "scripts", "targets"), "--rows"], capture_output=True, text=True,
            check=True).stdout.splitlines() if line.split(" ")[1] == "platform")}


def platform_name(platform):
    return "/".join(platform[key] for key in ("os", "architecture", "variant") if key in platform)


def oci_images(path):
    """The index that an OCI layout's tar names, and its images: (the index's digest, and
    (arch, platform, digest, the SHA-512 of its manifest) for each image)."""
    with tarfile.open(path) as tar:
        def blob(digest):
            return tar.extractfile("blobs/sha256/" + digest.removeprefix("sha256:")).read()
        [index] = json.load(tar.extractfile("index.json"))["manifests"]
        arch = {platform_name(platform): arch for arch, platform in PLATFORMS.items()}
        return index["digest"], [(arch[platform_name(image["platform"])],
                                  platform_name(image["platform"]), image["digest"],
                                  hashlib.sha512(blob(image["digest"])).hexdigest())
                                 for image in json.loads(blob(index["digest"]))["manifests"]]


def fail(message):
    sys.exit(f"release-manifest: {message}")


def run(*command, cwd=None):
    return subprocess.run(command, capture_output=True, text=True, check=True,
                          cwd=cwd).stdout.strip()


def parse_map(text):
    """The objects the linker loaded and the archive members it took, in the map's order:
    (path, None) for an object, (archive, member) for a member."""
    members = re.findall(r"^(\S+?\.a)\(([^()\s]+)\)(?:\s|$)",
                         text.split("\nMemory Configuration", 1)[0], re.M)
    objects = [path for path in re.findall(r"^LOAD (\S+)$", text, re.M) if path.endswith(".o")]
    return [(path, None) for path in objects] + members


def owners(paths):
    """The Debian package that installed each path, or None for a file no package owns (the
    objects the compiler made of the program's own sources)."""
    real = {path: os.path.realpath(path) for path in paths}
    listed = subprocess.run(["dpkg-query", "-S", *sorted(set(real.values()))],
                            capture_output=True, text=True).stdout
    owner = {}
    for line in listed.splitlines():
        if not line.startswith("diversion "):
            packages, path = line.split(": ", 1)
            owner[path] = packages.split(", ")[0]
    return {path: owner.get(real[path]) for path in paths}


@functools.cache
def package(name):
    """A package's version, and its source package's name and version, as dpkg records them."""
    fields = run("dpkg-query", "-W", "-f",
                 "${Package}:${Architecture}\t${Version}\t${source:Package}\t${source:Version}"
                 "\t${Homepage}", name).split("\t")
    return dict(zip(("package", "version", "source", "source_version", "homepage"), fields))


def content(path, member=None):
    """The bytes of a file, or of an archive's member as the linker took it."""
    if member:
        return subprocess.run(["ar", "p", path, member], capture_output=True,
                              check=True).stdout
    with open(path, "rb") as f:
        return f.read()


def series():
    """Our patches of dietlibc, in the order they are applied."""
    try:
        with open(os.path.join(ROOT, "dietlibc", "patches", "series")) as f:
            names = [line.strip() for line in f]
    except FileNotFoundError:
        return []
    return [f"dietlibc/patches/{name}" for name in names if name and not name.startswith("#")]


def record(arguments):
    with open(arguments.map) as f:
        loaded = parse_map(f.read())
    compiler = shutil.which(arguments.compiler) or fail(f"no {arguments.compiler}")
    diet = shutil.which(arguments.diet) or fail(f"no {arguments.diet}")
    built = None
    if arguments.built_dietlibc:
        home, version = arguments.built_dietlibc
        home = os.path.realpath(home) + os.sep
        with open(os.path.join(home, "debian", "control")) as f:
            homepage = re.search(r"^Homepage: (\S+)$", f.read(), re.M)[1]
        built = {"package": None, "version": None, "source": "dietlibc",
                 "source_version": version, "homepage": homepage, "patches": series()}
    owner = owners({compiler, diet, *(path for path, _ in loaded)})

    def built_here(path):
        return built is not None and os.path.realpath(path).startswith(home)

    for tool in (compiler, diet):
        if owner[tool] is None and not built_here(tool):
            fail(f"{tool} is not from a Debian package, so its version cannot be recorded")
    # What no package owns is the compiler's objects of the program's own sources, which it
    # hands to the linker in the order the sources were named.
    own = [path for path, member in loaded
           if member is None and owner[path] is None and not built_here(path)]
    if len(own) != len(arguments.sources):
        fail(f"{arguments.map}: {len(own)} objects of the program's own, "
             f"but {len(arguments.sources)} sources")
    parts = {}
    for path, member in loaded:
        if built_here(path):
            name, origin = "dietlibc", built
            archive = os.path.basename(path)
            file = f"{archive}({member})" if member else archive
        elif owner[path] is None and member:
            fail(f"{path}({member}) is linked, and no package owns {path}")
        elif owner[path] is None:
            name, origin, file = "logrelay", None, arguments.sources[own.index(path)]
        else:
            origin = package(owner[path])
            archive = os.path.basename(path)
            name = ("dietlibc" if origin["source"] == "dietlibc" else
                    "libgcc" if archive.startswith("libgcc") else None)
            if name is None:
                fail(f"{path} of {origin['package']} is linked, and its licence is not known")
            file = f"{archive}({member})" if member else archive
        part = parts.setdefault(name, {"name": name, "package": origin, "members": [],
                                       "sha512": {}})
        if file not in part["members"]:
            part["members"].append(file)
            # The SBOM gives each file's SHA-512: the source's, the member's, the object's.
            bytes_of = content(file) if origin is None else content(path, member)
            part["sha512"][file] = hashlib.sha512(bytes_of).hexdigest()
            if origin and member and "archive" not in part:
                part["archive"] = {"name": archive,
                                   "sha512": hashlib.sha512(content(path)).hexdigest()}
    # The compiler proper, the assembler and the linker that the driver runs, for the provenance.
    tools = [run(compiler, f"-print-prog-name={program}") for program in ("cc1plus", "as", "ld")]
    tools = [shutil.which(tool) or tool for tool in tools]
    tool_owner = owners(tools)
    json.dump({
        "arch": arguments.arch,
        "tool_packages": [package(tool_owner[tool]) for tool in tools if tool_owner[tool]],
        "compiler": run(compiler, "--version").splitlines()[0],
        "compiler_package": package(owner[compiler]),
        "diet_package": built if built_here(diet) else package(owner[diet]),
        "flags": " ".join(arguments.flags),
        "parts": [parts[name] for name in LICENCES if name in parts],
    }, sys.stdout, indent=1)
    print()


def provenance():
    """The commit the release is made from, and its time in seconds: HEAD in a checkout of its
    own, as make dist archives it; otherwise what git archive wrote into the tarball."""
    try:
        checkout = run("git", "rev-parse", "--show-toplevel", cwd=ROOT) == ROOT
    except (OSError, subprocess.CalledProcessError):
        checkout = False
    if checkout:
        revision = run("git", "rev-parse", "--verify", "HEAD", cwd=ROOT)
        committed = run("git", "log", "-1", "--format=%ct", cwd=ROOT)
        # Built from changes not committed, the programs are not the revision's.
        if subprocess.run(["git", "diff", "--quiet", "HEAD"], cwd=ROOT).returncode:
            revision += "-dirty"
    else:
        with open(os.path.join(ROOT, ".git_archival.txt")) as f:
            archival = dict(line.split(": ", 1) for line in f.read().splitlines())
        revision, committed = archival["revision"], archival["committed"]
        if "$Format" in revision:
            fail("neither a git checkout nor a tarball made by make dist: no revision known")
    return revision, int(os.environ.get("SOURCE_DATE_EPOCH") or committed)


def digests(path):
    with open(path, "rb") as f:
        data = f.read()
    return hashlib.sha256(data).hexdigest(), hashlib.sha512(data).hexdigest()


def deb_purl(origin):
    return f"pkg:deb/debian/{origin['source']}@{origin['source_version']}?arch=source"


def oci_subject(archive, what):
    """The name that the provenance and the SBOM give the index, or an image by its platform,
    of the OCI layout `archive`."""
    return f"{archive}#{what}"


def debian_release():
    return run(os.path.join(ROOT, "scripts", "this-debian"))


def archive_digests(origins):
    """The SHA-256 of each .deb the archive gives for a package at its version, from apt's
    lists, asked of apt-cache once, as each call reads all the lists; none where apt no longer
    lists that version."""
    wanted = sorted({f"{o['package']}={o['version']}" for o in origins})
    shown = subprocess.run(["apt-cache", "show", *wanted], capture_output=True,
                           text=True).stdout
    found = {}
    for stanza in shown.split("\n\n"):
        fields = dict(re.findall(r"^([\w-]+): (.*)$", stanza, re.M))
        if {"Package", "Architecture", "Version", "SHA256"} <= fields.keys():
            arch = fields["Architecture"]
            for key in (f"{fields['Package']}:{arch}", fields["Package"]):
                found.setdefault((key, fields["Version"]), fields["SHA256"])
    return found


def gather(dist, version, records, tarball=None, dietlibc_source=(), oci=None):
    """The facts of the release in `dist` that its note, SBOM and provenance give, gathered
    once: the commit and its time, each program's record and digests, the digests of the
    tarball and of dietlibc's source package, the OCI layout's index and images, and the Debian
    release it is made on."""
    revision, epoch = provenance()
    loaded = []
    for path in records:
        with open(path) as f:
            loaded.append(json.load(f))
    programs = []
    for record in loaded:
        name = f"logrelay-{version}-{record['arch']}"
        programs.append((name, record, digests(os.path.join(dist, name))))
    tarball_digests = None
    if tarball:
        tarball = os.path.join(dist, tarball)
        tarball_digests = digests(tarball) if os.path.exists(tarball) else None
    source = {}
    if dietlibc_source:
        with open(os.path.join(dist, dietlibc_source[0])) as f:
            dsc = f.read()
        dietlibc_version = re.search(r"^Version: (\S+)$", dsc, re.M)[1]
        homepage = re.search(r"^Homepage: (\S+)$", dsc, re.M)[1]
        source = {name: (dietlibc_version, homepage, digests(os.path.join(dist, name)))
                  for name in dietlibc_source}
    index = None
    if oci:
        path = os.path.join(dist, oci)
        index, images = oci_images(path)
        oci = (oci, digests(path), images)
    return types.SimpleNamespace(revision=revision, epoch=epoch, records=loaded,
                                 programs=programs, tarball_digests=tarball_digests,
                                 source=source, oci=oci, oci_index=index,
                                 debian=debian_release())
