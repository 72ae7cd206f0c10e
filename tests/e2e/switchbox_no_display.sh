#!/usr/bin/env bash
# Where no display can be opened, switchbox says so and exits 1, where Qt alone would abort
# with a core dump: for each platform Qt would try (X11, and Wayland first in a Wayland
# session), whether its variable is missing or names a display that is not there. A -platform
# argument changes nothing, since Qt sees no arguments; QT_QPA_PLATFORM still applies.
# Usage: switchbox_no_display.sh SWITCHBOX
set -euo pipefail
switchbox=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUENNET_BANK=$tmp/bank QUENNET_SYSFS=$tmp
fail() { echo "FAIL: $*" >&2; exit 1; }

# An X display number with no server: neither its socket nor its lock file exists.
absent=99
while [ -e "/tmp/.X11-unix/X$absent" ] || [ -e "/tmp/.X$absent-lock" ]; do absent=$((absent + 1)); done
mkdir -m 0700 "$tmp/runtime" # an XDG_RUNTIME_DIR in which no compositor listens

# environment | arguments | what stderr must say after "switchbox: cannot open the display "
cases="
QT_QPA_PLATFORM=                                |                     | (DISPLAY is not set)
QT_QPA_PLATFORM=                                | -platform offscreen | (DISPLAY is not set)
QT_QPA_PLATFORM=xcb                             |                     | (DISPLAY is not set)
QT_QPA_PLATFORM=xcb                             | -platform offscreen | (DISPLAY is not set)
DISPLAY=:$absent                                |                     | (no X display at :$absent)
DISPLAY=:$absent QT_QPA_PLATFORM=xcb:nograb     |                     | (no X display at :$absent)
DISPLAY=not_a_display                           |                     | (no X display at not_a_display)
WAYLAND_DISPLAY=wayland-9                       |                     | (no Wayland display at wayland-9; DISPLAY is not set)
WAYLAND_DISPLAY=wayland-9 DISPLAY=:$absent      |                     | (no Wayland display at wayland-9; no X display at :$absent)
WAYLAND_DISPLAY=$tmp/runtime/wayland-1          |                     | (no Wayland display at $tmp/runtime/wayland-1; DISPLAY is not set)
XDG_SESSION_TYPE=wayland                        |                     | (no Wayland display at wayland-0; DISPLAY is not set)
XDG_SESSION_TYPE=wayland XDG_RUNTIME_DIR=       |                     | (no Wayland display at wayland-0 without XDG_RUNTIME_DIR; DISPLAY is not set)
QT_QPA_PLATFORM=wayland DISPLAY=:$absent        |                     | (no Wayland display at wayland-0)
"
while IFS='|' read -r environment args expected; do
  [ -n "$environment" ] || continue
  read -ra environment <<<"$environment"
  read -ra args <<<"$args"
  read -r expected <<<"$expected" # trimmed
  case=" with ${environment[*]} ${args[*]}"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u XDG_SESSION_TYPE -u QT_QPA_PLATFORM \
    XDG_RUNTIME_DIR="$tmp/runtime" "${environment[@]}" \
    timeout 10 "$switchbox" "${args[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" = 1 ] || fail "exit code $status$case: $(head -c 300 "$tmp/err")"
  [ "$(cat "$tmp/err")" = "switchbox: cannot open the display $expected" ] ||
    fail "printed '$(cat "$tmp/err")'$case"
  [ ! -s "$tmp/out" ] || fail "printed on stdout$case"
done <<<"$cases"

# A platform that needs no display runs the window until it is stopped: named alone, or after
# one that cannot start, as Qt falls back to it. Without XDG_RUNTIME_DIR (root outside a login
# session) Qt's warning about it is not shown; Qt's other messages are.
for platform in offscreen 'xcb;offscreen'; do
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u XDG_RUNTIME_DIR QT_QPA_PLATFORM="$platform" \
    timeout 2 "$switchbox" 2>"$tmp/err" || status=$?
  [ "$status" = 124 ] || fail "QT_QPA_PLATFORM=$platform: exit code $status"
  ! grep -q XDG_RUNTIME_DIR "$tmp/err" || fail "QT_QPA_PLATFORM=$platform: $(cat "$tmp/err")"
done
grep -q '^qt.qpa.xcb: could not connect to display' "$tmp/err" \
  || fail "Qt's own message on falling back is missing: $(cat "$tmp/err")"
echo "switchbox without a display: ok"
