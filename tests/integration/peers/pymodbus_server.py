#!/usr/bin/python3
"""A pymodbus server with known register contents, for the Modbus tests.

    pymodbus_server.py tcp PORT
    pymodbus_server.py rtu DEVICE BAUD PARITY STOPBITS

Prints READY on standard output once it serves. Address 0 is the first
item of every table (zero mode). Any unit identifier is answered.
"""
import asyncio
import logging
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 200


def words(data):
    """Big-endian bytes to 16-bit registers."""
    return list(struct.unpack(">%dH" % (len(data) // 2), data))


def registers():
    r = [0] * SIZE
    layout = {
        0: b"\xff\xff",                              # uint16 65535, int16 -1
        2: b"\xff\xff\xff\xfe",                      # int32 -2
        4: b"\xff\xfe\xff\xff",                      # int32-swapped -2
        6: b"\xff\xff\xff\xff",                      # uint32 4294967295
        8: b"\xff" * 8,                              # uint64 max, int64 -1
        12: b"\x3f\x8c\xcc\xcd",                     # float32 1.1
        14: b"\xcc\xcd\x3f\x8c",                     # float-swapped 1.1
        16: b"\x8c\x3f\xcd\xcc",                     # float-badc 1.1
        18: b"\xcd\xcc\x8c\x3f",                     # float-dcba 1.1
        20: b"\x3f\xf8" + b"\x00" * 6,               # double 1.5
        24: b"\x00" * 6 + b"\x3f\xf8",               # double-swapped 1.5
        28: b"ABC\x00\x00\x00",                      # string ABC
        32: b"BA\x00C",                              # string-swapped ABC
        34: b"\x80\x00",                             # bit 15 set
        36: b"\x7f\xc0\x00\x00",                     # float32 NaN
        40: b"\x00\x0c\x00\x00\xff\xff",             # block 12, 0, 65535
        44: b"\x7f\xff\xff\xff\xff\xff\xff\xff",     # int64 max
        48: b"Hi there  ",                           # trailing blanks stay
    }
    for at, data in layout.items():
        r[at:at + len(data) // 2] = words(data)
    return r


def context():
    coils = [True, False, True, False, False, False, False, False, False, True] + [False] * (SIZE - 10)
    inputs = [False, True, True, False] + [False] * (SIZE - 4)
    slave = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, coils),
        di=ModbusSequentialDataBlock(0, inputs),
        hr=ModbusSequentialDataBlock(0, registers()),
        ir=ModbusSequentialDataBlock(0, registers()),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=slave, single=True)


async def main(argv):
    logging.disable(logging.CRITICAL)
    if argv[1] == "tcp":
        server = await StartAsyncTcpServer(context=context(), address=("127.0.0.1", int(argv[2])),
                                           allow_reuse_address=True, defer_start=True)
        task = asyncio.create_task(server.serve_forever())
        while server.server is None:
            if task.done():
                task.result()  # raises why the server could not start
            await asyncio.sleep(0.01)
        print("READY", flush=True)
        await task
    else:
        device, baud, parity, stopbits = argv[2], int(argv[3]), argv[4], int(argv[5])
        server = await StartAsyncSerialServer(context=context(), framer=ModbusRtuFramer, port=device, baudrate=baud,
                                              parity=parity, stopbits=stopbits, bytesize=8, timeout=0.005,
                                              defer_start=True)
        await server.start()
        print("READY", flush=True)
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv))
