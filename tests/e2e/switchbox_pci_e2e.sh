#!/usr/bin/env bash
# The real switchbox on a board of a fake sysfs tree: it lists the board, opens it, and a
# ticked output lands in the bytes of the board's register file. Run inside xsession:
# switchbox_pci_e2e.sh SWITCHBOX QUENNET
set -euo pipefail
switchbox=$1
quennet=$2
tmp=$(mktemp -d)
trap 'kill "${app:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/e2e_lib.sh"

# One board, registers at byte 0x10 of its 256-byte memory BAR 2; no simulated cards.
export QUENNET_SYSFS=$tmp/sys QUENNET_CONFIG=$tmp/cards.conf QUENNET_BANK=$tmp/no-bank
board=$QUENNET_SYSFS/bus/pci/devices/0000:03:00.0
mkdir -p "$board"
echo 0x1a2b >"$board/vendor"
echo 0x0fc0 >"$board/device"
{
  for bar in 0 1; do echo "0x0000000000000000 0x0000000000000000 0x0000000000000000"; done
  echo "0x00000000fe000000 0x00000000fe0000ff 0x0000000000040200"
  for bar in 3 4 5 6; do echo "0x0000000000000000 0x0000000000000000 0x0000000000000000"; done
} >"$board/resource"
head -c 256 /dev/zero >"$board/resource2"
printf '\x03\x00\x00\xff' | dd of="$board/resource2" bs=1 seek=16 conv=notrunc status=none
echo "1a2b:0fc0  2+0x10  0x0FC0  Isolated DIO 12/12" >"$QUENNET_CONFIG"
word_at() { od -A n -t x4 -j "$1" -N 4 "$board/resource2" | tr -d ' '; }

[ "$("$quennet" list)" = "0  0x0FC0  pci 0000:03:00.0  Isolated DIO 12/12 0000:03:00.0" ] ||
  fail "quennet list: $("$quennet" list)"

start_switchbox
press_go
[ "$(word_at 16)" = ff000003 ] || fail "opening the board wrote $(word_at 16)"
click_output 5
[ "$(word_at 16)" = 00000023 ] || fail "output word $(word_at 16), expected 00000023"
[ "$(od -A n -t x1 -N 16 "$board/resource2" | tr -d ' \n')" = "$(printf '0%.0s' {1..32})" ] ||
  fail "bytes before the registers changed"
close_switchbox
echo "switchbox on a board: ok"
