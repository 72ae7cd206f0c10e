# Shared by the end-to-end scripts: start the real switchbox, press its controls with xdotool
# as a user would, close it. Source after setting $switchbox and $tmp.

fail() { echo "FAIL: $*" >&2; exit 1; }

# Window-relative points of the designed layout: "Go" in the card group, output box k in the
# third group (its indicator, since a check box takes clicks on indicator and caption only).
go_x=464 go_y=28
out_y=113
out_x() { echo $((40 * $1 + 16)); }

start_switchbox() {
  "$switchbox" &
  app=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarnvel Switchbox$' | head -n 1)
  [ -n "$wid" ] || fail "no window"
  xdotool windowactivate --sync "$wid"
  sleep 0.3
}

press_go() { xdotool mousemove --window "$wid" $go_x $go_y click 1; sleep 0.5; }
click_output() { xdotool mousemove --window "$wid" "$(out_x "$1")" $out_y click 1; sleep 0.3; }
shot() { import -window "$wid" -crop "$1" +repage "$2"; }

# Closes the window as its frame's close command does; the program must end with code 0.
close_switchbox() {
  xdotool key --clearmodifiers alt+F4
  timeout 10 tail --pid="$app" -f /dev/null || fail "switchbox did not exit"
  local status=0
  wait "$app" || status=$?
  app=
  [ "$status" = 0 ] || fail "exit code $status"
}
