#!/usr/bin/env bash
# The Switchbox open on a loopback card while mbpoll writes the card's coils through
# quennet serve on 127.0.0.1: the coil shows on the window's input row, and goes again.
# Run inside xsession: switchbox_serve_e2e.sh SWITCHBOX QUENNET
set -euo pipefail
switchbox=$1
quennet=$2
tmp=$(mktemp -d)
trap 'kill "${app:-}" "${server:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export QUENNET_BANK=$tmp/bank QUENNET_SYSFS=$tmp  # no boards of this machine

. "$(dirname "$0")/e2e_lib.sh"

"$quennet" sim add --loopback "Loop" >/dev/null
"$quennet" serve --listen 127.0.0.1:0 2>"$tmp/serve.log" &
server=$!
for _ in $(seq 200); do
  port=$(sed -n 's/^quennet: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/serve.log")
  [ -n "$port" ] && break
  sleep 0.02
done
[ -n "$port" ] || fail "quennet serve does not listen: $(cat "$tmp/serve.log")"
coil() { mbpoll -m tcp -p "$port" -0 -1 -a 1 -t 0 -r "$1" 127.0.0.1 "$2" >/dev/null || fail "mbpoll coil $1 = $2"; }

start_switchbox
press_go
# Input box 6, and the rest of the input row.
box6() { shot 40x40+240+45 "$1"; }
others() { shot 240x40+0+45 "$1"; }
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }
box6 "$tmp/off.png"
others "$tmp/others.png"

coil 6 1
sleep 0.2
box6 "$tmp/on.png"
same "$tmp/off.png" "$tmp/on.png" && fail "input box 6 did not follow coil 6"
[ "$("$quennet" read 0 4)" = 0x00000040 ] || fail "the card's input reads $("$quennet" read 0 4)"
others "$tmp/others-on.png"
same "$tmp/others.png" "$tmp/others-on.png" || fail "other input boxes changed"

coil 6 0
sleep 0.2
box6 "$tmp/off-again.png"
same "$tmp/off.png" "$tmp/off-again.png" || fail "input box 6 did not clear with coil 6"

no_report
close_switchbox
echo "switchbox with quennet serve end to end: ok"
