#!/usr/bin/python3
"""A Modbus TCP digital I/O device for tests, written on sockets, that misbehaves on demand.

    raw_device.py --port P [--host H] [--control-port C] [--unit U] [--di A] [--coil B]
                  [--inputs WORD] [--coils WORD] [--delay MS] [--refuse-writes]
                  [--drop-writes] [--silent] [--refuse-connections] [--wrong-unit]
                  [--busy-every N]

Serves one device on H (127.0.0.1 unless given; an address, not a name): 12 discrete inputs
at A to A+11 and 12 coils at B to B+11, bit k of WORD giving the first state of input or
coil k. It answers function codes 1 (read coils), 2 (read discrete inputs), 5 (write single
coil) and 15 (write multiple coils), with the request's transaction and unit ids. Any other
function answers exception 1, an address outside the 12 exception 2, a bad quantity, value or
length exception 3, and a request for another unit exception 0x0B. A frame that is not
Modbus TCP closes its connection. Port 0 picks a free port. Once both ports listen it prints
"ready PORT CONTROLPORT".

Misbehaviours, set by the options above or at run time:
    delay MS            every answer leaves MS ms late; a connection's answers stay in order
    refuse-writes       coil writes answer exception 4 and change nothing
    drop-writes         a coil write closes its connection unanswered and changes nothing
    silent              requests are read and counted but never answered nor carried out
    refuse-connections  the listening socket is closed (connections refused) until this is
                        turned off, then it listens on the same port again; open
                        connections stay
    wrong-unit          answers carry unit id (requested + 1) mod 256
    busy-every N        every Nth request answers exception 6 (busy) and is not carried out;
                        1: every request, 0: none

The control port (on H too) takes one command per line and answers each with one line, sent
once the command has taken effect:
    delay MS | inputs WORD | busy-every N | FLAG on|off  -> ok   (FLAG: a misbehaviour above)
    coils?                                  -> the coils, as 0x%03X
    writes? [COIL]                          -> how many coil writes were carried out (that
                                               covered coil COIL, 0 to 11)
    requests? [FC]                          -> how many requests came in (with function FC)
Anything else answers "error ...".
"""
import argparse
import asyncio
import struct

CHANNELS = 12
READ_COILS, READ_INPUTS, WRITE_COIL, WRITE_COILS = 0x01, 0x02, 0x05, 0x0F
FLAGS = ("refuse-writes", "drop-writes", "silent", "refuse-connections", "wrong-unit")
HEADER = struct.Struct(">HHHB")  # transaction, protocol, length, unit


class Fault(Exception):
    """A Modbus exception answer."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Dropped(Exception):
    """A coil write under drop-writes: its connection goes without an answer."""


class Device:
    def __init__(self, args):
        self.args = args
        self.inputs = int(args.inputs, 0) & 0xFFF
        self.coils = int(args.coils, 0) & 0xFFF
        self.delay = args.delay
        self.busy_every = args.busy_every
        self.count = 0  # requests, for busy-every
        self.flags = {flag: getattr(args, flag.replace("-", "_")) for flag in FLAGS}
        self.writes = 0
        self.covered = [0] * CHANNELS  # writes carried out over each coil
        self.requests = {}  # function code: count
        self.port = args.port
        self.server = None

    def answer(self, unit, pdu):
        """The answer PDU to a request PDU, or None for no answer."""
        function = pdu[0]
        self.requests[function] = self.requests.get(function, 0) + 1
        if self.flags["silent"]:
            return None
        if unit != self.args.unit:
            return bytes([function | 0x80, 0x0B])
        self.count += 1
        if self.busy_every and self.count % self.busy_every == 0:
            return bytes([function | 0x80, 0x06])
        try:
            return bytes([function]) + self.execute(function, pdu[1:])
        except Fault as fault:
            return bytes([function | 0x80, fault.code])

    def execute(self, function, data):
        if function in (READ_COILS, READ_INPUTS):
            address, count = unpack(">HH", data)
            if not 1 <= count <= 2000:
                raise Fault(3)
            base, word = (self.args.coil, self.coils) if function == READ_COILS \
                else (self.args.di, self.inputs)
            bits = word >> offset(base, address, count) & ((1 << count) - 1)
            size = (count + 7) // 8
            return bytes([size]) + bits.to_bytes(size, "little")
        if function == WRITE_COIL:
            address, value = unpack(">HH", data)
            if value not in (0x0000, 0xFF00):
                raise Fault(3)
            self.write(offset(self.args.coil, address, 1), 1, int(value == 0xFF00))
            return data
        if function == WRITE_COILS:
            address, count, size = unpack(">HHB", data[:5])
            if not 1 <= count <= 1968 or size != (count + 7) // 8 or len(data) != 5 + size:
                raise Fault(3)
            self.write(offset(self.args.coil, address, count), count,
                       int.from_bytes(data[5:], "little"))
            return data[:4]
        raise Fault(1)

    def write(self, first, count, bits):
        if self.flags["drop-writes"]:
            raise Dropped()
        if self.flags["refuse-writes"]:
            raise Fault(4)
        mask = ((1 << count) - 1) << first
        self.coils = self.coils & ~mask | bits << first & mask
        self.writes += 1
        for coil in range(first, first + count):
            self.covered[coil] += 1

    async def serve(self, reader, writer):
        # Answers leave through a queue of their own, so that a delay holds back neither this
        # connection's reading nor any other connection.
        loop = asyncio.get_running_loop()
        answers = asyncio.Queue()
        sender = asyncio.create_task(send(answers, writer))
        buffer = b""
        try:
            while data := await reader.read(4096):
                buffer += data
                while len(buffer) >= HEADER.size:
                    transaction, protocol, length, unit = HEADER.unpack_from(buffer)
                    if protocol != 0 or not 2 <= length <= 254:
                        return
                    if len(buffer) < 6 + length:
                        break
                    pdu, buffer = buffer[HEADER.size:6 + length], buffer[6 + length:]
                    reply = self.answer(unit, pdu)
                    if reply is None:
                        continue
                    if self.flags["wrong-unit"]:
                        unit = (unit + 1) % 256
                    frame = HEADER.pack(transaction, 0, len(reply) + 1, unit) + reply
                    answers.put_nowait((loop.time() + self.delay / 1000, frame))
        except (Dropped, ConnectionError):
            pass
        finally:
            sender.cancel()
            writer.transport.abort()

    async def control(self, reader, writer):
        while line := await reader.readline():
            try:
                reply = await self.command(*line.decode().split())
            except (ValueError, TypeError, IndexError) as error:
                reply = f"error {line.decode().strip()}: {error}"
            writer.write(reply.encode() + b"\n")
            await writer.drain()
        writer.close()

    async def command(self, name, *values):
        if name == "coils?":
            return f"0x{self.coils:03X}"
        if name == "writes?":
            return str(self.covered[int(values[0])] if values else self.writes)
        if name == "requests?":
            return str(self.requests.get(int(values[0], 0), 0) if values
                       else sum(self.requests.values()))
        if name == "delay":
            self.delay = int(values[0])
        elif name == "busy-every":
            self.busy_every = int(values[0])
        elif name == "inputs":
            self.inputs = int(values[0], 0) & 0xFFF
        elif name in FLAGS and values[0] in ("on", "off"):
            self.flags[name] = values[0] == "on"
            await self.listen()
        else:
            raise ValueError("unknown command")
        return "ok"

    async def listen(self):
        """Opens or closes the listening socket as refuse-connections says."""
        if self.flags["refuse-connections"] and self.server:
            self.server.close()  # closes the listening socket now; connections stay
            self.server = None
        elif not self.flags["refuse-connections"] and not self.server:
            self.server = await asyncio.start_server(self.serve, self.args.host, self.port,
                                                     reuse_address=True)
            self.port = self.server.sockets[0].getsockname()[1]


def unpack(layout, data):
    if len(data) != struct.calcsize(layout):
        raise Fault(3)
    return struct.unpack(layout, data)


def offset(base, address, count):
    """The channel of the first address, or exception 2 when any address is not a channel."""
    if address < base or address + count > base + CHANNELS:
        raise Fault(2)
    return address - base


async def send(answers, writer):
    loop = asyncio.get_running_loop()
    try:
        while True:
            due, frame = await answers.get()
            await asyncio.sleep(due - loop.time())
            writer.write(frame)
            await writer.drain()
    except ConnectionError:
        pass  # the reader sees it too, and ends the connection


async def main(args):
    device = Device(args)
    # Listens once even when refusing, so that the port is known and stays the same.
    refuse, device.flags["refuse-connections"] = device.flags["refuse-connections"], False
    await device.listen()
    device.flags["refuse-connections"] = refuse
    await device.listen()
    control = await asyncio.start_server(device.control, args.host, args.control_port)
    print(f"ready {device.port} {control.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--di", type=int, default=0)
    parser.add_argument("--coil", type=int, default=0)
    parser.add_argument("--inputs", default="0")
    parser.add_argument("--coils", default="0")
    parser.add_argument("--delay", type=int, default=0, help="milliseconds")
    parser.add_argument("--busy-every", type=int, default=0)
    for flag in FLAGS:
        parser.add_argument("--" + flag, action="store_true")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
