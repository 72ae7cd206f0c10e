#!/usr/bin/python3
"""Checks raw_device.py against pymodbus's client, and against a raw socket where a client
would hide what the device sent: normal answers and exceptions, pipelined and split frames,
and each misbehaviour turned on at run time, then off again. Prints one line per case and
exits non-zero at the first that fails."""
import os
import socket
import struct
import subprocess
import sys
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ConnectionException

DEVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "raw_device.py")
HOST, UNIT, DI, COIL = "127.0.0.1", 3, 100, 200
START = ["--unit", str(UNIT), "--di", str(DI), "--coil", str(COIL), "--inputs", "0x5A5",
         "--coils", "0x003"]


class Device:
    def __init__(self, *options):
        self.process = subprocess.Popen([DEVICE, "--port", "0", *START, *options],
                                        stdout=subprocess.PIPE)
        _, port, control = self.process.stdout.readline().split()
        self.port = int(port)
        self.control = socket.create_connection((HOST, int(control))).makefile("rw")

    def __call__(self, command):
        self.control.write(command + "\n")
        self.control.flush()
        reply = self.control.readline().strip()
        assert not reply.startswith("error"), reply
        return reply

    def client(self):
        client = ModbusTcpClient(HOST, port=self.port, timeout=1, retries=0)
        assert client.connect(), "no connection"
        return client

    def coils(self):
        return int(self("coils?"), 16)

    def stop(self):
        self.process.kill()
        self.process.wait()


def word(bits):
    return sum(bit << k for k, bit in enumerate(bits[:12]))


def frame(transaction, pdu, unit=UNIT):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def receive(connection, size):
    """size bytes, or what came before the device closed the connection."""
    data = b""
    while len(data) < size and (part := connection.recv(size - len(data))):
        data += part
    return data


def read_coils_pdu(address=COIL, count=12):
    return struct.pack(">BHH", 1, address, count)


def check_normal(device):
    client = device.client()
    assert word(client.read_discrete_inputs(DI, 12, slave=UNIT).bits) == 0x5A5
    assert word(client.read_coils(COIL, 12, slave=UNIT).bits) == 0x003
    writes, fives = int(device("writes?")), int(device("requests? 5"))
    assert not client.write_coil(COIL + 5, True, slave=UNIT).isError()
    assert not client.write_coils(COIL + 8, [True, False, True, True], slave=UNIT).isError()
    assert device.coils() == 0xD23, device.coils()
    assert word(client.read_coils(COIL, 12, slave=UNIT).bits) == 0xD23
    assert int(device("writes?")) == writes + 2 and int(device("requests? 5")) == fives + 1
    device("inputs 0x00F")
    assert word(client.read_discrete_inputs(DI, 12, slave=UNIT).bits) == 0x00F
    client.close()
    exceptions = [  # request PDU, unit, exception code
        (read_coils_pdu(COIL - 1), UNIT, 2), (read_coils_pdu(COIL + 1), UNIT, 2),
        (struct.pack(">BHH", 2, COIL, 12), UNIT, 2), (read_coils_pdu(count=0), UNIT, 3),
        (read_coils_pdu() + b"\0", UNIT, 3), (struct.pack(">BHH", 5, COIL, 0x1234), UNIT, 3),
        (struct.pack(">BHHB", 15, COIL, 9, 1) + b"\xff", UNIT, 3),
        (struct.pack(">BHH", 15, COIL + 11, 2) + b"\x01\x03", UNIT, 2),
        (struct.pack(">BHH", 3, 0, 1), UNIT, 1), (read_coils_pdu(), UNIT + 1, 0x0B)]
    with socket.create_connection((HOST, device.port), timeout=2) as connection:
        for transaction, (pdu, unit, code) in enumerate(exceptions):
            connection.sendall(frame(transaction, pdu, unit))
            assert receive(connection, 9) == frame(transaction, bytes([pdu[0] | 0x80, code]), unit), pdu
    assert device.coils() == 0xD23


def check_pipelined_and_split(device):
    with socket.create_connection((HOST, device.port), timeout=2) as first, \
            socket.create_connection((HOST, device.port), timeout=2) as second:
        request = frame(1, read_coils_pdu()) + frame(2, struct.pack(">BHH", 2, DI, 12))
        first.sendall(request[:5])
        # While the first connection's frame is half there, the second is answered.
        second.sendall(frame(7, read_coils_pdu()))
        assert receive(second, 11)[:2] == b"\0\x07"
        first.sendall(request[5:])
        answers = receive(first, 22)
        assert answers[:2] == b"\0\x01" and answers[11:13] == b"\0\x02", answers


def check_delay(device):
    client = device.client()
    start = time.monotonic()
    assert word(client.read_coils(COIL, 12, slave=UNIT).bits) == device.coils()
    assert time.monotonic() - start >= 0.3
    client.close()


def check_refuse_writes(device):
    client, coils, writes = device.client(), device.coils(), device("writes?")
    answer = client.write_coil(COIL, not coils & 1, slave=UNIT)
    assert answer.isError() and answer.exception_code == 4, answer
    assert client.write_coils(COIL, [True] * 12, slave=UNIT).exception_code == 4
    assert device.coils() == coils and device("writes?") == writes
    client.close()


def check_drop_writes(device):
    client, coils, writes = device.client(), device.coils(), device("writes?")
    try:
        client.write_coil(COIL, not coils & 1, slave=UNIT)
        assert False, "the write was answered"
    except ConnectionException as error:
        assert "closed" in str(error), error
    assert device.coils() == coils and device("writes?") == writes
    client.close()


def check_busy_every(device):
    # Every 2nd request from here: one answered, the next busy and not carried out.
    client, coils = device.client(), device.coils()
    answers = [client.write_coil(COIL, not coils & 1, slave=UNIT) for _ in range(2)]
    assert [answer.isError() and answer.exception_code for answer in answers].count(6) == 1, answers
    assert device.coils() == coils ^ 1 and device("writes? 0") != "0"
    client.write_coil(COIL, coils & 1, slave=UNIT)
    client.close()


def check_silent(device):
    client, coils, requests = device.client(), device.coils(), int(device("requests?"))
    assert client.read_coils(COIL, 12, slave=UNIT).isError()
    assert client.write_coil(COIL, not coils & 1, slave=UNIT).isError()
    assert device.coils() == coils and int(device("requests?")) == requests + 2
    client.close()


def check_wrong_unit(device):
    with socket.create_connection((HOST, device.port), timeout=2) as connection:
        connection.sendall(frame(0x1234, read_coils_pdu()))
        answer = receive(connection, 11)
        assert answer[:2] == b"\x12\x34" and answer[6] == UNIT + 1, answer


def refused(device):
    try:
        socket.create_connection((HOST, device.port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


def check_refuse_connections(device):
    # Turned on here, so that a connection opened before it can show that it stays.
    already_open = device.client()
    device("refuse-connections on")
    assert refused(device), "a connection was accepted"
    assert not already_open.read_coils(COIL, 12, slave=UNIT).isError()
    already_open.close()


def main():
    device = Device()
    # Each misbehaviour: the command that turns it on, the check, the command that ends it.
    cases = [("normal", None, check_normal, None),
             ("pipelined and split", None, check_pipelined_and_split, None),
             ("delay", "delay 300", check_delay, "delay 0"),
             ("refuse-writes", "refuse-writes on", check_refuse_writes, "refuse-writes off"),
             ("drop-writes", "drop-writes on", check_drop_writes, "drop-writes off"),
             ("busy-every", "busy-every 2", check_busy_every, "busy-every 0"),
             ("silent", "silent on", check_silent, "silent off"),
             ("wrong-unit", "wrong-unit on", check_wrong_unit, "wrong-unit off"),
             ("refuse-connections", None, check_refuse_connections, "refuse-connections off")]
    try:
        for name, on, check, off in cases:
            if on:
                device(on)
            check(device)
            if off:
                device(off)
            # Turned off, the device answers normally again, on a new connection.
            client = device.client()
            assert word(client.read_coils(COIL, 12, slave=UNIT).bits) == device.coils(), name
            client.close()
            print("ok", name)
        device.stop()
        # Refusing from the start: the port printed is the one it listens on once allowed.
        device = Device("--refuse-connections", "--delay", "50")
        assert refused(device), "a connection was accepted"
        device("refuse-connections off")
        client = device.client()
        assert word(client.read_coils(COIL, 12, slave=UNIT).bits) == 0x003
        print("ok refusing from the start")
    finally:
        device.stop()


if __name__ == "__main__":
    sys.exit(main())
