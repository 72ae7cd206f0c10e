#!/usr/bin/env bash
# quennet serve read and written with mbpoll on 127.0.0.1, as a user would from a terminal,
# and checked with the quennet tool: serve_mbpoll.sh QUENNET
set -euo pipefail
quennet=$1
tmp=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export QUENNET_BANK=$tmp/bank QUENNET_SYSFS=$tmp/sys QUENNET_CONFIG=$tmp/cards.conf

fail() { echo "FAIL: $*" >&2; echo "--- server log:" >&2; cat "$tmp/log" >&2 || true; exit 1; }
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"; }

# Card 0 is a board whose registers cannot be opened (its BAR file is missing); cards 1 and 2
# are simulated, 2 wired as a loopback.
board=$tmp/sys/bus/pci/devices/0000:03:00.0
mkdir -p "$board"
echo 0x1a2b >"$board/vendor"
echo 0x0fc0 >"$board/device"
none="0x0000000000000000 0x0000000000000000 0x0000000000000000"
printf '%s\n' "$none" "$none" "0x000000000000e000 0x000000000000e03f 0x0000000000040200" \
  "$none" "$none" "$none" "$none" >"$board/resource"
echo "1a2b:0fc0 2 0x0FC0 Gone" >"$QUENNET_CONFIG"
"$quennet" sim add "Rig A" >/dev/null
"$quennet" sim add --loopback "Loop" >/dev/null

start() {
  # Emptied here, not only by the child's redirection: the loop below must not read the port
  # of the server before.
  : >"$tmp/log"
  "$quennet" serve --listen 127.0.0.1:0 "$@" 2>"$tmp/log" &
  server=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^quennet: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/log")
    [ -n "$port" ] && return
    sleep 0.02
  done
  fail "the server does not listen"
}
stop() {
  kill -TERM "$server"
  local status=0
  wait "$server" || status=$?
  server=
  expect "exit code after SIGTERM" "$status" 0
}
# mb ARGS...: one mbpoll request with 0-based addresses; the values it printed on one line.
mb() {
  mbpoll -m tcp -p "$port" -0 -1 -o 2 "$@" >"$tmp/out" 2>"$tmp/err" || return 1
  sed -n 's/^\[[0-9]*\]:[[:space:]]*//p' "$tmp/out" | paste -sd ' '
}
# refused MESSAGE ARGS...: the request fails with libmodbus's text for the exception.
refused() {
  local message=$1; shift
  ! mb "$@" >/dev/null || fail "mbpoll $* succeeded"
  grep -q "$message" "$tmp/err" || fail "mbpoll $*: $(cat "$tmp/err"), expected '$message'"
}

start
# Inputs set with the tool read back as discrete inputs (unit = card + 1).
"$quennet" write 1 4 0x5A5
expect "discrete inputs" "$(mb -a 2 -t 1 -r 0 -c 12 127.0.0.1)" "1 0 1 0 0 1 0 1 1 0 1 0"
expect "discrete inputs 4 to 7" "$(mb -a 2 -t 1 -r 4 -c 4 127.0.0.1)" "0 1 0 1"

# Coil writes change only the bits they name, the high bits included.
"$quennet" write 1 0 0xFF000800
mb -a 2 -t 0 -r 3 127.0.0.1 1 >/dev/null || fail "write coil 3"
expect "after coil 3 on" "$("$quennet" read 1 0)" 0xFF000808
mb -a 2 -t 0 -r 0 127.0.0.1 1 0 1 >/dev/null || fail "write coils 0 to 2"
expect "after coils 0-2 = 1 0 1" "$("$quennet" read 1 0)" 0xFF00080D
mb -a 2 -t 0 -r 11 127.0.0.1 0 >/dev/null || fail "write coil 11"
expect "after coil 11 off" "$("$quennet" read 1 0)" 0xFF00000D
expect "coils" "$(mb -a 2 -t 0 -r 0 -c 12 127.0.0.1)" "1 0 1 1 0 0 0 0 0 0 0 0"

# On the loopback card a coil shows on its discrete input.
mb -a 3 -t 0 -r 5 127.0.0.1 1 >/dev/null || fail "write coil 5 of the loopback card"
expect "loopback input 5" "$(mb -a 3 -t 1 -r 5 -c 1 127.0.0.1)" 1

# Holding registers: the raw words, the low half first.
"$quennet" write 1 28 0x12345678
expect "holding registers 14, 15" "$(mb -a 2 -t 4:hex -r 14 -c 2 127.0.0.1)" "0x5678 0x1234"
# mbpoll's 32-bit type takes the low half first too (it prints them signed).
expect "holding registers as 32-bit words" "$(mb -a 2 -t 4:int -r 0 -c 8 127.0.0.1)" \
  "$((0xFF00000D - (1 << 32))) $((0x5A5)) 0 0 0 0 0 $((0x12345678))"

# The exceptions.
refused "Illegal function" -a 2 -t 3 -r 0 -c 1 127.0.0.1             # 0x01: input registers
refused "Illegal function" -a 2 -t 4 -r 0 127.0.0.1 5                # 0x01: registers are read only
refused "Illegal data address" -a 2 -t 1 -r 11 -c 2 127.0.0.1        # 0x02: past input 11
refused "Illegal data address" -a 2 -t 4 -r 16 -c 1 127.0.0.1        # 0x02: past register 15
refused "Slave device or server failure" -a 1 -t 1 -r 0 -c 12 127.0.0.1  # 0x04: the board
refused "Slave device or server failure" -a 1 -t 0 -r 0 127.0.0.1 1
refused "Target device failed to respond" -a 4 -t 1 -r 0 -c 12 127.0.0.1  # 0x0B: no card 3
refused "Target device failed to respond" -a 0 -t 1 -r 0 -c 12 127.0.0.1
grep -q "card 0 cannot be reached" "$tmp/log" || fail "no log line for the board"
stop

# --read-only: reads as before, every write refused and nothing written.
start --read-only
before=$("$quennet" sim stats 1)
refused "Illegal function" -a 2 -t 0 -r 0 127.0.0.1 0
refused "Illegal function" -a 2 -t 0 -r 0 127.0.0.1 0 0 0
expect "inputs when read only" "$(mb -a 2 -t 1 -r 0 -c 3 127.0.0.1)" "1 0 1"
expect "writes when read only" "$("$quennet" sim stats 1 | sed 's/reads=[0-9]* //')" \
  "$(sed 's/reads=[0-9]* //' <<<"$before")"
expect "output word when read only" "$("$quennet" read 1 0)" 0xFF00000D
stop
echo "serve with mbpoll: ok"
