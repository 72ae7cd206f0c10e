#!/usr/bin/env bash
# Runs switchbox_a11y.py against the real switchbox, with a session bus and the accessibility
# bus up before the program starts (Qt looks for it once, at start).
# Run inside xsession: switchbox_a11y_e2e.sh SWITCHBOX QUENNET
set -euo pipefail
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || exec dbus-run-session -- "$0" "$@"
switchbox=$1
quennet=$2
tmp=$(mktemp -d)
trap 'kill ${app:-} ${bus:-} 2>/dev/null || true; rm -rf "$tmp"' EXIT
export QUENNET_BANK=$tmp/bank QUENNET_SYSFS=$tmp QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

card=$("$quennet" sim add "Bench A")
"$quennet" write "$card" 4 0x5 >/dev/null

/usr/libexec/at-spi-bus-launcher --launch-immediately 2>/dev/null &
bus=$!
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true && break
  sleep 0.05
done
"$switchbox" 2>/dev/null &
app=$!
# Debian's Python, which has the accessibility bindings.
/usr/bin/python3 "$(dirname "$0")/switchbox_a11y.py" "$quennet" "$card"
