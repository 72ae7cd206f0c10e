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
stat() { "$quennet" sim stats "$1" | sed -n "s/.*$2=\([0-9]*\).*/\1/p"; }
writes() { stat "$1" writes; }
out_row() { shot 512x40+0+85 "$1"; }
# The boxes of output row picture $1 that differ from those of $2, as "0 1 2 3".
boxes_changed() {
  local k changed=()
  for k in $(seq 0 11); do
    [ "$(compare -metric AE -extract 40x40+$((40 * k))+0 "$1" "$2" null: 2>&1)" = 0 ] || changed+=("$k")
  done
  echo "${changed[*]}"
}

"$quennet" sim add "Bench A" >/dev/null
"$quennet" sim add --id 0x0A20 "Another model" >/dev/null
card=$("$quennet" sim add "Bench B")
"$quennet" write "$card" 0 0xFF000003 >/dev/null   # outputs 0 and 1 on, high byte set
"$quennet" write "$card" 4 0x0A5 >/dev/null

# Qt's own options are no options of the program: the window keeps its designed layout, on
# this display, at its designed size, and the clicks below land where they are aimed.
start_switchbox -reverse -platform offscreen -style windows -qwindowgeometry 300x200
[ "$(xdotool getwindowgeometry "$wid" | sed -n 's/ *Geometry: //p')" = 512x249 ] ||
  fail "window geometry $(xdotool getwindowgeometry "$wid")"

# "Go" holds the focus; step back to the list, pick the second card of the model, go back to
# "Go" and press Return: the card opens, unwritten, and the inputs show.
xdotool key --clearmodifiers shift+Tab Down Tab Return
sleep 0.5
[ "$(writes "$card")" = 2 ] || fail "opening the card wrote to it"
[ "$(stat 0 reads) $(stat 0 writes)" = "0 0" ] || fail "card 0 was touched"
[ "$(stat "$card" reads)" -gt 0 ] || fail "Return on Go did not open the card"
shot 512x40+0+45 "$tmp/in0.png"
"$quennet" write "$card" 4 0 >/dev/null
sleep 0.1
shot 512x40+0+45 "$tmp/in1.png"
[ "$(compare -metric AE "$tmp/in0.png" "$tmp/in1.png" null: 2>&1)" != 0 ] || fail "inputs not shown"

# Output box 5: one write, carrying bits 0 and 1 as read and the high byte cleared.
click_output 5
[ "$("$quennet" read "$card" 0)" = 0x00000023 ] || fail "output word $("$quennet" read "$card" 0), expected 0x00000023"
[ "$(writes "$card")" = 4 ] || fail "one click made $(($(writes "$card") - 3)) writes"

# Output box 0 clicked 4 px from its right edge, well right of its caption: one write.
click_at 36 $out_y
[ "$("$quennet" read "$card" 0)" = 0x00000022 ] || fail "click at the right of box 0 wrote $("$quennet" read "$card" 0)"
[ "$(writes "$card")" = 5 ] || fail "a click at the right of box 0 made $(($(writes "$card") - 4)) writes"

# Outputs written from here show in the row within a tick, and a click then changes only
# its own output of what the card has.
xdotool mousemove --window "$wid" 256 200  # away from the boxes, so none is hovered
"$quennet" write "$card" 0 0 >/dev/null
sleep 0.1
out_row "$tmp/out0.png"
"$quennet" write "$card" 0 0x00F >/dev/null
sleep 0.1
out_row "$tmp/out1.png"
[ "$(boxes_changed "$tmp/out0.png" "$tmp/out1.png")" = "0 1 2 3" ] ||
  fail "after writing 0x00F the boxes that changed are '$(boxes_changed "$tmp/out0.png" "$tmp/out1.png")'"
before=$(writes "$card")
click_output 4
[ "$("$quennet" read "$card" 0)" = 0x0000001F ] || fail "output 4 clicked after 0x00F wrote $("$quennet" read "$card" 0)"
[ "$(writes "$card")" = $((before + 1)) ] || fail "output 4 made $(($(writes "$card") - before)) writes"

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
