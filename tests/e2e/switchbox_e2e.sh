#!/usr/bin/env bash
# The real switchbox on a bank made with quennet, driven by xdotool as a user would, and
# observed through quennet. Run inside xsession: switchbox_e2e.sh SWITCHBOX QUENNET
set -euo pipefail
switchbox=$1
quennet=$2
tmp=$(mktemp -d)
trap 'kill "${app:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export QUENNET_BANK=$tmp/bank QUENNET_SYSFS=$tmp  # no boards of this machine

. "$(dirname "$0")/e2e_lib.sh"
writes() { "$quennet" sim stats "$1" | sed -n 's/.*writes=\([0-9]*\).*/\1/p'; }

"$quennet" sim add "Bench A" >/dev/null
"$quennet" sim add --id 0x0A20 "Another model" >/dev/null
card=$("$quennet" sim add "Bench B")
"$quennet" write "$card" 0 0xFF000003 >/dev/null   # outputs 0 and 1 on, high byte set

start_switchbox

# "Go" holds the focus; step back to the list, pick the second card of the model, open it.
xdotool key --clearmodifiers shift+Tab Down
sleep 0.2
press_go
[ "$(writes "$card")" = 1 ] || fail "opening the card wrote to it"
[ "$("$quennet" sim stats 0 | sed 's/reads=[0-9]* //')" = "writes=0" ] || fail "card 0 was touched"

# Output box 5: one write, carrying bits 0 and 1 as read and the high byte cleared.
click_output 5
[ "$("$quennet" read "$card" 0)" = 0x00000023 ] || fail "output word $("$quennet" read "$card" 0), expected 0x00000023"
[ "$(writes "$card")" = 2 ] || fail "one click made $(($(writes "$card") - 1)) writes"

# Inputs: the row shows a change on the next screenshot, and stays still while steady.
shot 512x40+0+45 "$tmp/in0.png"
sleep 0.1
shot 512x40+0+45 "$tmp/in1.png"
[ "$(compare -metric AE "$tmp/in0.png" "$tmp/in1.png" null: 2>&1)" = 0 ] || fail "input row changed while steady"
"$quennet" write "$card" 4 0x0A5 >/dev/null
sleep 0.1
shot 512x40+0+45 "$tmp/in2.png"
[ "$(compare -metric AE "$tmp/in0.png" "$tmp/in2.png" null: 2>&1)" != 0 ] || fail "input row did not follow the card"

# Closing writes nothing and exits 0.
before=$(writes "$card")
close_switchbox
[ "$(writes "$card")" = "$before" ] || fail "closing wrote to the card"
echo "switchbox end to end: ok"
