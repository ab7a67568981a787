# Shared by the shell tests of tests/e2e: skip and failure exits, and a
# bounded wait for a line in a file. Sourced, not run.

skip() {
    echo "SKIPPED: $*"
    exit 77
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_for() {
    local i
    for ((i = 0; i < $3 * 20; i++)); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "--- $1:" >&2
    cat "$1" >&2 || true
    fail "timed out waiting for '$2' in $1"
}
