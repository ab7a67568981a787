#!/usr/bin/env bash
# scripts/module-graph on small made-up folders: the edges it prints, and its
# verdict and exit status with and without an include cycle.
set -euo pipefail
script=$1/scripts/module-graph
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Writes the files of one case: "file:included,included ..." (names without .h).
make_case() {
    local dir=$tmp/$1/svc; shift
    mkdir -p "$dir"
    for entry in "$@"; do
        local file=${entry%%:*} list=${entry#*:}
        : >"$dir/$file"
        for inc in ${list//,/ }; do echo "#include \"svc/$inc.h\"" >>"$dir/$file"; done
    done
    # Lines that are not an include of this folder are not edges.
    echo '#include "other/x.h"' >>"$dir/${1%%:*}"
    echo '#include <vector>' >>"$dir/${1%%:*}"
}

check() {  # name, expected status, expected last line, expected edges...
    local name=$1 want_rc=$2 want_last=$3; shift 3
    local out rc=0
    out=$("$script" "$tmp/$name/svc") || rc=$?
    [ "$rc" = "$want_rc" ] || fail "$name: exit status $rc, want $want_rc"$'\n'"$out"
    for edge in "$@"; do
        grep -qxF "$edge" <<<"$out" || fail "$name: no line '$edge' in"$'\n'"$out"
    done
    grep -qF -- "$want_last" <<<"$out" || fail "$name: no '$want_last' in"$'\n'"$out"
}

# A chain, with each .cpp including its own header (not an edge).
make_case chain a.h:b a.cpp:a,c b.h: b.cpp:b,c c.h:
check chain 0 "no cycle (3 modules)" "a -> b" "a -> c" "b -> c"
"$script" "$tmp/chain/svc" | grep -q -- "-> a$" && fail "chain: self include counted"

# Two modules that include each other through their .cpp files, and a third
# one outside the cycle.
make_case pair a.h: a.cpp:a,b b.h: b.cpp:b,a c.cpp:a
check pair 1 "cycle: a b (2 of 3 modules)" "a -> b" "b -> a" "c -> a" "  a -> b" "  b -> a"

# A longer loop, found as one group.
make_case ring a.cpp:b b.cpp:c c.cpp:a d.cpp:a
check ring 1 "cycle: a b c (3 of 4 modules)"

# Not a folder.
rc=0
"$script" "$tmp/none" 2>/dev/null || rc=$?
[ "$rc" = 2 ] || fail "missing folder: exit status $rc, want 2"
echo "module-graph: all cases pass"
