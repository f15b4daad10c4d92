"""Debian roots for the tests that run a distribution: made by mmdebstrap from the machine's own
apt mirror, once, and kept as tarballs under build/."""

import fcntl
import os
import subprocess


def debian_sources(suite):
    """The apt source lines of `suite` for mmdebstrap, from the Debian mirrors that the machine's
    own apt uses: the release, its updates and its security fixes."""
    def mirror(label):
        listed = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI)",
                                 f"Label: {label}", "Identifier: Packages"],
                                capture_output=True, text=True, check=True).stdout.split()
        return listed[0] if listed else None
    debian, security = mirror("Debian"), mirror("Debian-Security")
    if debian is None:
        raise AssertionError(f"the machine's apt sources name no Debian mirror to take {suite} "
                             "from")
    lines = [f"deb {debian} {suite} main", f"deb {debian} {suite}-updates main"]
    return lines + ([f"deb {security} {suite}-security main"] if security else [])


def root_tarball(tarball, suite, *options):
    """`tarball`, a root of `suite` made with mmdebstrap's `options` unless it is kept.

    Workers of a parallel run ask for the same tarball at once; the first makes it and the
    others wait on its lock. Once there it is never replaced: an engine that is importing it
    reads the path twice, and two makes of one suite are not the same bytes."""
    os.makedirs(os.path.dirname(tarball), exist_ok=True)
    with open(f"{tarball}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(tarball):
            return tarball
        partial = f"{tarball}.partial"
        made = subprocess.run(["mmdebstrap", "--quiet", "--format=tar", *options, suite, partial,
                               *debian_sources(suite)],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if made.returncode != 0:
            raise AssertionError(f"mmdebstrap {suite} failed: {made.stderr}")
        os.rename(partial, tarball)
    return tarball
