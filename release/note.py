"""The sources note: what each program of the release was built from, in words, for those who
pass the program on."""

from facts import LICENCES


def origin_of(origin):
    """Where a part came from: a Debian package, or Debian's source built here with ours."""
    if origin.get("package"):
        return (f"Debian source package {origin['source']} {origin['source_version']}, from "
                f"{origin['package']} {origin['version']}")
    patches = ", ".join(origin["patches"]) or "none"
    return (f"Debian source package {origin['source']} {origin['source_version']}, built from "
            f"it with logrelay's patches ({patches})")


def note(version, tarball, revision, programs, source):
    lines = [f"What each program of logrelay {version} was built from, as its build and dpkg",
             "recorded it. Each contains dietlibc, under the GNU GPL version 2: pass this file on",
             "with the program, and the complete source named for it. The README's Licence",
             "section says why.", ""]
    if source:
        lines += ["The source this release carries beside the programs:",
                  *(f"  {name}" for name in [tarball, *source]),
                  "logrelay's tarball holds logrelay and its patches of dietlibc, in",
                  "dietlibc/patches; the .dsc and the files it lists are Debian's source package",
                  f"of dietlibc, which dpkg-source -x {source[0]} unpacks.",
                  "Offline, dpkg-source cannot verify the .dsc's signature: the signed SHA256SUMS",
                  "and the SHA-256 that dietlibc/pin in the tarball names check it. In the",
                  "unpacked tarball, with these files beside it, make release makes every",
                  "program again, with no network.", ""]
    for name, record, _ in programs:
        lines.append(name)
        rows = [("logrelay", f"{tarball}, git revision {revision}; {LICENCES['logrelay']}")]
        for part in record["parts"]:
            if part["package"]:
                rows.append((part["name"],
                             f"{origin_of(part['package'])}; {LICENCES[part['name']]}"))
            if part["name"] == "libgcc":
                rows.append(("", "whose exception asks for no source of it"))
        if not any(part["name"] == "libgcc" for part in record["parts"]):
            rows.append(("libgcc", "none of its objects linked"))
        compiler, diet = record["compiler_package"], record["diet_package"]
        rows += [("compiler", f"{record['compiler']}, from {compiler['package']} "
                  f"{compiler['version']}"),
                 ("linked by", "diet, " + (f"from {diet['package']} {diet['version']}"
                                           if diet.get("package") else
                                           "built with that dietlibc from the same source")),
                 ("flags", record["flags"])]
        lines += [f"  {key:<10} {value}" for key, value in rows] + [""]
    return "\n".join(lines)
