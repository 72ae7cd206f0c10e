#!/usr/bin/env bash
# Without a display switchbox says so and exits 1, where Qt alone would abort with a core
# dump; a -platform argument does not change that, since Qt sees no arguments. The platform
# chosen through QT_QPA_PLATFORM still applies. Usage: switchbox_no_display.sh SWITCHBOX
set -euo pipefail
switchbox=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUENNET_BANK=$tmp/bank QUENNET_SYSFS=$tmp
fail() { echo "FAIL: $*" >&2; exit 1; }

for platform in "" xcb; do
  for args in "" "-platform offscreen"; do
    status=0
    # shellcheck disable=SC2086 # the arguments are split on purpose
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM="$platform" \
      timeout 10 "$switchbox" $args >"$tmp/out" 2>"$tmp/err" || status=$?
    case=" with QT_QPA_PLATFORM='$platform' and arguments '$args'"
    [ "$status" = 1 ] || fail "exit code $status$case"
    [ "$(cat "$tmp/err")" = "switchbox: cannot open the display (DISPLAY is not set)" ] ||
      fail "printed '$(cat "$tmp/err")'$case"
    [ ! -s "$tmp/out" ] || fail "printed on stdout$case"
  done
done

# offscreen needs no display: the window runs until it is stopped.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen timeout 2 "$switchbox" 2>/dev/null ||
  status=$?
[ "$status" = 124 ] || fail "offscreen: exit code $status"
echo "switchbox without a display: ok"
