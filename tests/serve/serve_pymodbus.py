"""quennet serve against pymodbus on 127.0.0.1 and ::1: the data model, the exceptions, and
the options that guard it (--read-only, --card, --allow, --watchdog, the idle timeout, the
connection limit, the signals). Cards are set up and checked with the quennet tool.
Usage: serve_pymodbus.py QUENNET [unittest options]"""
import logging
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient

QUENNET = sys.argv.pop(1)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


class Server:
    """`quennet serve` on ports of the system's choosing, its log read as it comes."""

    def __init__(self, env, *options, listen=("127.0.0.1:0",)):
        args = [QUENNET, "serve"]
        for address in listen:
            args += ["--listen", address]
        self.process = subprocess.Popen(args + list(options), env=env, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ports = {}
        for _ in listen:
            found = self.wait_for(r"listening on (\[::1\]|127\.0\.0\.1):(\d+)$", len(self.ports) + 1)
            self.ports[found.group(1).strip("[]")] = int(found.group(2))

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))

    def log(self):
        return "\n".join(self.lines)

    def wait_for(self, pattern, count=1, seconds=5):
        """The count-th log line that matches pattern, waiting for it up to seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            found = [m for m in map(re.compile(pattern).search, list(self.lines)) if m]
            if len(found) >= count:
                return found[count - 1]
            time.sleep(0.02)
        raise AssertionError(f"no log line '{pattern}' (#{count}) in:\n{self.log()}")

    def client(self, host="127.0.0.1"):
        client = ModbusTcpClient(host, port=self.ports[host], timeout=2, retries=0)
        assert client.connect(), f"cannot connect to {host}"
        return client

    def stop(self, which=signal.SIGTERM):
        self.process.send_signal(which)
        status = self.process.wait(timeout=10)
        self.reader.join()  # the last lines
        return status


def code(response):
    """The exception code of an answer, 0 for a normal one."""
    return getattr(response, "exception_code", 0) if response.isError() else 0


def raw_exchange(port, frame):
    """Sends one frame as bytes and returns the answer's bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
        connection.sendall(frame)
        return connection.recv(300)


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quennet-serve-")
        # No boards but those a test makes.
        self.env = dict(os.environ, QUENNET_BANK=f"{self.folder}/bank", QUENNET_SYSFS=f"{self.folder}/sys")
        self.env.pop("QUENNET_CONFIG", None)
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            if server.process.poll() is None:
                server.process.kill()
                server.process.wait()
            server.process.stderr.close()
        shutil.rmtree(self.folder)

    def quennet(self, *args):
        run = subprocess.run([QUENNET, *map(str, args)], env=self.env, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, f"quennet {' '.join(map(str, args))}: {run.stderr}")
        return run.stdout.strip()

    def register(self, card, offset):
        return int(self.quennet("read", card, offset), 16)

    def serve(self, *options, **kwargs):
        server = Server(self.env, *options, **kwargs)
        self.servers.append(server)
        return server

    def stop(self, server, which=signal.SIGTERM):
        self.assertEqual(server.stop(which), 0, server.log())

    def two_cards(self):
        """Card 0 plain, card 1 a loopback."""
        self.quennet("sim", "add", "Rig A")
        self.quennet("sim", "add", "--loopback", "Loop")

    def test_data_model(self):
        self.two_cards()
        server = self.serve()
        client = server.client()

        self.quennet("write", 0, 4, 0x5A5)
        inputs = client.read_discrete_inputs(0, 12, slave=1)
        self.assertEqual(inputs.bits[:12], [bool(0x5A5 >> k & 1) for k in range(12)])

        # Coil writes change only the bits they name.
        self.quennet("write", 0, 0, 0xFF000800)
        self.assertEqual(code(client.write_coil(3, True, slave=1)), 0)
        self.assertEqual(self.register(0, 0), 0xFF000808)
        self.assertEqual(code(client.write_coils(0, [True, False, True], slave=1)), 0)
        self.assertEqual(self.register(0, 0), 0xFF00080D)
        self.assertEqual(client.read_coils(0, 12, slave=1).bits[:12], [bool(0x80D >> k & 1) for k in range(12)])

        # On the loopback card a coil shows on its discrete input.
        self.assertEqual(code(client.write_coil(7, True, slave=2)), 0)
        self.assertEqual(client.read_discrete_inputs(7, 1, slave=2).bits[0], True)
        self.assertEqual(self.register(1, 4), 0x080)

        # Holding registers: the raw words, the low half first.
        self.quennet("write", 0, 12, 0xCAFEF00D)
        words = client.read_holding_registers(0, 16, slave=1).registers
        self.assertEqual(words, [0x080D, 0xFF00, 0x05A5, 0, 0, 0, 0xF00D, 0xCAFE] + [0] * 8)
        self.assertEqual(client.read_holding_registers(7, 1, slave=1).registers, [0xCAFE])
        client.close()
        self.stop(server)

    def test_exceptions(self):
        self.two_cards()
        server = self.serve()
        client = server.client()
        cases = [
            ("read input registers", lambda: client.read_input_registers(0, 1, slave=1), 0x01),
            ("write register", lambda: client.write_register(0, 5, slave=1), 0x01),
            ("write registers", lambda: client.write_registers(0, [1, 2], slave=1), 0x01),
            ("read coil 12", lambda: client.read_coils(12, 1, slave=1), 0x02),
            ("read 13 inputs", lambda: client.read_discrete_inputs(0, 13, slave=1), 0x02),
            ("read registers 15, 16", lambda: client.read_holding_registers(15, 2, slave=1), 0x02),
            ("write coil 12", lambda: client.write_coil(12, True, slave=1), 0x02),
            ("write coils 10 to 12", lambda: client.write_coils(10, [True] * 3, slave=1), 0x02),
            ("read 0 coils", lambda: client.read_coils(0, 0, slave=1), 0x03),
            ("read 126 registers", lambda: client.read_holding_registers(0, 126, slave=1), 0x03),
            ("unit 3: no card 2", lambda: client.read_coils(0, 12, slave=3), 0x0B),
            ("unit 0", lambda: client.read_discrete_inputs(0, 12, slave=0), 0x0B),
            ("write to unit 200", lambda: client.write_coil(0, True, slave=200), 0x0B),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertEqual(code(request()), expected)
        client.close()
        # Values no client library sends: a coil value other than on and off, and a byte count
        # that does not fit the quantity.
        bad_value = bytes([0, 1, 0, 0, 0, 6, 1, 0x05, 0, 0, 0x12, 0x34])
        self.assertEqual(raw_exchange(server.ports["127.0.0.1"], bad_value), bytes([0, 1, 0, 0, 0, 3, 1, 0x85, 3]))
        bad_count = bytes([0, 2, 0, 0, 0, 9, 1, 0x0F, 0, 0, 0, 3, 2, 0xFF, 0xFF])
        self.assertEqual(raw_exchange(server.ports["127.0.0.1"], bad_count), bytes([0, 2, 0, 0, 0, 3, 1, 0x8F, 3]))
        self.assertEqual(self.register(0, 0), 0, "a refused request wrote")
        self.stop(server)

    def test_card_that_cannot_be_reached(self):
        # A board whose registers cannot be opened (its BAR file is missing) is card 0.
        board = f"{self.folder}/sys/bus/pci/devices/0000:03:00.0"
        os.makedirs(board)
        for name, text in (("vendor", "0x1a2b"), ("device", "0x0fc0")):
            with open(f"{board}/{name}", "w") as out:
                out.write(text + "\n")
        none = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
        with open(f"{board}/resource", "w") as out:
            out.write(none * 2 + "0x000000000000e000 0x000000000000e03f 0x0000000000040200\n" + none * 4)
        self.env["QUENNET_CONFIG"] = f"{self.folder}/cards.conf"
        with open(self.env["QUENNET_CONFIG"], "w") as out:
            out.write("1a2b:0fc0 2 0x0FC0 Gone\n")
        self.quennet("sim", "add", "Rig A")

        server = self.serve()
        client = server.client()
        self.assertEqual(code(client.read_discrete_inputs(0, 12, slave=1)), 0x04)
        self.assertEqual(code(client.write_coil(0, True, slave=1)), 0x04)
        self.assertEqual(code(client.read_holding_registers(0, 2, slave=1)), 0x04)
        self.assertEqual(code(client.write_coil(0, True, slave=2)), 0, "the simulated card after it")
        self.assertEqual(self.register(1, 0), 1)
        client.close()
        self.stop(server)
        self.assertEqual(len(re.findall("card 0 cannot be reached", server.log())), 1, server.log())

    def test_read_only_and_card_choice(self):
        self.two_cards()
        self.quennet("write", 1, 0, 0x00F)
        server = self.serve("--read-only", "--card", "1")
        client = server.client()
        self.assertEqual(code(client.read_coils(0, 12, slave=1)), 0x0B, "card 0 is not served")
        self.assertEqual(client.read_coils(0, 4, slave=2).bits[:4], [True] * 4)
        self.assertEqual(code(client.write_coil(0, False, slave=2)), 0x01)
        self.assertEqual(code(client.write_coils(0, [False] * 12, slave=2)), 0x01)
        self.assertEqual(self.quennet("sim", "stats", 1).split()[1], "writes=1", "only the tool's write")
        self.assertEqual(self.register(1, 0), 0x00F)
        client.close()
        self.stop(server)
        self.assertIn("serving card 1 as unit = card number + 1, read only", server.log())

    def test_allow(self):
        self.two_cards()
        for allow, allowed, refused in (("::1", "::1", "127.0.0.1"), ("127.0.0.0/8", "127.0.0.1", "::1"),
                                        ("[::1]/128", "::1", "127.0.0.1")):
            with self.subTest(allow=allow):
                server = self.serve("--allow", allow, listen=("127.0.0.1:0", "[::1]:0"))
                client = server.client(allowed)
                self.assertEqual(code(client.write_coil(1, True, slave=1)), 0)
                client.close()
                # The other client's connection is closed before any request is read.
                with socket.create_connection((refused, server.ports[refused]), timeout=2) as connection:
                    self.assertEqual(connection.recv(10), b"")
                server.wait_for(re.escape(f"{refused}" if refused == "127.0.0.1" else "[::1]") +
                                r":\d+ refused: not in --allow")
                self.stop(server)

    def test_watchdog(self):
        self.two_cards()
        self.quennet("write", 0, 0, 0xFF000000)
        self.quennet("write", 1, 0, 0x7)
        server = self.serve("--watchdog", "0.5", "--safe-word", "0x5")
        client = server.client()
        self.assertEqual(code(client.write_coil(3, True, slave=1)), 0)
        # Requests keep the card's watchdog from running out, reads included.
        for _ in range(8):
            time.sleep(0.15)
            self.assertEqual(code(client.read_discrete_inputs(0, 12, slave=1)), 0)
            client.read_coils(0, 12, slave=2)  # card 1 is read over the network, never written
        self.assertEqual(self.register(0, 0), 0xFF000008)

        # Silence: outputs 0 to 11 go to the safe word, the other bits stay, the log says so.
        server.wait_for(r"watchdog: no request for card 0 in 0\.5 s: outputs 0-11 set to 0x005$", seconds=3)
        self.assertEqual(self.register(0, 0), 0xFF000005)
        self.assertEqual(self.register(1, 0), 0x7, "a card not written over the network")
        # Once: what is written afterwards by others stays.
        self.quennet("write", 0, 0, 0x3)
        time.sleep(1.2)
        self.assertEqual(self.register(0, 0), 0x3)
        # A new write over the network arms it again.
        self.assertEqual(code(client.write_coil(11, True, slave=1)), 0)
        server.wait_for(r"watchdog: no request for card 0", count=2, seconds=3)
        self.assertEqual(self.register(0, 0), 0x5)
        client.close()
        self.stop(server)

    def test_idle_timeout_and_connection_limit(self):
        self.two_cards()
        server = self.serve("--idle-timeout", "0.5", "--max-clients", "2")
        port = server.ports["127.0.0.1"]
        idle = [socket.create_connection(("127.0.0.1", port), timeout=3) for _ in range(2)]
        server.wait_for(r"connected \(user [^,]+, 2 open\)")
        with socket.create_connection(("127.0.0.1", port), timeout=2) as third:
            self.assertEqual(third.recv(10), b"")
        server.wait_for(r"refused: the limit of 2 connections is reached")
        for connection in idle:
            self.assertEqual(connection.recv(10), b"", "an idle client is closed")
            connection.close()
        server.wait_for(r"closed: no request for 0\.5 s \(0 open\)")
        client = server.client()
        self.assertEqual(code(client.read_coils(0, 1, slave=1)), 0)
        client.close()
        self.stop(server)

    def test_signals_stop_cleanly(self):
        self.two_cards()
        for which, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")):
            with self.subTest(name):
                server = self.serve()
                client = server.client()
                self.assertEqual(code(client.read_coils(0, 1, slave=1)), 0)
                self.stop(server, which)
                self.assertRegex(server.log(), rf"stopping on {name}\n.*closed: the server stops \(0 open\)$")
                client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
