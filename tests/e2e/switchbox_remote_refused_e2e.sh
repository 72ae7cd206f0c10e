#!/usr/bin/env bash
# The real switchbox on a remote device that refuses every write (tests/remote/raw_device.py,
# answering 20 ms late): the click waits for the refusal, the box goes back and one report
# comes up; the device holds its coils as they were, and closing the report brings no second
# one.
# Run inside xsession: switchbox_remote_refused_e2e.sh SWITCHBOX QUENNET
set -euo pipefail
switchbox=$1
tmp=$(mktemp -d)
trap 'kill "${app:-}" "${device:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/e2e_lib.sh"
device_script=$(cd "$(dirname "$0")/../remote" && pwd)/raw_device.py

export QUENNET_CONFIG=$tmp/cards.conf QUENNET_SYSFS=$tmp QUENNET_BANK=$tmp/no-bank
/usr/bin/python3 "$device_script" --port 0 --coils 0x003 --delay 20 --refuse-writes >"$tmp/device.out" &
device=$!
for _ in $(seq 100); do
  read -r _ port control <"$tmp/device.out" || true
  [ -n "${control:-}" ] && break
  sleep 0.05
done
[ -n "${control:-}" ] || fail "the raw device did not start"
echo "modbus:127.0.0.1:$port  1  0x0FC0  Refusing rig" >"$QUENNET_CONFIG"
ask() { exec 3<>"/dev/tcp/127.0.0.1/$control"; echo "$1" >&3; read -r answer <&3; exec 3<&-; echo "$answer"; }
windows() { xdotool search --onlyvisible --pid "$app" | wc -l; }

start_switchbox
press_go
# Box 5 takes the focus first, and the pointer stays off the row in the pictures, so that only
# the box's state can tell them apart.
xdotool key --window "$wid" Tab Tab Tab Tab Tab
xdotool mousemove --window "$wid" 256 200
sleep 0.3
shot 512x40+0+85 "$tmp/before.png"
click_output 5
xdotool mousemove --window "$wid" 256 200
for _ in $(seq 60); do
  [ "$(windows)" = 2 ] && break
  sleep 0.05
done
[ "$(windows)" = 2 ] || fail "no report of the refused click"
report=$(xdotool search --onlyvisible --pid "$app" | grep -v "^$wid\$")
[ "$(xdotool getwindowname "$report")" = switchbox ] || fail "the report is titled '$(xdotool getwindowname "$report")'"
[ "$(ask 'coils?')" = 0x003 ] || fail "the device holds $(ask 'coils?')"
[ "$(ask 'requests? 5')" = 1 ] || fail "the click was sent $(ask 'requests? 5') times, as a single coil write once"

xdotool windowactivate --sync "$report" key Return
sleep 1
no_report "after the report was closed"
xdotool mousemove --window "$wid" 256 200
sleep 0.3
shot 512x40+0+85 "$tmp/after.png"
[ "$(compare -metric AE "$tmp/before.png" "$tmp/after.png" null: 2>&1)" = 0 ] || fail "the box did not go back"
close_switchbox
echo "switchbox on a refusing remote device: ok"
