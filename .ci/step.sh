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
