"""The Switchbox as a screen reader meets it on the accessibility bus: it finds the window,
presses "Go" and toggles an output through their actions, and reads the boxes' states.
Usage: switchbox_a11y.py QUENNET CARD"""
import subprocess
import sys
import time

import pyatspi

quennet, card = sys.argv[1], sys.argv[2]


def until(what, probe, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(0.05)
    sys.exit(f"FAIL: {what}")


def find(root, role, name=None):
    found = pyatspi.findAllDescendants(
        root, lambda a: a.getRole() == role and (name is None or a.name == name))
    return found


def act(accessible, action):
    actions = accessible.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    if action not in names:
        sys.exit(f"FAIL: '{accessible.name}' offers {names}, not {action}")
    actions.doAction(names.index(action))


def state(accessible, which):
    return accessible.getState().contains(which)


def register(offset):
    return subprocess.run([quennet, "read", card, str(offset)], check=True,
                          capture_output=True, text=True).stdout.strip()


app = until("switchbox is not on the accessibility bus", lambda: next(
    (a for a in pyatspi.Registry.getDesktop(0) if a and a.name == "switchbox"), None))
frame = until("no frame 'Tarnvel Switchbox'",
              lambda: find(app, pyatspi.ROLE_FRAME, "Tarnvel Switchbox"))[0]
for group in ("Card", "Isolated Inputs", "FET Outputs"):
    until(f"no group '{group}'", lambda: find(frame, pyatspi.ROLE_PANEL, group))
go = find(frame, pyatspi.ROLE_PUSH_BUTTON, "Go")[0]
if not state(go, pyatspi.STATE_SENSITIVE):
    sys.exit("FAIL: 'Go' is disabled")

act(go, "Press")
until("'Go' stays enabled after Press", lambda: not state(go, pyatspi.STATE_SENSITIVE))
boxes = until("no rows of boxes", lambda: find(frame, pyatspi.ROLE_CHECK_BOX))
inputs = {b.name: b for b in boxes if b.name.startswith("Isolated input ")}
outputs = {b.name: b for b in boxes if b.name.startswith("FET output ")}
if len(inputs) != 12 or len(outputs) != 12:
    sys.exit(f"FAIL: {len(inputs)} input and {len(outputs)} output boxes")

# The keyboard goes on at output 0: a screen reader announces its box as the focus.
until("'FET output 0' does not have the focus after Go",
      lambda: state(outputs["FET output 0"], pyatspi.STATE_FOCUSED))
focused = [name for name, b in {**inputs, **outputs}.items() if state(b, pyatspi.STATE_FOCUSED)]
if focused != ["FET output 0"]:
    sys.exit(f"FAIL: the focus is on {focused}")

# The inputs as the card has them (0x5), shown but not changeable.
shown = [k for k in range(12) if state(inputs[f"Isolated input {k}"], pyatspi.STATE_CHECKED)]
if shown != [0, 2]:
    sys.exit(f"FAIL: inputs read {shown}, expected [0, 2]")
if any(state(b, pyatspi.STATE_SENSITIVE) for b in inputs.values()):
    sys.exit("FAIL: an input box can be changed")

# Toggle is what a screen reader's user does to a check box: it reaches the card.
box = outputs["FET output 5"]
act(box, "Toggle")
until("toggling output 5 did not reach the card", lambda: register(0) == "0x00000020")
until("output 5 does not read as checked", lambda: state(box, pyatspi.STATE_CHECKED))

subprocess.run([quennet, "write", card, "4", "0x800"], check=True, capture_output=True)
until("input 11 does not follow the card",
      lambda: state(inputs["Isolated input 11"], pyatspi.STATE_CHECKED))
print("switchbox on the accessibility bus: ok")
