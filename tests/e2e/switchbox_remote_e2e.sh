#!/usr/bin/env bash
# The real switchbox on a remote card: a pymodbus device on 127.0.0.1 named in the board
# table. It lists the card, opens it without writing, a click sets the coil, an input set on
# the device shows in the row; with the device killed the window keeps ticking, greys the rows
# and says so in its title, and a click writes and reports nothing; with the device back the
# rows and title are as before and the row follows again.
# Run inside xsession: switchbox_remote_e2e.sh SWITCHBOX QUENNET
set -euo pipefail
switchbox=$1
quennet=$2
tmp=$(mktemp -d)
trap 'kill "${app:-}" "${device:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/e2e_lib.sh"
device_script=$(cd "$(dirname "$0")/../remote" && pwd)/modbus_device.py

# No boards and no simulated cards: the remote card is card 0.
export QUENNET_CONFIG=$tmp/cards.conf QUENNET_SYSFS=$tmp QUENNET_BANK=$tmp/no-bank

# start_device PORT [OPTIONS...]: the device on 127.0.0.1, unit 2, inputs at 100, coils at
# 200; sets $device and $port once it listens.
start_device() {
  local at=$1
  shift
  /usr/bin/python3 "$device_script" serve --port "$at" --unit 2 --di 100 --coil 200 "$@" >"$tmp/device.out" &
  device=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^ready //p' "$tmp/device.out")
    [ -n "$port" ] && return
    sleep 0.05
  done
  fail "the pymodbus device did not start"
}
ask() { /usr/bin/python3 "$device_script" "$@" --port "$port" --unit 2 --coil 200; }
# Voluntary context switches of the window's thread: each tick sleeps once in the event loop.
wakeups() { sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "/proc/$app/task/$app/status"; }
input_row() { shot 512x40+0+45 "$tmp/$1.png"; }
same() { [ "$(compare -metric AE "$tmp/$1.png" "$tmp/$2.png" null: 2>&1)" = 0 ]; }
# title_is TITLE: the window's title is TITLE within 3 s.
title_is() {
  for _ in $(seq 60); do
    [ "$(xdotool getwindowname "$wid")" = "$1" ] && return
    sleep 0.05
  done
  fail "the title is '$(xdotool getwindowname "$wid")', not '$1'"
}

start_device 0 --coils 0x003
echo "modbus:127.0.0.1:$port  2@100,200  0x0FC0  Rig 7" >"$QUENNET_CONFIG"
place=127.0.0.1:$port/2
[ "$("$quennet" list)" = "0  0x0FC0  modbus $place  Rig 7 $place" ] || fail "quennet list: $("$quennet" list)"

# Listed as "Rig 7 127.0.0.1:PORT/2 @0", opened with Go, and nothing written at open.
start_switchbox
press_go
[ "$(ask writes)" = 0 ] || fail "opening the card wrote to the device"

# Output box 3: one request, for coil 3 alone.
click_output 3
[ "$(ask coils)" = 0x00B ] || fail "coils $(ask coils), expected 0x00B"
[ "$(ask writes)" = 1 ] || fail "one click made $(ask writes) requests"

# An input set on the device shows in the row.
input_row before
ask set-inputs 0x0A5
sleep 0.2
input_row after
same before after && fail "the input row did not follow the device"

# The device killed: within about a second the rows are greyed and the title says the card
# cannot be reached; the window keeps ticking, and a click on a greyed box does nothing.
kill "$device"
wait "$device" 2>/dev/null || true
device=
title_is "Tarnvel Switchbox - card 0 cannot be reached"
input_row away
same after away && fail "the input row still shows the inputs of a device that is gone"
w0=$(wakeups)
sleep 1
w1=$(wakeups)
[ $((w1 - w0)) -ge 40 ] || fail "the window woke $((w1 - w0)) times in a second with the device away"
no_report "with the device away"
shot 512x40+0+85 "$tmp/outputs-away.png"
click_output 4
sleep 0.5
no_report "after a click on a greyed box"
shot 512x40+0+85 "$tmp/outputs-clicked.png"
same outputs-away outputs-clicked || fail "a greyed output box changed"

# The device back on its port: the row follows again within a second.
start_device "$port" --inputs 0x0F0
back=$(date +%s%N)
until input_row back; ! same away back; do
  (( $(date +%s%N) - back < 1000000000 )) || fail "the input row did not follow the device once it was back"
  sleep 0.05
done
echo "input row back $(( ($(date +%s%N) - back) / 1000000 )) ms after the device listened again"
title_is "Tarnvel Switchbox"
no_report "after the device came back"

close_switchbox
[ "$(ask writes)" = 0 ] || fail "closing, or the click on a greyed box, wrote to the device"
echo "switchbox on a remote card: ok"
