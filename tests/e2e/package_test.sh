#!/usr/bin/env bash
# The Debian package end to end: made with cpack from this build, checked
# (control fields, exactly the expected files, stripped programs, the manual
# page, the systemd unit), unpacked with dpkg -x, and the service of the
# unpacked tree run on the simulated appliance of the same tree against its
# server peer, until a card's keep-alive arrives and SIGTERM ends the service
# with status 0. Every process is ended by its PID; the temp dir is removed.
#
# Usage: package_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail

build=$1
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

[ -z "${ZEL_TEST_EMULATOR:-}" ] ||
    skip "cross build: its programs run only under the emulator; the package is tested natively"
for tool in cpack dpkg dpkg-deb readelf; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$build/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $build"

tmp=$(mktemp -d /tmp/zel_package_test.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# --- The package and its control fields.
if ! (cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    fail "cpack -G DEB failed"
fi
debs=("$tmp"/out/*.deb)
{ [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ]; } || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "zel-sim_${version}_${arch}.deb" ] || fail "package file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = zel-sim ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture field"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libgcc-s1; do
    grep -q "\(^\|, \)$lib (>= [0-9.]*)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/init.d/zel_sim ] || fail "conffiles"

# --- Exactly the expected files, with their modes; the programs stripped.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort >"$tmp/files"
sort >"$tmp/expected" <<'EOF'
-rwxr-xr-x ./etc/init.d/zel_sim
-rw-r--r-- ./lib/systemd/system/zel_sim.service
-rwxr-xr-x ./usr/bin/zel_appliance
-rwxr-xr-x ./usr/bin/zel_cfgstore
-rwxr-xr-x ./usr/bin/zel_peer
-rwxr-xr-x ./usr/sbin/zel_sim
-rw-r--r-- ./usr/share/man/man8/zel_sim.8.gz
EOF
diff -u "$tmp/expected" "$tmp/files" || fail "the package's files differ (above)"

tree=$tmp/tree
dpkg -x "$deb" "$tree"
for prog in usr/sbin/zel_sim usr/bin/zel_appliance usr/bin/zel_peer usr/bin/zel_cfgstore; do
    if readelf -S "$tree/$prog" | grep -q '\.symtab'; then
        fail "$prog is not stripped"
    fi
done

# --- The manual page renders without warnings.
gzip -t "$tree/usr/share/man/man8/zel_sim.8.gz" || fail "the manual page is no gzip file"
if command -v groff >/dev/null; then
    warnings=$(zcat "$tree/usr/share/man/man8/zel_sim.8.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
else
    echo "note: groff is not installed; the manual page is not rendered"
fi

# --- The systemd unit passes systemd-analyze verify (with the unpacked
# program in place of /usr/sbin/zel_sim, and without looking for the manual).
if command -v systemd-analyze >/dev/null; then
    sed "s#^ExecStart=/usr/sbin/zel_sim\$#ExecStart=$tree/usr/sbin/zel_sim#" \
        "$tree/lib/systemd/system/zel_sim.service" >"$tmp/zel_sim.service"
    grep -q "^ExecStart=$tree/usr/sbin/zel_sim\$" "$tmp/zel_sim.service" ||
        fail "the unit has no ExecStart=/usr/sbin/zel_sim"
    if ! out=$(systemd-analyze verify --man=no "$tmp/zel_sim.service" 2>&1) || [ -n "$out" ]; then
        fail "systemd-analyze verify: $out"
    fi
else
    echo "note: systemd-analyze is not installed; the unit is not verified"
fi

# --- The unpacked programs at work: peer, simulated appliance, service.
root=$tmp/root
"$tree/usr/bin/zel_peer" serve --udp-port 0 --tcp-port 0 >"$tmp/peer.out" 2>"$tmp/peer.err" &
pids+=("$!")
wait_for "$tmp/peer.out" '^listening' 5
udp_port=$(awk '/^listening/ {print $4; exit}' "$tmp/peer.out")

# Below the kernel's ephemeral ports; the id base shows that the store's keys
# reached the service.
lc_port=$((20000 + RANDOM % 200 * 50))
"$tree/usr/bin/zel_appliance" --root "$root" --slots 2 --set "ZEL_SVR=127.0.0.1:$udp_port" \
    --set "LC_PORT=$lc_port" --set ZEL_ID=7 >"$tmp/appliance.out" 2>"$tmp/appliance.err" &
pids+=("$!")
wait_for "$tmp/appliance.out" '^ready' 10

ZEL_SIM_ROOT=$root "$tree/usr/sbin/zel_sim" >"$tmp/zel_sim.out" 2>"$tmp/zel_sim.log" &
sim_pid=$!
pids+=("$sim_pid")
wait_for "$tmp/peer.out" ' id=7001 type=1 seq=7001 .* sig=ok' 15

kill -TERM "$sim_pid"
for ((i = 0; i < 100; i++)); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
status=0
wait "$sim_pid" || status=$?
[ "$status" = 0 ] || fail "zel_sim ended with status $status after SIGTERM"
grep -q '^  handle_kill(): .*: SIGKILL handler$' "$tmp/zel_sim.log" || fail "no SIGKILL handler line"
grep -q '^  app_atexit(): .*: exiting \.\.\.$' "$tmp/zel_sim.log" || fail "no exiting line"
echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes) installs and runs"
