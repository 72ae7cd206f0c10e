#!/usr/bin/python3
"""A Modbus TCP digital I/O device for tests: 12 discrete inputs and 12 coils, served by pymodbus.

    modbus_device.py serve --port P [--host H] [--unit U] [--di A] [--coil B]
                           [--inputs WORD] [--coils WORD]
        Serves on H (127.0.0.1 unless given) and prints "ready PORT" once it listens (port 0
        picks a free port). The discrete inputs are at A to A+11, the coils at B to B+11, bit k
        of WORD giving the first state of input or coil k; any other bit address answers
        exception 2. Two holding registers are the test's handle: register 0 holds the inputs
        (bit k of a word written there is discrete input k), register 1 counts the requests
        that wrote coils.

    modbus_device.py set-inputs WORD --port P [--host H] [--unit U]
    modbus_device.py coils --port P [--host H] [--unit U] [--coil B]
    modbus_device.py writes --port P [--host H] [--unit U]
        Sets the inputs of a running device, prints its coils as 0x%03X, or prints how many
        requests wrote its coils; over Modbus.
"""
import argparse
import asyncio
import logging
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSequentialDataBlock
from pymodbus.server.async_io import ModbusTcpServer

CHANNELS = 12


def bits(word):
    return [bool(word >> k & 1) for k in range(CHANNELS)]


class Coils(ModbusSequentialDataBlock):
    """The coils, counting the requests that write them."""

    writes = 0

    def setValues(self, address, values):  # pylint: disable=invalid-name
        super().setValues(address, values)
        self.writes += 1


class Control(ModbusSequentialDataBlock):
    """Holding register 0 sets the discrete inputs; register 1 counts the coil writes."""

    def __init__(self, inputs, coils):
        super().__init__(0, [0, 0])
        self.inputs = inputs
        self.coils = coils

    def getValues(self, address, count=1):  # pylint: disable=invalid-name
        self.values[1] = self.coils.writes & 0xFFFF
        return super().getValues(address, count)

    def setValues(self, address, values):  # pylint: disable=invalid-name
        super().setValues(address, values)
        self.inputs.setValues(self.inputs.address, bits(self.values[0]))


async def serve(args):
    inputs = ModbusSequentialDataBlock(args.di, bits(int(args.inputs, 0)))
    coils = Coils(args.coil, bits(int(args.coils, 0)))
    # zero_mode: protocol address N is address N of the block, as on the wire.
    unit = ModbusSlaveContext(di=inputs, co=coils, hr=Control(inputs, coils),
                              ir=ModbusSequentialDataBlock(0, [0]), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves={args.unit: unit}, single=False),
                             address=(args.host, args.port), allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"ready {port}", flush=True)
    await task


def client(args):
    device = ModbusTcpClient(args.host, port=args.port, timeout=2)
    if not device.connect():
        sys.exit(f"modbus_device: cannot connect to {args.host}:{args.port}")
    try:
        if args.command == "set-inputs":
            answer = device.write_register(0, int(args.word, 0), slave=args.unit)
            if answer.isError():
                sys.exit(f"modbus_device: {answer}")
        elif args.command == "writes":
            answer = device.read_holding_registers(1, 1, slave=args.unit)
            if answer.isError():
                sys.exit(f"modbus_device: {answer}")
            print(answer.registers[0])
        else:
            answer = device.read_coils(args.coil, CHANNELS, slave=args.unit)
            if answer.isError():
                sys.exit(f"modbus_device: {answer}")
            print(f"0x{sum(bit << k for k, bit in enumerate(answer.bits[:CHANNELS])):03X}")
    finally:
        device.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["serve", "set-inputs", "coils", "writes"])
    parser.add_argument("word", nargs="?", default="0")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--di", type=int, default=0)
    parser.add_argument("--coil", type=int, default=0)
    parser.add_argument("--inputs", default="0")
    parser.add_argument("--coils", default="0")
    args = parser.parse_args()
    # pymodbus logs every client that goes away as an error; here that is normal.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    if args.command == "serve":
        try:
            asyncio.run(serve(args))
        except KeyboardInterrupt:
            pass
    else:
        client(args)


if __name__ == "__main__":
    main()
