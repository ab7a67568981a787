#!/usr/bin/env bash
# The init script packaging/zel_sim.init against the service of this build,
# with ZEL_SIM_ROOT pointing at a temp root: it refuses a command pipe that is
# no FIFO, creates the FIFO with mode 600, reports status 0/1/3, starts the
# service once, stops it with SIGTERM, and restarts it; on the simulated
# appliance the started service sends a card's keep-alive to the peer and
# obeys a command written into the pipe. Runs under the system's sh and, when
# installed, under BusyBox (its shell and its applets only). Every process is
# ended by its PID.
#
# Usage: init_script_test.sh SOURCE_DIR BUILD_DIR   (exit 77: skipped)
set -euo pipefail

init=$1/packaging/zel_sim.init
bin=$2/bin
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

[ -z "${ZEL_TEST_EMULATOR:-}" ] ||
    skip "cross build: the script starts the program directly, which needs the emulator here"
[ -f "$init" ] || fail "no init script at $init"

tmp=$(mktemp -d /tmp/zel_init_test.XXXXXX)
pids=()
cleanup() {
    local pid
    # The service, started by the script, is no child of this shell.
    for f in "$tmp"/*/root/var/run/zel_sim.pid; do
        if [ -f "$f" ]; then
            kill -KILL "$(cat "$f")" 2>/dev/null || true
        fi
    done
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# True while PID is a live process (a zombie has ended).
alive() {
    kill -0 "$1" 2>/dev/null || return 1
    ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null
}

# Runs the init script with the shell under test; sets rc and out.
run() {
    rc=0
    out=$(PATH=$shell_path $shell "$init" "$@" 2>&1) || rc=$?
    echo "  [$shell_name] zel_sim.init $* -> $rc: $out"
}

expect_rc() {
    [ "$rc" = "$1" ] || fail "[$shell_name] expected exit status $1, got $rc: $out"
}

# One pass of every check under one shell.
suite() {
    local dir=$tmp/$shell_name
    local root=$dir/root
    export ZEL_SIM_ROOT=$root ZEL_SIM_BIN=$bin/zel_sim ZEL_SIM_STOP_WAIT=5
    local pidfile=$root/var/run/zel_sim.pid log=$root/var/log/zel_sim.log ipin=$root/etc/ipin
    mkdir -p "$root/etc" "$root/var/run"

    # The peer; without a configuration store the service reads its settings
    # from its environment.
    "$bin/zel_peer" serve --udp-port 0 --tcp-port 0 >"$dir/peer.out" 2>"$dir/peer.err" &
    pids+=("$!")
    wait_for "$dir/peer.out" '^listening' 5
    local udp_port
    udp_port=$(awk '/^listening/ {print $4; exit}' "$dir/peer.out")
    export ZEL_SVR=127.0.0.1:$udp_port LC_PORT=$((20000 + RANDOM % 200 * 50))

    # Something else at the pipe's path: no start.
    : >"$ipin"
    run start
    [ "$rc" != 0 ] || fail "[$shell_name] started with a regular file at etc/ipin"
    grep -q 'not a FIFO' <<<"$out" || fail "[$shell_name] no reason given: $out"
    [ ! -e "$pidfile" ] || fail "[$shell_name] pid file left after a refused start"
    { [ -f "$ipin" ] && [ ! -p "$ipin" ]; } || fail "[$shell_name] the file at etc/ipin was touched"
    rm -f "$ipin"

    # A pid file left by a dead service: status 1.
    sh -c 'exit 0' &
    local dead=$!
    wait "$dead" || true
    echo "$dead" >"$pidfile"
    run status
    expect_rc 1

    # Start: the FIFO made with mode 600, the service running once.
    run start
    expect_rc 0
    [ -p "$ipin" ] || fail "[$shell_name] etc/ipin is not a FIFO"
    [ "$(stat -c %a "$ipin")" = 600 ] || fail "[$shell_name] etc/ipin has mode $(stat -c %a "$ipin")"
    local pid
    pid=$(cat "$pidfile")
    alive "$pid" || fail "[$shell_name] no process $pid"
    [ "$(cat "/proc/$pid/comm")" = zel_sim ] || fail "[$shell_name] pid $pid is no zel_sim"
    run status
    expect_rc 0
    grep -q "running (pid $pid)" <<<"$out" || fail "[$shell_name] status: $out"
    run start
    expect_rc 0
    [ "$(cat "$pidfile")" = "$pid" ] || fail "[$shell_name] a second start replaced the service"

    # Stop: SIGTERM, the service's own stop lines, status 3.
    run stop
    expect_rc 0
    ! alive "$pid" || fail "[$shell_name] process $pid still runs after stop"
    [ ! -e "$pidfile" ] || fail "[$shell_name] pid file left after stop"
    grep -q 'SIGKILL handler$' "$log" || fail "[$shell_name] no SIGKILL handler line in the log"
    grep -q 'exiting \.\.\.$' "$log" || fail "[$shell_name] no exiting line in the log"
    run status
    expect_rc 3
    run stop
    expect_rc 0

    # A service this script does not recognise (started by hand under another
    # program name) holds the pid file: status sees a file but no service, a
    # start leaves the file alone and its service ends at once, naming the
    # running one, and a stop leaves the file alone too.
    ln -s "$bin/zel_sim" "$dir/zel_sim_by_hand"
    "$dir/zel_sim_by_hand" </dev/null >"$dir/by_hand.out" 2>"$dir/by_hand.err" &
    local hand=$!
    pids+=("$hand")
    local i
    for ((i = 0; i < 100; i++)); do
        [ "$(cat "$pidfile" 2>/dev/null)" = "$hand" ] && break
        sleep 0.05
    done
    [ "$(cat "$pidfile" 2>/dev/null)" = "$hand" ] || fail "[$shell_name] no pid file from the service run by hand"
    run status
    expect_rc 1
    run start
    expect_rc 1
    grep -q "did not start" <<<"$out" || fail "[$shell_name] start: $out"
    grep -q "^zel_sim is already running (pid $hand)\$" "$log" ||
        fail "[$shell_name] no 'already running' line in the log"
    [ "$(cat "$pidfile")" = "$hand" ] || fail "[$shell_name] a refused start changed the pid file"
    run stop
    expect_rc 0
    [ "$(cat "$pidfile")" = "$hand" ] || fail "[$shell_name] stop removed a live service's pid file"
    alive "$hand" || fail "[$shell_name] the service run by hand has ended"
    kill -TERM "$hand"
    wait "$hand" || fail "[$shell_name] the service run by hand ended with status $?"
    [ ! -e "$pidfile" ] || fail "[$shell_name] the service left its pid file after SIGTERM"
    run status
    expect_rc 3

    # On the simulated appliance (which keeps the script's FIFO): a card's
    # keep-alive reaches the peer, and the service reads the pipe.
    "$bin/zel_appliance" --root "$root" --slots 1 --set "ZEL_SVR=127.0.0.1:$udp_port" \
        --set "LC_PORT=$((LC_PORT + 10))" --set ZEL_ID=3 \
        >"$dir/appliance.out" 2>"$dir/appliance.err" &
    pids+=("$!")
    wait_for "$dir/appliance.out" '^ready' 10
    run start
    expect_rc 0
    wait_for "$dir/peer.out" ' id=3001 type=1 ' 15
    echo SOFF1 >"$ipin"
    wait_for "$log" 'id:1 POWER_OFF$' 5

    # Restart: a new service, which greets the server again.
    pid=$(cat "$pidfile")
    local before
    before=$(grep -c ' id=3001 type=1 ' "$dir/peer.out")
    run restart
    expect_rc 0
    local pid2
    pid2=$(cat "$pidfile")
    [ "$pid2" != "$pid" ] || fail "[$shell_name] restart kept pid $pid"
    ! alive "$pid" || fail "[$shell_name] the old service $pid still runs"
    i=0
    for ((i = 0; i < 300; i++)); do
        [ "$(grep -c ' id=3001 type=1 ' "$dir/peer.out")" -gt "$before" ] && break
        sleep 0.05
    done
    [ "$i" -lt 300 ] || fail "[$shell_name] no keep-alive after the restart"

    run stop
    expect_rc 0
    ! alive "$pid2" || fail "[$shell_name] process $pid2 still runs after stop"
    run status
    expect_rc 3

    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()

    # Without a root or program of its own the script first takes in the
    # system's init-script helpers where there are any (on a Debian machine,
    # /lib/lsb/init-functions) and still answers a bad command itself.
    (
        unset ZEL_SIM_ROOT ZEL_SIM_BIN
        run bogus
        expect_rc 2
        grep -q '^Usage: .* {start|stop|restart|status}$' <<<"$out" || fail "[$shell_name] usage: $out"
    )
}

shell="sh"
shell_name="sh"
shell_path=$PATH
suite
# BusyBox: its shell with nothing but its own applets on the PATH.
if bb=$(command -v busybox) && "$bb" sh -c true 2>/dev/null; then
    mkdir -p "$tmp/busybox-bin"
    for applet in $("$bb" --list); do
        ln -s "$bb" "$tmp/busybox-bin/$applet"
    done
    shell="$bb sh"
    shell_name=busybox
    shell_path=$tmp/busybox-bin
    suite
else
    echo "note: busybox is not installed; the script ran under sh only"
fi
run bogus
expect_rc 2
echo "ok: the init script starts, reports and stops the service"
