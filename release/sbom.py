"""The release's CycloneDX SBOM: each program, its parts and their files, the tarball,
dietlibc's source package and the OCI layout's images, with the fields BSI TR-03183-2 asks for."""

import datetime
import json
import os
import re
import uuid

from facts import LICENCES, deb_purl, oci_subject


def licences(expression):
    # A single identifier as an id, anything more as an SPDX expression; each is the licence
    # the component is given under, which BSI TR-03183-2 calls its distribution licence.
    if re.fullmatch(r"[\w.+-]+", expression):
        return [{"license": {"id": expression, "acknowledgement": "concluded"}}]
    return [{"expression": expression, "acknowledgement": "concluded"}]


# BSI TR-03183-2 (v2.1.0) asks of every component its creator, by an address or a URL, its file
# name, and whether it is executable, an archive, and structured (its contents still named).
MAINTAINER = {"name": "The logrelay developers", "contact": [{"email": "logrelay@example.org"}]}
KINDS = {  # executable, archive, structured
    "program": ("executable", "no archive", "unstructured"),
    "tarball": ("non-executable", "archive", "structured"),
    "library archive": ("non-executable", "archive", "structured"),
    "object": ("non-executable", "no archive", "unstructured"),
    "source": ("non-executable", "no archive", "unstructured"),
    "image": ("non-executable", "archive", "structured"),
}


def creator(origin):
    """Who made a part: logrelay's developers for its own code, otherwise the home page that
    its Debian package names."""
    if origin is None:
        return MAINTAINER
    return {"name": origin["source"], "url": [origin["homepage"]]}


def described(component, filename, kind, sha512=None, manufacturer=MAINTAINER):
    """A component with the fields BSI TR-03183-2 asks for besides name, version, licences and
    hashes: its creator and its file's name and kind, as the TR's CycloneDX properties."""
    executable, archive, structured = KINDS[kind]
    component["manufacturer"] = manufacturer
    component["properties"] = [
        *component.get("properties", []),
        {"name": "bsi:component:filename", "value": filename},
        {"name": "bsi:component:executable", "value": executable},
        {"name": "bsi:component:archive", "value": archive},
        {"name": "bsi:component:structured", "value": structured}]
    if sha512 and not component.get("hashes"):
        component["hashes"] = [{"alg": "SHA-512", "content": sha512}]
    return component


def released_file(name, version, file_digests, licence, kind, manufacturer=MAINTAINER,
                  **fields):
    """A file of the release, beside the SBOM: its hashes, also as its distribution's, which is
    where the TR looks for the SHA-512 of what is delivered."""
    component = {"type": "application" if kind == "program" else "file", "bom-ref": name,
                 "name": name, "version": version, "hashes": hashes(file_digests),
                 "licenses": licences(licence), **fields}
    component["externalReferences"] = [{"type": "distribution", "url": name,
                                        "hashes": hashes(file_digests)}]
    return described(component, name, kind, manufacturer=manufacturer)


def image_components(archive, archive_digests, images, version, programs):
    """The OCI layout as a file that holds one image per program, and each image's
    dependencies: the program it holds."""
    held = {record["arch"]: (name, record) for name, record, _ in programs}
    contained, dependencies = [], []
    for arch, platform, digest, sha512 in images:
        program, record = held[arch]
        expression = " AND ".join(LICENCES[part["name"]] for part in record["parts"])
        ref = oci_subject(archive, platform)
        contained.append(described(
            {"type": "container", "bom-ref": ref, "name": "logrelay", "version": version,
             "hashes": [{"alg": "SHA-256", "content": digest.removeprefix("sha256:")},
                        {"alg": "SHA-512", "content": sha512}],
             "licenses": licences(expression),
             "purl": f"pkg:oci/logrelay@{digest.replace(':', '%3A')}?arch={platform}",
             "properties": [{"name": "logrelay:platform", "value": platform},
                            {"name": "logrelay:holds", "value": f"/logrelay: {program}"}]},
            archive, "image"))
        dependencies.append({"ref": ref, "dependsOn": [program]})
    every = {part["name"] for _, record, _ in programs for part in record["parts"]}
    component = released_file(archive, version, archive_digests,
                              " AND ".join(LICENCES[name] for name in LICENCES if name in every),
                              "image", components=contained)
    return component, dependencies


def sbom(version, tarball, tarball_digests, revision, epoch, programs, source, oci=None):
    commit = {"uid": revision}
    components, dependencies = [], []
    if tarball_digests:
        components.append(released_file(tarball, version, tarball_digests,
                                        LICENCES["logrelay"], "tarball",
                                        pedigree={"commits": [commit]}))
    # dietlibc's source package as the release carries it: its .dsc and the tarballs it lists.
    for name, (dietlibc_version, homepage, file_digests) in source.items():
        components.append(released_file(
            name, dietlibc_version, file_digests, LICENCES["dietlibc"],
            "source" if name.endswith(".dsc") else "tarball",
            manufacturer={"name": "dietlibc", "url": [homepage]},
            purl=deb_purl({"source": "dietlibc", "source_version": dietlibc_version})))
    every = []
    for name, record, program_digests in programs:
        parts = []
        for part in record["parts"]:
            origin = part["package"]
            component = {"type": "library", "bom-ref": f"{name}/{part['name']}",
                         "name": part["name"],
                         "version": origin["source_version"] if origin else version,
                         "licenses": licences(LICENCES[part["name"]])}
            if origin and origin.get("package"):
                component["purl"] = deb_purl(origin)
                component["properties"] = [
                    {"name": "logrelay:debian-package",
                     "value": f"{origin['package']} {origin['version']}"}]
            elif origin:
                component["purl"] = deb_purl(origin)
                component["properties"] = [
                    {"name": "logrelay:built-from",
                     "value": f"dietlibc_{origin['source_version']}.dsc"},
                    *({"name": "logrelay:patch", "value": patch} for patch in origin["patches"])]
            else:
                component["pedigree"] = {"commits": [commit]}
            files = []
            for member in part["members"]:
                file = described(
                    {"type": "file", "bom-ref": f"{name}/{part['name']}/{member}",
                     "name": member, "version": component["version"],
                     "licenses": licences(LICENCES[part["name"]])},
                    re.sub(r".*\(|\)$", "", os.path.basename(member)),
                    "source" if origin is None else "object", part["sha512"][member],
                    creator(origin))
                files.append(file)
            component["components"] = files
            # A part is the archive it was taken from, or logrelay's own code, which the tarball
            # holds.
            if "archive" in part:
                described(component, part["archive"]["name"], "library archive",
                          part["archive"]["sha512"], creator(origin))
            else:
                described(component, tarball, "tarball",
                          tarball_digests and tarball_digests[1], creator(origin))
            parts.append(component)
        expression = " AND ".join(LICENCES[part["name"]] for part in record["parts"])
        components.append(released_file(
            name, version, program_digests, expression, "program",
            properties=[{"name": "logrelay:architecture", "value": record["arch"]},
                        {"name": "logrelay:compiler", "value": record["compiler"]},
                        {"name": "logrelay:flags", "value": record["flags"]}],
            components=parts))
        # The program holds its parts; logrelay's code calls into the others; a part's files
        # and the libraries depend on nothing else.
        refs = [part["bom-ref"] for part in parts]
        dependencies += [{"ref": name, "dependsOn": refs},
                         {"ref": f"{name}/logrelay",
                          "dependsOn": [ref for ref in refs if ref != f"{name}/logrelay"]}]
        dependencies += [{"ref": ref} for ref in refs if ref != f"{name}/logrelay"]
        files = [file["bom-ref"] for part in parts for file in part["components"]]
        dependencies += [{"ref": ref} for ref in files]
        every += [name, *refs, *files]
    if oci:
        component, image_dependencies = image_components(*oci, version, programs)
        components.append(component)
        dependencies += [{"ref": component["bom-ref"]}, *image_dependencies]
        every += [component["bom-ref"], *(d["ref"] for d in image_dependencies)]
    # logrelay as a whole, under the licences of all that its programs hold.
    held = {part["name"] for _, record, _ in programs for part in record["parts"]}
    primary = described({"type": "application", "bom-ref": "logrelay", "name": "logrelay",
                         "version": version, "licenses": licences(" AND ".join(
                             LICENCES[name] for name in LICENCES if name in held or
                             name == "logrelay")),
                         "pedigree": {"commits": [commit]}},
                        tarball, "tarball", tarball_digests and tarball_digests[1])
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX", "specVersion": "1.6", "version": 1,
        "metadata": {
            "timestamp": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
                                          .strftime("%Y-%m-%dT%H:%M:%SZ"),
            # The SBOM's creator, whom the TR asks for.
            "manufacturer": MAINTAINER,
            "component": primary,
        },
        "components": components,
        "dependencies": [{"ref": "logrelay", "dependsOn": [c["bom-ref"] for c in components]},
                         *dependencies, *([{"ref": tarball}] if tarball_digests else []),
                         *({"ref": name} for name in source)],
        # Every dependency is known: the link map shows all that went into each program, and
        # dietlibc and libgcc depend on nothing but the kernel.
        "compositions": [{"aggregate": "complete",
                          "assemblies": [c["bom-ref"] for c in components],
                          "dependencies": ["logrelay", *([tarball] if tarball_digests else []),
                                           *source, *every]}],
    }
    # The same content has the same serial number, so that two builds give the same bytes.
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "logrelay:" + json.dumps(document, sort_keys=True))
    return {**document, "serialNumber": f"urn:uuid:{serial}"}


def hashes(pair):
    return [{"alg": "SHA-256", "content": pair[0]}, {"alg": "SHA-512", "content": pair[1]}]
