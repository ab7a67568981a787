#!/usr/bin/env bash
# The command lines around the programs:
#  - every script under scripts/ and bench/: --help and -h print its usage on
#    standard output and exit 0; a bad argument prints the usage on standard
#    error and exits 2, and neither sets up nor builds anything. The scripts
#    run from a copy in a temp directory with cmake, ctest, apt-get and
#    dpkg-query replaced by stubs that note every call and fail, so a script
#    that gets as far as building shows up in the notes;
#  - scripts/test runs the builds asked for, and its last line names those
#    that passed or the step that failed (build tools stubbed as above);
#  - bench/run and bench/soak accept every option their program's usage
#    lists (they check arguments themselves, before building);
#  - every program of the build answers --version with "<program> VERSION"
#    and status 0.
#
# Usage: cli_test.sh SOURCE_DIR VERSION PROGRAM...
set -euo pipefail

src=$1 version=$2
shift 2
emu=${ZEL_TEST_EMULATOR:-}

tmp=$(mktemp -d /tmp/zel_cli_test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
status=0
bad() {
    echo "FAIL: $*" >&2
    status=1
}

# The copy the scripts run in, and the stubs on the front of PATH.
repo=$tmp/repo
mkdir -p "$repo/bench" "$repo/tests/fuzz" "$tmp/stubs"
cp -p -r "$src/scripts" "$repo/"
cp -p "$src/bench/run" "$src/bench/soak" "$repo/bench/"
cp -p "$src"/tests/fuzz/*_fuzz.cpp "$repo/tests/fuzz/"
calls=$tmp/calls
: >"$calls"
# Each stub notes its call and fails (status 99), unless STUB_OK=1: then it
# succeeds (dpkg-query saying the package is installed) except for a call
# that contains STUB_FAIL.
for tool in cmake ctest apt-get dpkg-query; do
    cat >"$tmp/stubs/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$calls"
[ "\${STUB_OK:-0}" = 1 ] || exit 99
case "$tool \$*" in *"\${STUB_FAIL:-no such call}"*) exit 1 ;; esac
[ $tool = dpkg-query ] && printf 'install ok installed'
exit 0
EOF
    chmod +x "$tmp/stubs/$tool"
done
export PATH=$tmp/stubs:$PATH

# Runs one script with the given arguments: status in $rc, output in out/err.
run_script() {
    local script=$1
    shift
    rc=0
    (cd "$tmp" && "$repo/$script" "$@") >"$tmp/out" 2>"$tmp/err" || rc=$?
}

scripts=(scripts/setup scripts/test scripts/demo scripts/demo-pcsc scripts/fuzz
         scripts/code-figures scripts/module-graph bench/run bench/soak)
declare -A usage_line
for script in "${scripts[@]}"; do
    for flag in --help -h; do
        run_script "$script" "$flag"
        [ "$rc" = 0 ] || bad "$script $flag: status $rc, want 0"
        [ -s "$tmp/err" ] && bad "$script $flag: wrote on standard error: $(cat "$tmp/err")"
        grep -qF "$script" "$tmp/out" || bad "$script $flag: its usage does not name it"
    done
    usage_line[$script]=$(head -1 "$tmp/out")
done

# Bad uses: a typo of a build or a target, an unknown option, a missing value,
# arguments too many, an argument where none is taken.
while read -r script args; do
    read -ra argv <<<"$args"
    run_script "$script" "${argv[@]}"
    what="$script $args"
    [ "$rc" = 2 ] || bad "$what: status $rc, want 2"
    [ -s "$tmp/out" ] && bad "$what: wrote on standard output: $(head -3 "$tmp/out")"
    grep -qxF -- "${usage_line[$script]}" "$tmp/err" ||
        bad "$what: no usage on standard error: $(head -3 "$tmp/err")"
done <<'CASES'
scripts/setup        x
scripts/setup        --help x
scripts/test         relase
scripts/test         release bogus
scripts/test         --release
scripts/demo         pcsc
scripts/demo         --pcsc x
scripts/demo-pcsc    --pcsc
scripts/fuzz         nosuch
scripts/fuzz         --bogus
scripts/fuzz         framed 1x
scripts/fuzz         framed 5 x
scripts/fuzz         --list x
scripts/code-figures --bogus
scripts/code-figures build nosuch
scripts/module-graph --bogus
scripts/module-graph a b
bench/run            --bogus
bench/run            --slots
bench/run            --keep 5
bench/soak           --bogus
bench/soak           5 6
bench/soak           5 --every
CASES
[ -s "$calls" ] && bad "--help or a bad argument set up or built something:"$'\n'"$(head -5 "$calls")"

# scripts/test's last line names the builds that passed, or the step that
# failed and the builds that passed before it; the builds run in their order.
while IFS='|' read -r fail_at builds want_rc want_last; do
    : >"$calls"
    read -ra argv <<<"$builds"
    STUB_OK=1 STUB_FAIL=$fail_at run_script scripts/test "${argv[@]}"
    last=$(tail -1 "$tmp/out")
    [ "$rc" = "$want_rc" ] && [ "$last" = "$want_last" ] ||
        bad "scripts/test $builds (failing: '$fail_at'): status $rc, last line '$last';" \
            "want $want_rc, '$want_last'"
done <<'CASES'
|armhf release|0|=== passed: Release, armhf
|all|0|=== passed: Release, ASan+UBSan, armhf
ctest --test-dir build-asan|all|1|=== FAILED: ASan+UBSan tests (passed before it: Release)
cmake --build build |release asan|1|=== FAILED: Release build
CASES

# Programs by name; the bench scripts' options come from their programs' usage.
declare -A program
for p in "$@"; do program[${p##*/}]=$p; done
for pair in bench/run:zel_bench bench/soak:zel_soak; do
    script=${pair%%:*} prog=${program[${pair#*:}]:-}
    [ -n "$prog" ] || continue
    # shellcheck disable=SC2086
    opts=$($emu "$prog" --help | head -3 | grep -o -- '\[--[a-z-]*\( [A-Z]*\)\?\]' | tr -d '[]' ||
        true)
    [ -n "$opts" ] || bad "$prog --help lists no options"
    while read -r opt value; do
        : >"$calls"
        run_script "$script" "$opt" ${value:+1}
        [ "$rc" != 2 ] && grep -q '^cmake ' "$calls" ||
            bad "$script refuses $opt of ${prog##*/} (status $rc): $(cat "$tmp/err")"
    done <<<"$opts"
done

# --version of every program.
for p in "$@"; do
    name=${p##*/}
    rc=0
    # shellcheck disable=SC2086
    out=$($emu "$p" --version 2>&1) || rc=$?
    [ "$rc" = 0 ] && [ "$out" = "$name $version" ] ||
        bad "$name --version: status $rc, '$out'; want 0, '$name $version'"
done

[ "$status" = 0 ] && echo "cli: all cases pass"
exit "$status"
