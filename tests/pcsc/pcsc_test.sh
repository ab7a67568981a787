#!/usr/bin/env bash
# The standard smart-card stack at both ends of the relay, through the real
# service on the simulated appliance:
#   server side: opensc-tool, scriptor and pyscard -> pcscd -> vpcd reader
#     "Virtual PCD 00 00" -> zel_peer serve --pcsc 1001=PORT -> zel_sim ->
#     the simulated card of slot 1;
#   appliance side: scriptor -> reader "Virtual PCD 00 01" -> zel_peer
#     --pcsc 1002=PORT+1 -> zel_sim -> slot 2 of zel_appliance, which is
#     --pcsc-slot "2=Virtual PCD 00 00" of a second pcscd (the appliance's) ->
#     vpcd -> zel_vpcd_card (the card model of slot 7).
# Bad input: APDUs shorter than a header and longer than 261 bytes, a card
# that never answers, a card switched off at the appliance, a vpcd that
# restarts, and a reader card that hangs or goes away. All day use: an
# UPDATE and READ BINARY of 100 bytes, a tool's disconnect and pcscd's idle
# power-off leave the slot online, a command of 6 s completes, and a third
# pcscd offers eight remote cards (slots 3-10), each driven by a pyscard
# client of its own at the same time.
#
# pcsc-lite 1.9.9's pcscd always serves /run/pcscd/pcscd.comm (only its
# clients read PCSCLITE_CSOCK_NAME), so the test runs each pcscd of its own in
# a private mount namespace with a directory of its own bound over /run, and
# points its clients at that socket: the system's pcscd, if any, is neither
# used nor disturbed. Where no mount namespace can be made (not root, no
# unshare), or in the cross build (no armhf libpcsclite; the programs under
# qemu are not tried against the host's pcscd), the test skips itself.
#
# Usage: pcsc_test.sh BUILD_DIR [HAVE_PCSC]
# For a look at a failure: HOLD=1 keeps the processes and the temp directory
# for 10 minutes after it; PCSCD_DEBUG=--debug makes pcscd log every call.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/common.sh"

build=${1:?build directory}
have_pcsc=${2:-OFF}
bin=$build/bin
card_prog=$build/tests/zel_vpcd_card
PY=/usr/bin/python3

[ -z "${ZEL_TEST_EMULATOR:-}" ] ||
    skip "cross build: no PC/SC for the target (no armhf libpcsclite); run natively"
for tool in pcscd opensc-tool scriptor unshare; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
[ -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] ||
    skip "the vpcd reader driver is not installed (package vsmartcard-vpcd)"
$PY -c 'import smartcard' 2>/dev/null || skip "pyscard is not installed (package python3-pyscard)"
unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a private mount namespace (needs root) for a pcscd of the test's own"

tmp=$(mktemp -d /tmp/zel_pcsc.XXXXXX)
pids=()
declare -A pcscd_pid
cleanup() {
    local pid
    for pid in "${pids[@]}" "${pcscd_pid[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}" "${pcscd_pid[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
dump() {
    local f
    for f in "$tmp"/*.out "$tmp"/*.log; do
        echo "--- $f:" >&2
        case $f in
        *zel_sim.log) grep -v 'zelx\|uart_create\|cli_create\|gpio_pin' "$f" | tail -n 30 >&2 ;;
        *peer.out) grep -v ' type=1 ' "$f" | tail -n 60 >&2 ;;
        *) tail -n 40 "$f" >&2 ;;
        esac
        continue
        echo "--- $f:" >&2
        tail -n 40 "$f" >&2
    done
}
die() {
    echo "FAILED after ${SECONDS}s: $*" >&2
    dump; [ -n "${HOLD:-}" ] && { echo "held: $tmp" >&2; sleep 600; }
    fail "$*"
}

# Four free TCP ports: two vpcd readers for each of the two pcscd; and eight
# for the third, M to M+7.
port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
ports_free() { # first count
    local i
    for ((i = 0; i < $2; i++)); do port_free $(($1 + i)) || return 1; done
}
for ((try = 0; try < 50; try++)); do
    P=$((41000 + RANDOM % 8000))
    Q=$((P + 10))
    M=$((P + 20))
    ports_free $P 2 && ports_free $Q 2 && ports_free $M 8 && break
done

# Two pcscd, as on two machines: "server" with the readers the peer offers its
# channels' cards to, "appliance" with the reader whose card is slot 2; a
# third, "many", for eight readers at once.
# A pcscd with one vpcd entry of two readers ("Virtual PCD 00 00" and "00 01"
# on PORT and PORT+1); with COUNT, COUNT/2 entries of their own names, "Virtual
# PCD K" (K = 0, 1, ...) on ports PORT+2K and PORT+2K+1. The vpcd driver keeps
# its connections by slot number in the library's own memory, so two entries
# of one library file would share them: each entry loads a copy of its own.
start_pcscd() { # name port [count]
    local dir=$tmp/$1 k
    mkdir -p "$dir/conf" "$dir/run"
    if [ -z "${3:-}" ]; then
        printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:%d\nLIBPATH      %s\n' \
            "$2" /usr/lib/pcsc/drivers/serial/libifdvpcd.so >"$dir/conf/vpcd"
    else
        for ((k = 0; k < $3 / 2; k++)); do
            cp /usr/lib/pcsc/drivers/serial/libifdvpcd.so "$dir/libifdvpcd$k.so"
            printf 'FRIENDLYNAME "Virtual PCD %d"\nDEVICENAME   /dev/null:%d\nLIBPATH      %s\n' \
                $k $(($2 + 2 * k)) "$dir/libifdvpcd$k.so" >"$dir/conf/vpcd$k"
        done
    fi
    rm -f "$dir/run/pcscd/pcscd.comm"
    unshare --mount --propagation private \
        sh -c 'mount --bind "$1" /run && exec pcscd --foreground ${PCSCD_DEBUG:-} -c "$2"' sh \
        "$dir/run" "$dir/conf" >>"$tmp/pcscd_$1.log" 2>&1 &
    pcscd_pid[$1]=$!
    local i
    for ((i = 0; i < 100; i++)); do
        [ -S "$dir/run/pcscd/pcscd.comm" ] &&
            PCSCLITE_CSOCK_NAME=$dir/run/pcscd/pcscd.comm timeout 5 opensc-tool -l >/dev/null 2>&1 &&
            return 0
        kill -0 "${pcscd_pid[$1]}" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$started_once" ] && die "pcscd did not come back"
    cat "$tmp/pcscd_$1.log"
    skip "pcscd cannot start here (log above)"
}
started_once=
start_pcscd server $P
start_pcscd appliance $Q
started_once=1
# The tools talk to the server's pcscd; the simulator to the appliance's.
export PCSCLITE_CSOCK_NAME=$tmp/server/run/pcscd/pcscd.comm
appliance_socket=$tmp/appliance/run/pcscd/pcscd.comm

R1="Virtual PCD 00 00"   # channel 1001: the simulated card of slot 1
R2="Virtual PCD 00 01" # channel 1002: slot 2, the card in the appliance's reader
RAND=00112233445566778899aabbccddeeff

# Waits up to $2 seconds for reader $1 to show a card (opensc-tool -l: "Yes").
wait_card() {
    local i
    for ((i = 0; i < $2 * 5; i++)); do
        timeout 5 opensc-tool -l >"$tmp/readers.out" 2>&1
        grep -q "Yes .*$1\$" "$tmp/readers.out" && return 0
        sleep 0.2
    done
    return 1
}
wait_no_card() {
    local i
    for ((i = 0; i < $2 * 5; i++)); do
        timeout 5 opensc-tool -l 2>/dev/null | grep -q "No .*$1\$" && return 0
        sleep 0.2
    done
    return 1
}

"$card_prog" --port $Q --slot 7 >"$tmp/card.out" 2>&1 &
card_pid=$!
pids+=("$card_pid")

# Channels 1003-1010 (slots 3-10) go to the third pcscd's eight readers. The
# command limit of 8 s lets a command of 6 s through and keeps the waits for
# the cards that never answer short.
many=()
for ((k = 0; k < 8; k++)); do many+=(--pcsc $((1003 + k))=$((M + k))); done
"$bin/zel_peer" serve --udp-port 0 --tcp-port 0 --pcsc 1001=$P --pcsc 1002=$((P + 1)) \
    "${many[@]}" --pcsc-timeout 8000 >"$tmp/peer.out" 2>"$tmp/peer.log" &
peer_pid=$!
pids+=("$peer_pid")
wait_for "$tmp/peer.out" "^listening" 10
udp_port=$(awk '/^listening/ {print $4}' "$tmp/peer.out")

appl_args=(--root "$tmp/root" --slots 10 --set ZEL_ID=1 --set ZEL_DEV_CH_EN=1
           --set "LC_PORT=$((20000 + RANDOM % 10000))")
[ "$have_pcsc" = ON ] && appl_args+=(--pcsc-slot "2=Virtual PCD 00 00")
PCSCLITE_CSOCK_NAME=$appliance_socket "$bin/zel_appliance" "${appl_args[@]}" >"$tmp/appliance.out" 2>"$tmp/appliance.log" &
appl_pid=$!
pids+=("$appl_pid")
wait_for "$tmp/appliance.out" "^ready" 10
send() { "$bin/zel_appliance" --root "$tmp/root" --send "$1"; }

ZEL_SIM_ROOT=$tmp/root "$bin/zel_sim" -s "127.0.0.1:$udp_port" >"$tmp/zel_sim.out" \
    2>"$tmp/zel_sim.log" &
sim_pid=$!
pids+=("$sim_pid")

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
info1=$(send "info 1")
atr1=$(echo "$info1" | field atr)
imsi1=$(echo "$info1" | field imsi)
auth1=$(send "auth 1 $RAND")
info7=$(send "info 7")
auth7=$(send "auth 7 $RAND")

wait_card "$R1" 20 || die "reader '$R1' never showed the card of channel 1001"

# ---- opensc-tool -a: the ATR of the card in slot 1 ----
got=$(timeout 20 opensc-tool -r "$R1" -a 2>"$tmp/opensc.log") || die "opensc-tool -a failed"
[ "$(echo "$got" | tr -d ':\n' | tr A-F a-f)" = "$atr1" ] ||
    die "opensc-tool -a gave '$got', the card's ATR is $atr1"
echo "ok: opensc-tool -a reads the ATR $atr1"

# ---- opensc-tool -s: a SIM SELECT answers 9F xx, left for the tool to see ----
got=$(timeout 20 opensc-tool -r "$R1" -c default -s 'A0 A4 00 00 02 7F 20' -s 'A0 C0 00 00 16' 2>&1) ||
    die "opensc-tool -s failed: $got"
echo "$got" | grep -q 'SW1=0x9F, SW2=0x16' || die "SELECT DF GSM did not answer 9F 16: $got"
echo "$got" | grep -q 'SW1=0x90, SW2=0x00' || die "GET RESPONSE did not answer 90 00: $got"
echo "ok: opensc-tool -s: SELECT 7F20 answers 9F 16, GET RESPONSE 90 00"

# ---- scriptor: the IMSI and a GSM result ----
sim_script="$tmp/gsm.scriptor"
cat >"$sim_script" <<EOF
A0 A4 00 00 02 3F 00
A0 C0 00 00 16
A0 A4 00 00 02 7F 20
A0 A4 00 00 02 6F 07
A0 C0 00 00 0F
A0 B0 00 00 09
A0 88 00 00 10 $(echo $RAND | sed 's/../& /g')
A0 C0 00 00 0C
EOF
# Prints "imsi=... sres=... kc=..." from scriptor's answers.
scriptor_values() {
    $PY -c '
import sys
# an answer starts with "< ", wraps after 16 bytes and ends with " : text"
rows, cur = [], None
for l in sys.stdin:
    if l.startswith("< "):
        cur = l[2:]
    elif cur is not None:
        cur += " " + l
    if cur is not None and ":" in cur:
        rows.append(cur.split(":")[0].split())
        cur = None
imsi_file = rows[5][:-2]
d = [b for b in imsi_file]
digits = d[1][0] + "".join(x[1] + x[0] for x in d[2:1 + int(d[0], 16)])
gsm = rows[7][:-2]
print("imsi=%s sres=%s kc=%s" % (digits.replace("F", ""), "".join(gsm[:4]).lower(),
      "".join(gsm[4:12]).lower()))
'
}
check_gsm() { # label reader expected-imsi expected-auth
    local out values
    out=$(timeout 60 scriptor -r "$2" "$sim_script" 2>&1) || die "$1: scriptor failed: $out"
    echo "$out" >"$tmp/scriptor.out"
    values=$(echo "$out" | scriptor_values) || die "$1: cannot read scriptor's answers: $out"
    [ "$(echo "$values" | field imsi)" = "$3" ] || die "$1: IMSI $values, the card has $3: $out"
    [ "$(echo "$values" | field sres)" = "$(echo "$4" | field sres)" ] &&
        [ "$(echo "$values" | field kc)" = "$(echo "$4" | field kc)" ] ||
        die "$1: GSM $values, the card gives $4"
    echo "$out" | grep -q '^< 9F 0C' || die "$1: RUN GSM ALGORITHM did not answer 9F 0C: $out"
    echo "ok: $1: scriptor reads IMSI $3 and $(echo "$4" | head -1)"
}
check_gsm "server side" "$R1" "$imsi1" "$auth1"

# ---- pyscard, and bad input through it ----
cat >"$tmp/card.py" <<'EOF'
import sys, time
from smartcard.System import readers
from smartcard.Exceptions import CardConnectionException
reader, rand = sys.argv[1], bytes.fromhex(sys.argv[2])
r = [x for x in readers() if str(x) == reader][0]
c = r.createConnection()
c.connect()
hx = lambda b: bytes(b).hex()
def tx(apdu):
    d, s1, s2 = c.transmit(list(apdu))
    return bytes(d), s1 << 8 | s2
out = {"atr": hx(c.getATR())}
assert tx(b"\xa0\xa4\x00\x00\x02\x7f\x20")[1] == 0x9f16
assert tx(b"\xa0\xa4\x00\x00\x02\x6f\x07")[1] == 0x9f0f
d, sw = tx(b"\xa0\xb0\x00\x00\x09")
assert sw == 0x9000, hex(sw)
n = d[1] >> 4
out["imsi"] = str(n) + "".join("%d%d" % (b & 15, b >> 4) for b in d[2:1 + d[0]])
d, sw = tx(b"\xa0\x88\x00\x00\x10" + rand)
assert sw == 0x9f0c, hex(sw)
d, sw = tx(b"\xa0\xc0\x00\x00\x0c")
out["sres"], out["kc"] = hx(d[:4]), hx(d[4:12])
# Bad input: the bridge answers 67 00 (or pcsc-lite refuses it first).
for bad in (b"\xa0\xa4", b"\xa0\xd6\x00\x00\xff" + b"\x00" * 300):
    try:
        out["bad%d" % len(bad)] = "%04x" % tx(bad)[1]
    except Exception as e:
        out["bad%d" % len(bad)] = "refused"
# A command the card never answers (a malformed PPS request): an error
# within the card client's bound, never a hang.
t = time.time()
try:
    tx(b"\xff\x00\x00\x00\x00")
    out["mute"] = "answered"
except Exception as e:
    out["mute"] = "error"
out["mute_s"] = "%d" % round(time.time() - t)
print(" ".join("%s=%s" % kv for kv in out.items()))
EOF
got=$(timeout 60 $PY "$tmp/card.py" "$R1" $RAND 2>&1) || die "pyscard: $got"
[ "$(echo "$got" | field atr)" = "$atr1" ] && [ "$(echo "$got" | field imsi)" = "$imsi1" ] &&
    [ "$(echo "$got" | field sres)" = "$(echo "$auth1" | field sres)" ] &&
    [ "$(echo "$got" | field kc)" = "$(echo "$auth1" | field kc)" ] ||
    die "pyscard read $got; the card has atr=$atr1 imsi=$imsi1 $auth1"
echo "ok: pyscard reads the ATR, IMSI $imsi1 and $(echo "$auth1" | head -1)"
for b in bad2 bad305; do
    v=$(echo "$got" | field $b)
    [ "$v" = 6700 ] || [ "$v" = refused ] || die "pyscard: APDU $b answered $v, not 6700"
done
echo "ok: an APDU shorter than a header and one of 305 bytes: $(echo "$got" | field bad2), $(echo "$got" | field bad305)"
[ "$(echo "$got" | field mute)" = error ] || die "a command the card never answers: $got"
[ "$(echo "$got" | field mute_s)" -le 15 ] || die "the error took $(echo "$got" | field mute_s) s"
grep -q "vpcd 1001: disconnected: no answer to ff00000000" "$tmp/peer.out" ||
    die "the peer did not note the unanswered command"
echo "ok: a command the card never answers gives an error after $(echo "$got" | field mute_s) s"
# ... and the card is offered again.
wait_card "$R1" 20 || die "the card did not come back after the unanswered command"
got=$(timeout 20 opensc-tool -r "$R1" -a 2>&1) || die "opensc-tool -a after the error: $got"
echo "ok: the card is back in the reader"

# ---- a disconnect and pcscd's idle power-off leave the slot online ----
# (ZEL_DEV_CH_EN=1: a power off passed to the channel would switch it off.)
# The service's own view: column 3 of slot N in `zel_sim --status`.
slot_status() {
    ZEL_SIM_ROOT=$tmp/root "$bin/zel_sim" --status 2>/dev/null | awk -v n="$1" '$1 == n {print $3}'
}
check_online() { # what (the status file is rewritten every second, and at once on STATUS)
    local st i
    for ((i = 0; i < 30; i++)); do
        timeout 5 sh -c "echo STATUS > '$tmp/root/etc/ipin'"
        sleep 0.1
        st=$(slot_status 1)
        [ "$st" = online ] && break
    done
    [ "$st" = online ] || die "$1: slot 1 is '$st', not online"
    send "state 1" | grep -q 'power=0' || die "$1: slot 1 lost its power: $(send "state 1")"
}
$PY -c '
import sys
from smartcard.System import readers
from smartcard.scard import SCARD_UNPOWER_CARD
c = [x for x in readers() if str(x) == sys.argv[1]][0].createConnection()
c.connect()
assert c.transmit([0xa0, 0xa4, 0, 0, 2, 0x7f, 0x20])[1:] == (0x9f, 0x16)
c.disconnect()
' "$R1" || die "pyscard connect, SELECT, disconnect failed"
check_online "after pyscard disconnected"
# pcscd powers a card down a few seconds after its last client left.
wait_for "$tmp/peer.out" "vpcd 1001: power off: card kept powered" 20
check_online "after pcscd's idle power-off"
resets=$(grep -c "vpcd 1001: .*channel reset" "$tmp/peer.out")
t0=$(date +%s%N)
got=$(timeout 20 opensc-tool -r "$R1" -a 2>&1) || die "opensc-tool -a after the power-off: $got"
ms=$((($(date +%s%N) - t0) / 1000000))
grep -q "vpcd 1001: power on: card still powered" "$tmp/peer.out" || die "no power on noted"
[ "$(grep -c "vpcd 1001: .*channel reset" "$tmp/peer.out")" = "$resets" ] ||
    die "the power on reset the card"
check_online "after the next connection"
echo "ok: a disconnect and an idle power-off leave slot 1 online; the next connection took $ms ms, no reset"

# ---- a pulled card: switched off at the appliance ----
timeout 5 sh -c "echo SOFF1 > '$tmp/root/etc/ipin'" || die "cannot write the command pipe"
wait_no_card "$R1" 20 || die "the reader still shows a card after SOFF1"
timeout 20 opensc-tool -r "$R1" -a >/dev/null 2>&1 && die "opensc-tool -a read a switched-off card"
echo "ok: a card switched off at the appliance leaves the reader"
timeout 5 sh -c "echo SON1 > '$tmp/root/etc/ipin'" || die "cannot write the command pipe"
wait_card "$R1" 20 || die "the card did not come back after SON1"
echo "ok: switched on again, the card is back"

# ---- vpcd restarts ----
kill -TERM "${pcscd_pid[server]}"
wait "${pcscd_pid[server]}" 2>/dev/null
start_pcscd server $P
wait_card "$R1" 20 || die "the card did not come back after pcscd restarted"
got=$(timeout 20 opensc-tool -r "$R1" -a 2>&1) || die "opensc-tool -a after the restart: $got"
grep -q "vpcd 1001: disconnected: closed by vpcd" "$tmp/peer.out" || die "no disconnect noted"
echo "ok: after vpcd restarted the peer connected again"

# ---- appliance side: a reader card that answers at APDU level ----
# (as a card in T=1 does: response data comes with the answer to a command
# that sent data). Slot 2 still answers the service as a T=0 card: the data
# waits behind 9F xx / 61 xx for a GET RESPONSE that the slot serves itself.
# Swaps the reader card of slot 2 for one in APDU mode, and back after.
swap_reader_card() { # extra-args... : restarts slot 2's reader card with them
    kill -TERM "$card_pid"
    wait "$card_pid" 2>/dev/null
    swaps=$((${swaps:-0} + 1))
    "$card_prog" --port $Q --slot 7 "$@" >"$tmp/card_swap$swaps.out" 2>&1 &
    card_pid=$!
    pids+=("$card_pid")
    # The slot's power cycle finds the new card only once the appliance's
    # pcscd shows it (nothing else resets slot 2 before the tool's commands:
    # the bridge keeps its power on).
    wait_for "$tmp/card_swap$swaps.out" connected 20
    PCSCLITE_CSOCK_NAME=$appliance_socket wait_card "Virtual PCD 00 00" 20 ||
        die "the appliance's reader never showed the new card ($*)"
    timeout 5 sh -c "echo SOFF2 > '$tmp/root/etc/ipin'; sleep 0.3; echo SON2 > '$tmp/root/etc/ipin'"
    wait_card "$R2" 30 || die "the reader card ($*) did not come to slot 2"
    # On a loaded machine the reader card's power-up can outlast the
    # service's 2 s between power-up attempts: a later attempt then resets
    # the card again under the first tool. Let that pass before using it.
    sleep 2.5
    wait_card "$R2" 30 || die "the reader card ($*) left slot 2 again"
}
pcsc_slot_apdu_level_card() {
    swap_reader_card --apdu
    # The first session on the swapped-in card failed twice in whole-suite
    # runs (the SELECT unanswered for 8 s) and never when this test ran alone,
    # even on a loaded machine: it is tried once more, and its output shown.
    if ! timeout 60 scriptor -r "$R2" "$sim_script" >"$tmp/apdu_first.out" 2>&1 ||
        ! grep -q '^< 9F 0C' "$tmp/apdu_first.out"; then
        echo "note: the first session on the APDU-level card failed; once more. It said:"
        sed 's/^/    /' "$tmp/apdu_first.out"
        wait_card "$R2" 30 || die "the reader card (--apdu) left slot 2"
    fi
    check_gsm "whole chain, reader card at APDU level" "$R2" "$imsi7" "$auth7"
    local got
    got=$(timeout 30 $PY -c '
import sys
from smartcard.System import readers
c = [x for x in readers() if str(x) == sys.argv[1]][0].createConnection()
c.connect()
def tx(*apdu):
    d, s1, s2 = c.transmit(list(apdu))
    return bytes(d).hex() + "/%02x%02x" % (s1, s2)
rand = list(bytes.fromhex(sys.argv[2]))
out = {}
out["gsm_sel"] = tx(0xa0, 0xa4, 0, 0, 2, 0x3f, 0x00)
out["gsm_fcp"] = tx(0xa0, 0xc0, 0, 0, 0x16)
out["iso_sel"] = tx(0x00, 0xa4, 0x00, 0x04, 2, 0x3f, 0x00)
out["iso_fcp"] = tx(0x00, 0xc0, 0, 0, 0x16)
tx(0x00, 0xa4, 0x00, 0x04, 2, 0x3f, 0x00)
out["long"] = tx(0x00, 0xc0, 0, 0, 0x20)
out["part"] = tx(0x00, 0xc0, 0, 0, 0x10)
out["rest"] = tx(0x00, 0xc0, 0, 0, 0x06)
out["auth"] = tx(0x00, 0x88, 0, 0, 0x10, *rand)
out["auth_data"] = tx(0x00, 0xc0, 0, 0, 0x0c)
print(" ".join("%s=%s" % kv for kv in out.items()))
' "$R2" $RAND 2>&1) || die "pyscard on the APDU-level reader card: $got"
    local fcp sres kc
    fcp=$(echo "$got" | field gsm_fcp)
    sres=$(echo "$auth7" | field sres)
    kc=$(echo "$auth7" | field kc)
    [ "$(echo "$got" | field gsm_sel)" = /9f16 ] && [ "${fcp#*/}" = 9000 ] &&
        [ ${#fcp} = 49 ] || die "GSM SELECT 3F00 through the slot: $got"
    [ "$(echo "$got" | field iso_sel)" = /6116 ] ||
        die "00 A4 00 04 02 3F 00 did not answer 61 16: $got"
    [ "$(echo "$got" | field iso_fcp)" = "$fcp" ] ||
        die "GET RESPONSE after SELECT gave $(echo "$got" | field iso_fcp), the FCP is $fcp: $got"
    [ "$(echo "$got" | field long)" = /6c16 ] &&
        [ "$(echo "$got" | field part)" = "${fcp:0:32}/6106" ] &&
        [ "$(echo "$got" | field rest)" = "${fcp:32:12}/9000" ] ||
        die "GET RESPONSE for more, then less than is waiting: $got"
    [ "$(echo "$got" | field auth)" = /610c ] &&
        [ "$(echo "$got" | field auth_data)" = "$sres$kc/9000" ] ||
        die "AUTHENTICATE through the slot: $got; the card gives $auth7"
    echo "ok: APDU-level reader card: SELECT answers 61 16 and GET RESPONSE the FCP" \
        "(in parts too); AUTHENTICATE 61 0C, then SRES $sres and Kc"
    swap_reader_card
}

# ---- appliance side: a PC/SC reader as slot 2 ----
if [ "$have_pcsc" != ON ]; then
    echo "SKIPPED (appliance side): this build has no pcsc-lite for zel_appliance"
else
    wait_card "$R2" 30 || die "reader '$R2' never showed the card of slot 2"
    imsi7=$(echo "$info7" | field imsi)
    check_gsm "whole chain (slot 2 = reader card of slot 7's model)" "$R2" "$imsi7" "$auth7"

    # While channel 1001's card keeps a command unanswered, channel 1002 serves.
    $PY -c '
import sys
from smartcard.System import readers
c = [x for x in readers() if str(x) == sys.argv[1]][0].createConnection()
c.connect()
try:
    c.transmit([0xff, 0, 0, 0, 0])
except Exception:
    pass
' "$R1" >/dev/null 2>&1 &
    hang_pid=$!
    wait_for "$tmp/peer.out" "vpcd 1001: power on" 20
    sleep 1
    t0=$(date +%s%N)
    # (pyscard touches this reader only: opensc-tool would also ask reader
    # 1001 for its features, which pcscd holds back while that reader is busy)
    got=$(timeout 20 $PY -c '
import sys
from smartcard.System import readers
c = [x for x in readers() if str(x) == sys.argv[1]][0].createConnection()
c.connect()
print(c.transmit([0xa0, 0xa4, 0, 0, 2, 0x7f, 0x20]))
' "$R2" 2>&1) || die "channel 1002 while 1001 waits: $got"
    [ "$got" = "([], 159, 22)" ] || die "channel 1002 while 1001 waits answered $got"
    ms=$((($(date +%s%N) - t0) / 1000000))
    wait "$hang_pid"
    [ $ms -lt 4000 ] || die "channel 1002 took $ms ms while channel 1001 waited for its card"
    echo "ok: while channel 1001 waits for its card, channel 1002 answers in $ms ms"

    # A reader card that hangs: the simulator's loop goes on.
    kill -TERM "$card_pid"
    wait "$card_pid" 2>/dev/null
    "$card_prog" --port $Q --slot 7 --mute >"$tmp/card_mute.out" 2>&1 &
    card_pid=$!
    pids+=("$card_pid")
    wait_for "$tmp/card_mute.out" connected 20
    timeout 60 scriptor -r "$R2" "$sim_script" >"$tmp/mute.out" 2>&1 &
    scriptor_pid=$!
    wait_for "$tmp/peer.out" "vpcd 1002: disconnected: no answer to" 40
    t0=$(date +%s%N)
    send "state 1" >/dev/null || die "the simulator did not answer while a reader card hangs"
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ $ms -lt 2000 ] || die "the simulator took $ms ms to answer while a reader card hangs"
    echo "ok: a hanging reader card: the tool gets an error, the simulator answers in $ms ms"
    # The hanging card goes away: the slot is empty until a card is back.
    kill -TERM "$card_pid"
    wait "$card_pid" 2>/dev/null
    wait "$scriptor_pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
        send "state 2" | grep -q 'card=empty' && break
        sleep 0.1
    done
    send "state 2" | grep -q 'card=empty' || die "slot 2 is not empty: $(send "state 2")"
    echo "ok: a reader card that went away leaves slot 2 empty: $(send "state 2" | head -1)"
    "$card_prog" --port $Q --slot 7 >"$tmp/card2.out" 2>&1 &
    card_pid=$!
    pids+=("$card_pid")
    timeout 5 sh -c "echo SOFF2 > '$tmp/root/etc/ipin'; sleep 0.3; echo SON2 > '$tmp/root/etc/ipin'"
    wait_card "$R2" 30 || die "the reader card did not come back to slot 2"
    check_gsm "whole chain after the card came back" "$R2" "$imsi7" "$auth7"
    pcsc_slot_apdu_level_card
fi

# ---- UPDATE BINARY and READ BINARY of 100 bytes (EF 6F30) ----
# Prints the data of scriptor's last answer, in lower-case hex, and its status word.
scriptor_last() {
    $PY -c '
import sys
rows, cur = [], None
for l in sys.stdin:
    if l.startswith("< "):
        cur = l[2:]
    elif cur is not None:
        cur += " " + l
    if cur is not None and ":" in cur:
        rows.append(cur.split(":")[0].split())
        cur = None
print("".join(rows[-1][:-2]).lower(), "".join(rows[-1][-2:]).lower())
'
}
data100=$($PY -c 'print("".join("%02x" % ((7 * i + 3) & 255) for i in range(100)))')
cat >"$tmp/update.scriptor" <<EOF
A0 A4 00 00 02 7F 20
A0 A4 00 00 02 6F 30
A0 D6 00 00 64 $(echo $data100 | sed 's/../& /g')
A0 B0 00 00 64
EOF
out=$(timeout 60 scriptor -r "$R1" "$tmp/update.scriptor" 2>&1) || die "scriptor UPDATE/READ: $out"
echo "$out" | grep -q '^< 90 00' || die "UPDATE BINARY of 100 bytes did not answer 90 00: $out"
[ "$(echo "$out" | scriptor_last)" = "$data100 9000" ] ||
    die "READ BINARY after UPDATE BINARY of 100 bytes: $out"
echo "ok: scriptor: UPDATE BINARY of 100 bytes, READ BINARY gives them back"

# A session of one client: GSM (IMSI, SRES and Kc) and an UPDATE and READ
# BINARY of 100 bytes, ROUNDS times; prints "ok ROUNDS" or why not.
cat >"$tmp/session.py" <<'EOF'
import sys
from smartcard.System import readers
reader, rand, imsi, sres, kc, rounds, atr = sys.argv[1:8]
rand = bytes.fromhex(rand)
c = [x for x in readers() if str(x) == reader][0].createConnection()
c.connect()
assert bytes(c.getATR()).hex() == atr, (reader, bytes(c.getATR()).hex(), atr)
def tx(apdu, want):
    d, s1, s2 = c.transmit(list(apdu))
    sw = s1 << 8 | s2
    if sw != want:
        raise SystemExit("%s: %s answered %04x, not %04x" % (reader, bytes(apdu).hex(), sw, want))
    return bytes(d)
for n in range(int(rounds)):
    tx(b"\xa0\xa4\x00\x00\x02\x7f\x20", 0x9f16)
    tx(b"\xa0\xa4\x00\x00\x02\x6f\x07", 0x9f0f)
    d = tx(b"\xa0\xb0\x00\x00\x09", 0x9000)
    got = str(d[1] >> 4) + "".join("%d%d" % (b & 15, b >> 4) for b in d[2:1 + d[0]])
    assert got == imsi, (reader, got, imsi)
    tx(b"\xa0\x88\x00\x00\x10" + rand, 0x9f0c)
    d = tx(b"\xa0\xc0\x00\x00\x0c", 0x9000)
    assert (d[:4].hex(), d[4:].hex()) == (sres, kc), (reader, d.hex())
    data = bytes((n * 31 + i * 7 + len(reader)) & 255 for i in range(100))
    tx(b"\xa0\xa4\x00\x00\x02\x6f\x30", 0x9f0f)
    tx(b"\xa0\xd6\x00\x00\x64" + data, 0x9000)
    assert tx(b"\xa0\xb0\x00\x00\x64", 0x9000) == data, reader
print("ok", rounds)
EOF
session() { # reader slot rounds
    local info auth
    info=$(send "info $2")
    auth=$(send "auth $2 $RAND")
    timeout 120 $PY "$tmp/session.py" "$1" $RAND "$(echo "$info" | field imsi)" \
        "$(echo "$auth" | field sres)" "$(echo "$auth" | field kc)" "$3" \
        "$(echo "$info" | field atr)" 2>&1
}
got=$(session "$R1" 1 1) || die "pyscard session: $got"
echo "ok: pyscard: GSM session, UPDATE BINARY of 100 bytes and READ BINARY"

# ---- a command of 6 s completes ----
send "delay 1 6000" >/dev/null || die "cannot delay the card of slot 1"
got=$(timeout 60 $PY -c '
import sys, time
from smartcard.System import readers
c = [x for x in readers() if str(x) == sys.argv[1]][0].createConnection()
c.connect()
t = time.time()
d, s1, s2 = c.transmit([0xa0, 0xf2, 0, 0, 0x16])
print("%d %02x%02x %.1f" % (len(d), s1, s2, time.time() - t))
' "$R1" 2>&1) || die "a command of 6 s: $got"
send "delay 1 0" >/dev/null
read -r len sw secs <<<"$got"
[ "$len $sw" = "22 9000" ] || die "a command of 6 s answered $got"
[ "${secs%.*}" -ge 6 ] || die "the delayed command took only $secs s"
echo "ok: a STATUS the card answers 6 s late completes after $secs s"

# ---- eight remote cards in one pcscd, eight pyscard clients at once ----
start_pcscd many $M 8
many_socket=$tmp/many/run/pcscd/pcscd.comm
many_reader() { echo "Virtual PCD $(($1 / 2)) 00 0$(($1 % 2))"; }
for ((k = 0; k < 8; k++)); do
    PCSCLITE_CSOCK_NAME=$many_socket wait_card "$(many_reader $k)" 30 ||
        die "reader '$(many_reader $k)' never showed the card of channel $((1003 + k))"
done
t0=$(date +%s%N)
client_pids=()
for ((k = 0; k < 8; k++)); do
    PCSCLITE_CSOCK_NAME=$many_socket session "$(many_reader $k)" $((3 + k)) 3 >"$tmp/client$k.log" &
    client_pids+=($!)
done
for ((k = 0; k < 8; k++)); do
    wait "${client_pids[$k]}" || die "client $k ($(many_reader $k)): $(cat "$tmp/client$k.log")"
    [ "$(cat "$tmp/client$k.log")" = "ok 3" ] || die "client $k: $(cat "$tmp/client$k.log")"
done
ms=$((($(date +%s%N) - t0) / 1000000))
echo "ok: eight pyscard clients at once, 3 GSM and 100-byte UPDATE/READ rounds each, all right, in $ms ms"

# Everything still runs.
for pid in $peer_pid $appl_pid $sim_pid; do
    kill -0 "$pid" 2>/dev/null || die "process $pid ended"
done
echo "ok: the peer, the simulator and the service are still running"

# They stop cleanly (in the sanitizer build this also finds leaks and misuse).
for pid in $peer_pid $appl_pid; do
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" = 0 ] || die "process $pid ended with status $status on SIGTERM"
done
echo "ok: the peer and the simulator stop cleanly"
