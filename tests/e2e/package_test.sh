#!/usr/bin/env bash
# The two Debian packages end to end: made with cpack from this build, checked
# (control fields, dependencies against the libraries each program needs,
# exactly the expected files, stripped programs, changelog and copyright,
# lintian, the manual pages, the systemd unit), both unpacked into one
# temporary root with dpkg -x, and the service of that tree run on the
# simulated appliance of the same tree against its server peer, until a
# card's keep-alive arrives; the tree's logrotate rule then rotates the
# service's log while it runs, and SIGTERM ends the service with status 0.
# Every process is ended by its PID; the temp dir is removed. In the cross
# build the packages are made and checked the same way, with the target's
# architecture, but nothing is run.
#
# dpkg -x rather than dpkg --root: --root wants a dpkg database under the
# root, checks the Depends against it (an empty root has no libc6), runs
# maintainer scripts and gives the files to root; unpacking puts exactly the
# packages' files in place, as an install does, without any of that.
#
# Usage: package_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail

build=$1
readme=$(dirname "$0")/../../README.md
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

cross=${ZEL_TEST_EMULATOR:-}
# The packages are made from the Release and cross builds: a sanitizer
# build's programs link the sanitizer runtimes, which no package depends on.
! grep -qs '^ZEL_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
    skip "sanitizer build: its programs link the sanitizer runtimes; the packages are tested from the Release and cross builds"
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

# --- The packages and their control fields.
if ! (cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    fail "cpack -G DEB failed"
fi
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$cross" ] || [ "$arch" = "$(dpkg --print-architecture)" ] || fail "packages for $arch, not for this machine"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
(cd "$tmp/out" && ls ./*.deb) | sort >"$tmp/debs"
printf '%s\n' "./zel-sim-tools_${version}_$arch.deb" "./zel-sim_${version}_$arch.deb" |
    diff -u - "$tmp/debs" || fail "the package files differ (above)"
service_deb=$tmp/out/zel-sim_${version}_$arch.deb
tools_deb=$tmp/out/zel-sim-tools_${version}_$arch.deb

# One line for each library PROG needs: the packages that hold it (for the
# cross build's target, the cross packages, such as libc6-armhf-cross, which
# stand for the target's own libc6).
library_packages() {
    local soname
    for soname in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        dpkg -S "*/$soname" 2>/dev/null | sed 's/[:,].*//; s/-[a-z0-9]*-cross$//' | sort -u | paste -sd' ' || true
    done
}

# package, its programs, its conffiles (- for none)
while read -r pkg progs conffiles; do
    deb=$tmp/out/${pkg}_${version}_$arch.deb
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "$pkg: Package field"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$pkg: Version field"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$pkg: Architecture field"
    [ "$(dpkg-deb -f "$deb" Source)" = zel-sim ] || fail "$pkg: Source field"
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    [[ $maintainer =~ ^zel_sim\ \<[^@\ ]+@[^@\ ]+\>$ ]] || fail "$pkg: Maintainer $maintainer"
    got=$(dpkg-deb -I "$deb" conffiles 2>/dev/null | paste -sd,) || true
    [ "$got" = "${conffiles#-}" ] || fail "$pkg: conffiles $got"
    # Each library a program needs comes from a package that Depends names.
    depends=$(dpkg-deb -f "$deb" Depends)
    for prog in ${progs//,/ }; do
        while read -r holders; do
            [ -n "$holders" ] || fail "$pkg: no installed package holds a library that $prog needs"
            found=
            for holder in $holders; do
                grep -q "\(^\|, \)$holder\( ([^)]*)\)\?\(,\|$\)" <<<"$depends" && found=1
            done
            [ -n "$found" ] || fail "$pkg: Depends ($depends) names none of $holders, which $prog needs"
        done < <(library_packages "$build/bin/$prog")
    done
done <<EOF
zel-sim zel_sim /etc/init.d/zel_sim,/etc/logrotate.d/zel_sim
zel-sim-tools zel_appliance,zel_cfgstore,zel_peer -
EOF
# The service, built without exceptions, needs the C library alone.
depends=$(dpkg-deb -f "$service_deb" Depends)
[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "zel-sim: Depends is not the C library alone: $depends"

# --- Exactly the expected files, with their modes; the programs stripped.
for deb in "$service_deb" "$tools_deb"; do
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}'
done | sort >"$tmp/files"
sort >"$tmp/expected" <<'EOF'
-rwxr-xr-x ./etc/init.d/zel_sim
-rw-r--r-- ./etc/logrotate.d/zel_sim
-rw-r--r-- ./lib/systemd/system/zel_sim.service
-rwxr-xr-x ./usr/lib/cgi-bin/zel_sim_status
-rwxr-xr-x ./usr/sbin/zel_sim
-rw-r--r-- ./usr/share/doc/zel-sim/examples/httpd.conf
-rw-r--r-- ./usr/share/doc/zel-sim/changelog.gz
-rw-r--r-- ./usr/share/doc/zel-sim/copyright
-rw-r--r-- ./usr/share/lintian/overrides/zel-sim
-rw-r--r-- ./usr/share/man/man8/zel_sim.8.gz
-rwxr-xr-x ./usr/bin/zel_appliance
-rwxr-xr-x ./usr/bin/zel_cfgstore
-rwxr-xr-x ./usr/bin/zel_peer
-rw-r--r-- ./usr/share/doc/zel-sim-tools/changelog.gz
-rw-r--r-- ./usr/share/doc/zel-sim-tools/copyright
-rw-r--r-- ./usr/share/lintian/overrides/zel-sim-tools
-rw-r--r-- ./usr/share/man/man1/zel_appliance.1.gz
-rw-r--r-- ./usr/share/man/man1/zel_cfgstore.1.gz
-rw-r--r-- ./usr/share/man/man1/zel_peer.1.gz
EOF
diff -u "$tmp/expected" "$tmp/files" || fail "the packages' files differ (above)"

# Both packages into one tree, as onto one machine.
tree=$tmp/tree
dpkg -x "$service_deb" "$tree"
dpkg -x "$tools_deb" "$tree"
for prog in usr/sbin/zel_sim usr/bin/zel_appliance usr/bin/zel_peer usr/bin/zel_cfgstore; do
    sections=$(readelf -S "$tree/$prog")
    ! grep -q '\.symtab' <<<"$sections" || fail "$prog is not stripped"
    ! grep -q '\.comment' <<<"$sections" || fail "$prog keeps its .comment section"
done

# --- Changelog and copyright: the changelog's newest entry is this version.
for pkg in zel-sim zel-sim-tools; do
    doc=$tree/usr/share/doc/$pkg
    first=$(zcat "$doc/changelog.gz" | head -n 1)
    [[ $first =~ ^zel-sim\ \($version\)\ [a-z]+\;\ urgency= ]] || fail "$pkg: changelog starts with: $first"
    [ "$(head -n 1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "$pkg: the copyright file is not in the machine-readable format"
done

# --- lintian: no error, and each other tag it still reports is explained in
# the README (the overrides explain themselves).
if command -v lintian >/dev/null; then
    lintian --pedantic --display-info --no-tag-display-limit "$service_deb" "$tools_deb" \
        >"$tmp/lintian.out" 2>"$tmp/lintian.err" || true
    if grep -q '^E: ' "$tmp/lintian.out"; then
        cat "$tmp/lintian.out" >&2
        fail "lintian reports errors (above)"
    fi
    while read -r tag; do
        grep -q -- "\`$tag\`" "$readme" || {
            cat "$tmp/lintian.out" >&2
            fail "lintian reports $tag (above), which the README does not explain"
        }
    done < <(sed -n 's/^[A-Z]: [^ ]*: \([^ ]*\).*/\1/p' "$tmp/lintian.out" | sort -u)
else
    echo "note: lintian is not installed (scripts/setup installs it); the packages are not checked by it"
fi

# --- The manual pages render without warnings.
for page in man8/zel_sim.8 man1/zel_appliance.1 man1/zel_cfgstore.1 man1/zel_peer.1; do
    gzip -t "$tree/usr/share/man/$page.gz" || fail "$page.gz is no gzip file"
    if command -v groff >/dev/null; then
        warnings=$(zcat "$tree/usr/share/man/$page.gz" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
    fi
done
command -v groff >/dev/null || echo "note: groff is not installed; the manual pages are not rendered"

if [ -n "$cross" ]; then
    echo "ok: $(basename "$service_deb") and $(basename "$tools_deb") (cross build: not run here)"
    exit 0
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

# Its output appended to the log, as the init script runs it.
log=$root/var/log/zel_sim.log
mkdir -p "${log%/*}"
ZEL_SIM_ROOT=$root "$tree/usr/sbin/zel_sim" </dev/null >>"$log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_for "$tmp/peer.out" ' id=7001 type=1 seq=7001 .* sig=ok' 15

# --- The logrotate rule, pointed at this root's log and forced: the lines so
# far move to zel_sim.log.1, and the running service's next line starts the
# emptied log (a rule that moved the file away would leave it writing to
# zel_sim.log.1; one that emptied a file not opened for appending, behind a
# run of zero bytes).
if command -v logrotate >/dev/null; then
    sed "s#^/var/log/zel_sim\.log {\$#$log {#" "$tree/etc/logrotate.d/zel_sim" >"$tmp/logrotate.conf"
    grep -q "^$log {\$" "$tmp/logrotate.conf" || fail "the logrotate rule names no /var/log/zel_sim.log"
    logrotate --force --state "$tmp/logrotate.state" "$tmp/logrotate.conf" ||
        fail "logrotate failed on the rule"
    grep -q ': cli1 id=7001$' "$log.1" 2>/dev/null || fail "the start-up lines are not in the rotated log $log.1"
    echo SOFF1 >"$root/etc/ipin"
    wait_for "$log" 'id:1 POWER_OFF$' 5
    [ "$(head -c 1 "$log" | od -An -c | tr -d ' ')" != '\0' ] || fail "the rotated log starts with zero bytes"
    ! grep -q 'id:1 POWER_OFF$' "$log.1" || fail "the service wrote on into the rotated log"
else
    echo "note: logrotate is not installed (scripts/setup installs it); its rule is not run"
fi

kill -TERM "$sim_pid"
for ((i = 0; i < 100; i++)); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
status=0
wait "$sim_pid" || status=$?
[ "$status" = 0 ] || fail "zel_sim ended with status $status after SIGTERM"
grep -q '^  handle_kill(): .*: SIGKILL handler$' "$log" || fail "no SIGKILL handler line"
grep -q '^  app_atexit(): .*: exiting \.\.\.$' "$log" || fail "no exiting line"
echo "ok: $(basename "$service_deb") ($(stat -c %s "$service_deb") bytes) and" \
    "$(basename "$tools_deb") ($(stat -c %s "$tools_deb") bytes) install and run"
