"""pymodbus's own TCP server, what a user might script instead of quennet serve: unit 1 with
12 discrete inputs (0x5A5) in a plain data block. Listens on 127.0.0.1 on a free port, named
on stderr as "listening on 127.0.0.1:PORT", until SIGTERM. Run with /usr/bin/python3."""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


async def main():
    inputs = ModbusSequentialDataBlock(0, [bool(0x5A5 >> k & 1) for k in range(12)])
    unit = ModbusSlaveContext(di=inputs, zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=unit, single=True), address=("127.0.0.1", 0))
    serving = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"listening on 127.0.0.1:{port}", file=sys.stderr, flush=True)
    await serving


asyncio.run(main())
