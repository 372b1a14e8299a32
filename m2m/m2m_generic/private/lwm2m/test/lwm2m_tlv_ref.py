#!/usr/bin/python3
"""An encoder of the LwM2M 1.0 TLV layout of its own, written from the
layout alone, that the agent's encoder is checked against. Prints one line
per case: its name and the bytes in hex."""
import struct


def header(kind, ident, length):
    first = kind
    out = b""
    if ident > 255:
        first |= 0x20
        out += struct.pack(">H", ident)
    else:
        out += struct.pack(">B", ident)
    if length < 8:
        first |= length
    elif length < 0x100:
        first |= 0x08
        out += struct.pack(">B", length)
    elif length < 0x10000:
        first |= 0x10
        out += struct.pack(">H", length)
    else:
        first |= 0x18
        out += struct.pack(">I", length)[1:]
    return bytes([first]) + out


def tlv(kind, ident, value):
    return header(kind, ident, len(value)) + value


def integer(v):
    for width, fmt in ((1, ">b"), (2, ">h"), (4, ">i"), (8, ">q")):
        lo, hi = -(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1
        if lo <= v <= hi:
            return struct.pack(fmt, v)


def real(v):
    single = struct.pack(">f", v)
    if struct.unpack(">f", single)[0] == v:
        return single
    return struct.pack(">d", v)


RES, MULTI, INST, OBJ = 0xC0, 0x80, 0x40, 0x00
cases = [
    ("int127", tlv(RES, 1, integer(127))),
    ("int128", tlv(RES, 1, integer(128))),
    ("intmin32", tlv(RES, 1, integer(-2147483648))),
    ("int2p31", tlv(RES, 1, integer(2147483648))),
    ("intneg1", tlv(RES, 1, integer(-1))),
    ("float05", tlv(RES, 2, real(0.5))),
    ("float01", tlv(RES, 2, real(0.1))),
    ("booltrue", tlv(RES, 3, integer(1))),
    ("string300", tlv(RES, 300, b"x" * 300)),
    ("opaque2000", tlv(RES, 4, bytes(range(250)) * 8)),
    ("header70000", header(RES, 4, 70000)),
    ("link", tlv(RES, 5, struct.pack(">HH", 3, 7))),
    ("time", tlv(RES, 6, integer(1367491215))),
    ("multi", tlv(MULTI, 7, tlv(INST, 0, integer(1)) + tlv(INST, 1, integer(5)))),
    ("object", tlv(OBJ, 0, tlv(RES, 1, integer(127))) + tlv(OBJ, 1, tlv(RES, 1, integer(128)))),
]
for name, data in cases:
    print(name, data.hex())
