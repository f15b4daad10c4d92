"""The release's build provenance, from the facts gathered of it."""

from facts import archive_digests, deb_purl


# The build provenance: an in-toto statement (v1) with an SLSA provenance (v1) predicate, one
# JSON line, unsigned: it is summed in SHA256SUMS, which the release's signature covers. It holds
# no time of the build, so that it is made again byte for byte; the time it gives is the
# commit's (or SOURCE_DATE_EPOCH).
STATEMENT = "https://in-toto.io/Statement/v1"
PROVENANCE = "https://slsa.dev/provenance/v1"
# Tag URIs (RFC 4151) under the maintainer's address, which debian/control names: what the
# build type's parameters mean is CONTRIBUTING.md's Releasing; the builder is a maintainer's
# Debian machine, its release given as the builder's version.
BUILD_TYPE = "tag:logrelay@example.org,2026:make-release/v1"
BUILDER = "tag:logrelay@example.org,2026:maintainer-debian-machine"


def dependency(origin, digests):
    name, arch = origin["package"].split(":")
    described = {"name": origin["package"],
                 "uri": f"pkg:deb/debian/{name}@{origin['version']}?arch={arch}"}
    found = digests.get((origin["package"], origin["version"]))
    if found:
        described["digest"] = {"sha256": found}
    return {**described, "annotations": {
        "source": f"{origin['source']} {origin['source_version']}"}}


def statement(version, command, revision, epoch, records, subjects, debian):
    used = [origin for record in records
            for origin in (record["compiler_package"], *record.get("tool_packages", ()),
                           record["diet_package"],
                           *(part["package"] for part in record["parts"] if part["package"]))]
    # A dietlibc built here has no package: it is the source package that the release carries,
    # whose .dsc is a subject, and our patches, which the commit holds.
    built = [origin for origin in used if not origin["package"]]
    used = [origin for origin in used if origin["package"]]
    digests = archive_digests(used)
    resolved = {}
    for origin in used:
        resolved.setdefault(origin["package"], dependency(origin, digests))
    dsc = dict(subjects)
    for origin in built:
        name = f"dietlibc_{origin['source_version']}.dsc"
        resolved.setdefault(name, {
            "name": name, "uri": deb_purl(origin),
            **({"digest": {"sha256": dsc[name]}} if name in dsc else {}),
            "annotations": {"patches": " ".join(origin["patches"]) or "none"}})
    source = {"name": "logrelay", "digest": {"gitCommit": revision.removesuffix("-dirty")}}
    if revision.endswith("-dirty"):
        source["annotations"] = {"dirty": "built with changes not committed"}
    return {
        "_type": STATEMENT,
        "subject": [{"name": name, "digest": {"sha256": sha256}}
                    for name, sha256 in subjects],
        "predicateType": PROVENANCE,
        "predicate": {
            "buildDefinition": {
                "buildType": BUILD_TYPE,
                "externalParameters": {
                    "source": source, "version": version, "command": command,
                    "targets": [record["arch"] for record in records]},
                "internalParameters": {
                    "debian": debian, "SOURCE_DATE_EPOCH": str(epoch),
                    "programs": [{"arch": record["arch"], "compiler": record["compiler"],
                                  "flags": record["flags"]} for record in records]},
                "resolvedDependencies": [source, *(resolved[name] for name in sorted(resolved))],
            },
            "runDetails": {"builder": {"id": BUILDER,
                                       "version": {"debian": debian}}},
        },
    }
