"""One scratch world for the session: a bank of simulated cards, a labels file, a board table
naming one misbehaving Modbus device (tests/remote/raw_device.py) on loopback, and no boards.
The library reads these places once per process, so they are set before quennet is used."""

import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOOL = os.environ.get("QUENNET_TOOL", str(HERE.parents[1] / "build/tools/quennet"))
WORLD = Path(tempfile.mkdtemp(prefix="quennet-pytest-"))

os.environ.update(
    QUENNET_BANK=str(WORLD / "bank"),
    QUENNET_LABELS=str(WORLD / "labels.conf"),
    QUENNET_CONFIG=str(WORLD / "cards.conf"),
    QUENNET_SYSFS=str(WORLD / "no-sysfs"),
)

_device = subprocess.Popen(
    ["/usr/bin/python3", str(HERE.parent / "remote/raw_device.py"), "--port", "0"],
    stdout=subprocess.PIPE, text=True)
_ready = _device.stdout.readline().split()
assert _ready[:1] == ["ready"], f"raw_device.py did not start: {_ready}"
DEVICE_PORT, CONTROL_PORT = int(_ready[1]), int(_ready[2])
(WORLD / "cards.conf").write_text(f"modbus:127.0.0.1:{DEVICE_PORT}  1  0x0FC0  Remote rig\n")


def tool(*args: str) -> str:
    """Runs the quennet tool in the same world and gives its output."""
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout.strip()


# Card 0 is the remote device; the simulated cards follow.
REMOTE = 0
RIG = int(tool("sim", "add", "--loopback", "Rig A"))
PLAIN = int(tool("sim", "add", "Plain"))
tool("sim", "add", "Twin")
tool("sim", "add", "Twin")
REMOTE_NAME = tool("list").splitlines()[REMOTE].split("  ", 3)[3]
(WORLD / "labels.conf").write_text(f"""[Rig A]
out5 = Pump
in5 = Flow switch
out1 = Door lock
in1 = Door closed
[{REMOTE_NAME}]
out3 = Valve
""")


def control(command: str) -> str:
    """One command to the misbehaving device: "refuse-writes on", "delay 300", "coils?"."""
    with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=5) as connection:
        connection.sendall(command.encode() + b"\n")
        return connection.makefile().readline().strip()


def python(script: str, timeout: float = 30, **popen) -> subprocess.Popen:
    """Starts Debian's python3 on script, in this world, with the package importable."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen(["/usr/bin/python3", "-c", script], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)


@pytest.fixture(scope="session", autouse=True)
def world():
    yield WORLD
    _device.terminate()
    _device.wait()


@pytest.fixture
def device():
    """The misbehaving device, well behaved again after the test."""
    yield control
    for flag in ("refuse-writes", "drop-writes", "silent"):
        control(f"{flag} off")
    control("delay 0")
    import quennet
    end = time.monotonic() + 10
    while not quennet.cards()[0].usable and time.monotonic() < end:
        time.sleep(0.05)
