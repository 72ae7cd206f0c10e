# Shared by the scripts that drive the real switchbox: start it, press its controls with
# xdotool as a user would, close it. Source after setting $switchbox.

fail() { echo "FAIL: $*" >&2; exit 1; }

# Window-relative points of the designed layout: the middle of "Go" in the card group, and
# the middle of output box k's indicator in the third group (a check box takes clicks on its
# indicator and caption only).
go_x=464 go_y=30
out_y=113
out_x() { echo $((40 * $1 + 10)); }

# start_switchbox [ARG...]: starts it with these arguments, which it must ignore.
start_switchbox() {
  "$switchbox" "$@" &
  app=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarnvel Switchbox$' | head -n 1) || true
  [ -n "$wid" ] || fail "no window"
  xdotool windowactivate --sync "$wid"
  sleep 0.3
}

press_go() { xdotool mousemove --window "$wid" $go_x $go_y click 1; sleep 0.5; }
click_output() { xdotool mousemove --window "$wid" "$(out_x "$1")" $out_y click 1; sleep 0.3; }
click_at() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.3; }
shot() { import -window "$wid" -crop "$1" +repage "$2"; }

# Alive, and no report: a report would be a second window of the program.
no_report() {
  kill -0 "$app" 2>/dev/null || fail "switchbox died ${1:-}"
  [ "$(xdotool search --onlyvisible --pid "$app" | wc -l)" = 1 ] || fail "a report came up ${1:-}"
}

# Closes the window as its frame's close command does; the program must end with code 0.
close_switchbox() {
  xdotool key --clearmodifiers alt+F4
  timeout 10 tail --pid="$app" -f /dev/null || fail "switchbox did not exit ${1:-}"
  local status=0
  wait "$app" || status=$?
  app=
  [ "$status" = 0 ] || fail "exit code $status ${1:-}"
}
