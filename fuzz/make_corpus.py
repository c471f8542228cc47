#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

A few hand-picked inputs per target: the normal exchanges and the edges the
fuzzer should start from. Run it again after changing it; the files are
committed. Every field is built little-endian explicitly."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- PTP/IP client packets ---------------------------------------------------

NAME = "Vornaktetherix"
GUID = NAME.encode() + b"  "


def packet(ptype, body):
    return u32(8 + len(body)) + u32(ptype) + body


def init_command_request(guid=GUID, name=NAME, version=0x00010000):
    units = b"".join(u16(ord(c)) for c in name)
    return packet(1, guid + units + u16(0) + u32(version))


def event_request(number=0x1234, extra=b""):
    return packet(3, u32(number) + extra)


def operation(code, transaction, params=(), data_phase=1):
    body = u32(data_phase) + u16(code) + u32(transaction)
    body += b"".join(u32(p) for p in params)
    return packet(6, body)


def data_out(transaction, payload, piece=None):
    """Start Data, then Data packets of `piece` bytes and an End Data."""
    out = packet(9, u32(transaction) + u32(len(payload)) + u32(0))
    piece = piece or max(len(payload), 1)
    chunks = [payload[i:i + piece] for i in range(0, len(payload), piece)] or [b""]
    for chunk in chunks[:-1]:
        out += packet(10, u32(transaction) + chunk)
    return out + packet(12, u32(transaction) + chunks[-1])


def event_seeds():
    t = "fuzz_event_handshake"
    write(t, "accepted", event_request())
    write(t, "longer_request", event_request(extra=bytes(range(28))))
    write(t, "other_number", event_request(number=0x4321))
    write(t, "other_type", packet(1, u32(0x1234)))
    write(t, "length_below_header", u32(4) + u32(3) + u32(0x1234))
    write(t, "most_negative_length", u32(0x80000000) + u32(3) + u32(0x1234))


def discovery_seeds():
    t = "fuzz_discovery"
    search = b"VORNAKTETHERIX/1.0\r\nSTATUS:SEARCH\r\n\r\n"
    write(t, "search", b"\x00" + search)
    write(t, "search_with_zero_ahead", b"\x00" + b"\x00" + search)
    write(t, "hello_is_no_search",
          b"\x00VORNAKTETHERIX/1.0\r\nHOST:198.51.100.1\r\nSTATUS:HELLO\r\n\r\n")
    write(t, "hello_text", b"\x01" + u16(512) + b"198.51.100.1")
    write(t, "hello_longest_address_tight_buffer", b"\x01" + u16(141) + b"255.255.255.255")


if __name__ == "__main__":
    event_seeds()
    discovery_seeds()
