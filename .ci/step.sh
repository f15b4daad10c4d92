# shellcheck shell=bash
# Sourced by CI's scripts, .ci/run and .ci/on-debian: what both do the same way.

# `step COMMAND...` runs one step of CI, with no input, and puts its name and how long it took
# in the log, so that a slow run shows which step grew.
step() {
    local start=$SECONDS
    echo "== $*" >&2
    "$@" </dev/null
    echo "== $* took $((SECONDS - start)) s" >&2
}

# The sums of the cross programs in build/, which the machine hands the roots and a root
# compares with its own: the same sums, the same bytes tested.
cross_sums() {
    (cd build && sha256sum ./*/logrelay)
}

# `package_rebuilds DSC DEB` builds the source package DSC again, as a distribution's builder
# does, in a directory of its own, and fails unless it gives DEB, byte for byte: the package's
# program links the distribution's dietlibc-dev, and is rebuilt from its own source.
package_rebuilds() {
    local dsc=$1 deb=$2 tree status=0
    tree=$(mktemp -d)
    dpkg-source --no-copy -x "$dsc" "$tree/source" >"$tree/log" 2>&1 &&
        (cd "$tree/source" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
            DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --no-sign -b >>"$tree/log" 2>&1) &&
        cmp "$deb" "$tree/$(basename "$deb")" || status=$?
    [ "$status" -eq 0 ] || tail -30 "$tree/log" >&2
    rm -rf "$tree"
    return "$status"
}
