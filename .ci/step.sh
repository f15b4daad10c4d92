# shellcheck shell=bash
# Sourced by CI's scripts: `step COMMAND...` runs one step of CI, with no input, and puts its
# name and how long it took in the log, so that a slow run shows which step grew.
step() {
    local start=$SECONDS
    echo "== $*" >&2
    "$@" </dev/null
    echo "== $* took $((SECONDS - start)) s" >&2
}
