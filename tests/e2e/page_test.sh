#!/usr/bin/env bash
# The status page and the metrics end to end, on the simulated appliance with
# the demo's slots (8, slot 5 empty) against the server peer, slot 3 switched
# off through the command pipe:
# - zel_sim --status --prom passes promtool check metrics, and every sample
#   that has a column in the status file holds that column's value;
# - BusyBox httpd serves the package's CGI program on loopback with the
#   example httpd.conf (with a password of its own): no password, no page; the page, ?json and ?prom with
#   their CGI media types; the page without script already shows each slot;
# - headless Chromium (tests/e2e/page_browser.py) shows one cell per slot with
#   the file's id and state, one slot's details with every column's value,
#   and, after slot 7 is switched off too, that slot's new state without the
#   page being loaded again. The screenshot stays in BUILD_DIR/page_test/.
# Every process is ended by its PID; the temp dir is removed.
#
# Usage: page_test.sh SOURCE_DIR BUILD_DIR   (exit 77: skipped)
set -euo pipefail

src=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

[ -z "${ZEL_TEST_EMULATOR:-}" ] ||
    skip "cross build: the page is tested in the native build (Chromium and BusyBox httpd run natively)"
bin=$build/bin
[ -x "$bin/zel_sim" ] || fail "no $bin/zel_sim"

tmp=$(mktemp -d /tmp/zel_page_test.XXXXXX)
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

# --- The demo's appliance: slots 1 to 8, slot 5 empty; then slot 3 off.
root=$tmp/root
"$bin/zel_peer" serve --udp-port 0 --tcp-port 0 >"$tmp/peer.out" 2>"$tmp/peer.err" &
pids+=("$!")
wait_for "$tmp/peer.out" '^listening' 5
udp_port=$(awk '/^listening/ {print $4; exit}' "$tmp/peer.out")
lc_port=$((20000 + RANDOM % 200 * 50))
"$bin/zel_appliance" --root "$root" --slots 8 --empty 5 --set "ZEL_SVR=127.0.0.1:$udp_port" \
    --set "LC_PORT=$lc_port" --set ZEL_ID=1 >"$tmp/appliance.out" 2>"$tmp/appliance.err" &
pids+=("$!")
wait_for "$tmp/appliance.out" '^ready' 10
ZEL_SIM_ROOT=$root "$bin/zel_sim" >"$tmp/zel_sim.out" 2>"$tmp/zel_sim.log" &
pids+=("$!")
wait_for "$tmp/peer.out" ' id=1008 type=1 .* sig=ok' 15

status=$root/var/run/zel_sim.status
# Waits until the status file's card states (slot 1 first) are $1.
wait_states() {
    local i got=
    for ((i = 0; i < 300; i++)); do
        got=$(awk '!/^#/ {printf "%s%s", sep, $3; sep = " "}' "$status" 2>/dev/null || true)
        [ "$got" = "$1" ] && return 0
        sleep 0.05
    done
    fail "the status file's states are \"$got\", not \"$1\""
}
printf 'SOFF3\nSTATUS\n' >"$root/etc/ipin"
wait_states "online online off-pipe online no-answer online online online"

# --- Metrics: from a copy of the file, so that both sides see one writing.
snap=$tmp/snap
mkdir -p "$snap/var/run"
cp "$status" "$snap/var/run/zel_sim.status"
ZEL_SIM_ROOT=$snap "$bin/zel_sim" --status --prom >"$tmp/metrics"
if command -v promtool >/dev/null; then
    promtool check metrics <"$tmp/metrics" || fail "promtool check metrics refuses the metrics"
else
    echo "note: promtool is not installed (scripts/setup installs prometheus); the format is not checked"
fi
# Each channel sample against the file: a counter (_total) or a gauge named as
# a column holds its value; a sample with a third label holds 1 and that
# label is the column's value (card="off-pipe"). Ages (_seconds) have aged.
checked=$(awk '
    NR == FNR {
        if (FNR == 2) for (i = 2; i <= NF; i++) col[$i] = i - 1
        else if ($0 !~ /^#/) for (c in col) file[$1, c] = $col[c]
        next
    }
    /^zel_sim_[a-z_]+\{slot="/ {
        name = substr($1, 9, index($1, "{") - 9)
        split(substr($1, index($1, "{") + 1), kv, /[",=}]+/)
        slot = kv[2]
        if (file[slot, "id"] != kv[4]) { print "FAIL: " $0 ": id " file[slot, "id"]; exit 1 }
        if (kv[5] != "") {
            base = name
            sub(/_info$/, "", base)
            if (kv[5] != base || file[slot, base] != kv[6] || $2 != 1) {
                print "FAIL: " $0 ": the file has " base "=" file[slot, base]; exit 1
            }
            n++
            next
        }
        base = name
        sub(/_total$/, "", base)
        if (!((slot, base) in file)) next
        if (file[slot, base] != $2) { print "FAIL: " $0 ": the file has " file[slot, base]; exit 1 }
        n++
    }
    END { print n + 0 }' "$snap/var/run/zel_sim.status" "$tmp/metrics")
[[ $checked =~ ^[0-9]+$ ]] || fail "metrics against the file: $checked"
[ "$checked" -gt 100 ] || fail "only $checked samples were compared with the file"
grep -qx 'zel_sim_up 1' "$tmp/metrics" || fail "zel_sim_up is not 1 while the service runs"
grep -qx 'zel_sim_channels 8' "$tmp/metrics" || fail "zel_sim_channels is not 8"

# --- The web server: the package's CGI program (the service's path
# replaced by this build's) and the example configuration.
for tool in busybox chromium; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (scripts/setup installs it); the metrics passed, the page is not tested"
done
www=$tmp/www
mkdir -p "$www/cgi-bin"
sed "s#/usr/sbin/zel_sim #$bin/zel_sim #" "$src/packaging/zel_sim_status.cgi" >"$www/cgi-bin/zel_sim_status"
[ "$(grep -c "exec $bin/zel_sim --status" "$www/cgi-bin/zel_sim_status")" = 3 ] ||
    fail "the CGI program does not run /usr/sbin/zel_sim three times"
chmod 755 "$www/cgi-bin/zel_sim_status"
# The example with a password of the test's own, crypted as the example says.
grep -q '^/cgi-bin:admin:CRYPTED-PASSWORD$' "$src/packaging/httpd.conf" ||
    fail "the example httpd.conf does not ship its placeholder password"
crypted=$(busybox httpd -m secret)
sed "s#CRYPTED-PASSWORD#$crypted#" "$src/packaging/httpd.conf" >"$tmp/httpd.conf"
ZEL_SIM_ROOT=$root busybox httpd -f -p 127.0.0.1:0 -h "$www" -c "$tmp/httpd.conf" \
    2>"$tmp/httpd.err" &
httpd_pid=$!
pids+=("$httpd_pid")
port=
for ((i = 0; i < 100; i++)); do
    port=$(ss -ltnpH 2>/dev/null | awk -v p="pid=$httpd_pid," 'index($0, p) {n = split($4, a, ":"); print a[n]}')
    [ -z "$port" ] || break
    sleep 0.05
done
[ -n "$port" ] || fail "busybox httpd does not listen: $(cat "$tmp/httpd.err")"
url=http://127.0.0.1:$port/cgi-bin/zel_sim_status
# The password put into the example above.
auth=admin:secret

# GET URL [USER:PASSWORD]: "STATUS MEDIA-TYPE" on the first line, then the body.
get() {
    python3 - "$@" <<'EOF'
import base64, sys, urllib.error, urllib.request
req = urllib.request.Request(sys.argv[1])
if len(sys.argv) > 2:
    req.add_header("Authorization", "Basic " + base64.b64encode(sys.argv[2].encode()).decode())
try:
    with urllib.request.urlopen(req, timeout=10) as r:
        status, ctype, body = r.status, r.headers.get("Content-Type"), r.read()
except urllib.error.HTTPError as e:
    status, ctype, body = e.code, e.headers.get("Content-Type"), e.read()
sys.stdout.write(f"{status} {ctype}\n")
sys.stdout.write(body.decode())
EOF
}
[ "$(get "$url" | head -n 1 | cut -d' ' -f1)" = 401 ] || fail "the page is served without the password"
[ "$(get "$url" admin:wrong | head -n 1 | cut -d' ' -f1)" = 401 ] || fail "a wrong password is let in"
while read -r query type; do
    [ "$query" != - ] || query=
    got=$(get "$url$query" "$auth" | head -n 1)
    [ "$got" = "200 $type" ] || fail "$url$query answers \"$got\", not \"200 $type\""
done <<'EOF'
- text/html; charset=utf-8
?json application/json
?prom text/plain; version=0.0.4; charset=utf-8
EOF
get "$url?json" "$auth" | tail -n +2 | python3 -c 'import json, sys; json.load(sys.stdin)' ||
    fail "?json is no JSON"
# Without script: the page as served already holds each slot's state.
get "$url" "$auth" >"$tmp/page.html"
awk '!/^#/ {print $1, $3}' "$status" | while read -r slot card; do
    grep -q "<details class=\"cell card-$card[ \"].* id=\"slot-$slot\"" "$tmp/page.html" ||
        fail "the page as served has no cell for slot $slot ($card)"
done

# --- The browser.
shots=$build/page_test
mkdir -p "$shots"
python3 "$here/page_browser.py" "$url" "$shots/status_page.png" --auth "$auth" --open 1 \
    --change "printf 'SOFF7\\nSTATUS\\n' >'$root/etc/ipin'" 7 off-pipe >"$tmp/shown" 2>"$tmp/browser.err" || {
    cat "$tmp/shown" "$tmp/browser.err" >&2
    fail "the browser did not show the page"
}
# The cells: slot, id and state as in the file (slot 7 as before its change),
# the state also as the cell's class (its colour).
awk '!/^#/ {print $1, $2, $3}' "$tmp/snap/var/run/zel_sim.status" >"$tmp/expected.cells"
awk '$1 == "cell" {print $2, $3, $4}' "$tmp/shown" | diff -u "$tmp/expected.cells" - ||
    fail "the cells differ from the status file (above)"
awk '$1 == "cell" && index("," $5 ",", ",card-" $4 ",") == 0 {print; bad = 1} END {exit bad}' \
    "$tmp/shown" || fail "a cell's class is not its state"
grep -q "^service zel_sim pid [0-9]* running, up " "$tmp/shown" || fail "no service line"
# Slot 1's details: every column, each value as in the file (ages as "ago").
awk 'FNR == 2 {for (i = 2; i <= NF; i++) name[i - 1] = $i}
     !/^#/ && $1 == 1 {for (i = 1; i <= NF; i++) print name[i], $i}' \
    "$tmp/snap/var/run/zel_sim.status" >"$tmp/expected.detail"
awk '$1 == "detail" {print $2, $3}' "$tmp/shown" >"$tmp/shown.detail"
awk 'NR == FNR {want[$1] = $2; next}
     !($1 in want) {print "unknown column " $1; bad = 1; next}
     $1 ~ /_s$/ {if ((want[$1] == -1) != ($2 == "never") || ($2 != "never" && $2 !~ /_ago$/)) {print; bad = 1}; next}
     want[$1] != $2 {print $1 ": shown " $2 ", file " want[$1]; bad = 1}
     END {exit bad}' "$tmp/expected.detail" "$tmp/shown.detail" || fail "slot 1's details differ from the file"
cut -d' ' -f1 "$tmp/expected.detail" | diff -u - <(cut -d' ' -f1 "$tmp/shown.detail") ||
    fail "slot 1's details do not list every column (above)"
grep -qx 'detail-visible 1' "$tmp/shown" || fail "slot 1's details are not on screen"
grep -qx 'changed 7 off-pipe same-page' "$tmp/shown" ||
    fail "the page did not show slot 7 switched off without loading again: $(grep '^changed' "$tmp/shown")"
[ "$(head -c 8 "$shots/status_page.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "the screenshot is no PNG"
echo "ok: page, details, refresh and metrics; screenshot $shots/status_page.png"
