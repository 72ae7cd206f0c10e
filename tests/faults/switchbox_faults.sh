#!/usr/bin/env bash
# The real switchbox under faults of its bank, and closed in each state: it keeps polling,
# shows no report, writes nothing it was not asked to and exits 0.
# Run inside xsession: switchbox_faults.sh SWITCHBOX QUENNET
set -euo pipefail
switchbox=$1
quennet=$2
tmp=$(mktemp -d)
trap 'kill "${app:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export QUENNET_BANK=$tmp/bank

. "$(dirname "$0")/../e2e/e2e_lib.sh"
stat() { "$quennet" sim stats "$1" | sed -n "s/.*$2=\([0-9]*\).*/\1/p"; }
polling() {
  local before
  before=$(stat "$1" reads)
  sleep 0.5
  [ "$(stat "$1" reads)" -gt $((before + 10)) ] || fail "no polling $2"
}

"$quennet" sim add "Rig A" >/dev/null
"$quennet" write 0 0 0x00000F12 >/dev/null

# Closed before "Go": the card is not touched at all.
start_switchbox
close_switchbox "before Go"
[ "$(stat 0 reads) $(stat 0 writes)" = "0 1" ] || fail "closing before Go touched the card"

# Closed after "Go": nothing written on the way out.
start_switchbox
press_go
close_switchbox "after Go"
[ "$(stat 0 writes)" = 1 ] || fail "opening or closing wrote to the card"

# The bank replaced while the card is open, then spoiled by a folder in its place, then
# restored: polling goes on throughout and no report comes up.
start_switchbox
press_go
click_output 0
[ "$("$quennet" read 0 0)" = 0x00000F13 ] || fail "output box 0 did not write"

# The card the window opened is gone with its bank: a new card under the same number is
# neither read nor written, even after a click.
"$quennet" sim reset
"$quennet" sim add "New A" >/dev/null
"$quennet" write 0 4 0x0A5 >/dev/null
sleep 0.5
[ "$(stat 0 reads) $(stat 0 writes)" = "0 1" ] || fail "the window touched the new bank's card"

mv "$QUENNET_BANK" "$tmp/kept"
mkdir "$QUENNET_BANK"
sleep 0.5
no_report "with a folder in place of the bank"
rmdir "$QUENNET_BANK"
mv "$tmp/kept" "$QUENNET_BANK"
sleep 0.3
no_report "after the bank came back"

close_switchbox "after the faults"
[ "$(stat 0 reads) $(stat 0 writes)" = "0 1" ] || fail "the window touched the new bank's card"
[ "$("$quennet" read 0 0)" = 0x00000000 ] || fail "the new bank's outputs were written"

# A saved bank copied over the live one in place, again and again, while the window polls and
# its outputs are clicked: a shrinking file must not kill it.
"$quennet" sim reset
"$quennet" sim add "Rig B" >/dev/null
cp "$QUENNET_BANK" "$tmp/saved"
start_switchbox
press_go
for i in $(seq 100); do
  cp "$tmp/saved" "$QUENNET_BANK"
  if [ $((i % 20)) = 0 ]; then sleep 0.3; click_output 1; fi
done
sleep 0.3
polling 0 "after the copies"
no_report "after the copies"
close_switchbox "after the copies"
echo "switchbox under faults: ok"
