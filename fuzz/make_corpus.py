#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

A few hand-picked inputs per target: the normal exchanges and the edges the
fuzzer should start from. Run it again after changing it; the files are
committed. Every field is built little-endian explicitly. The files named by
a hash beside them are inputs from longer runs that added coverage (make
fuzz-merge); this script leaves them alone."""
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


def object_info(filename, size, fmt=0x3801):
    """An ObjectInfo dataset as a client sends it with SendObjectInfo."""
    name = b""
    if filename:
        name = bytes([len(filename) + 1]) + b"".join(u16(ord(c)) for c in filename) + u16(0)
    body = u32(0) + u16(fmt) + u16(0) + u32(size)
    body += u16(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0)  # thumb, image
    body += u32(0) + u16(0) + u32(0) + u32(0)  # parent, association, sequence
    return body + (name or b"\x00") + b"\x00" * 3  # name, dates, keywords


# ---- Camera scripts (fuzz/camera_script.cpp) ----------------------------------

def resp(code=0x2001, params=0):
    return bytes([0 + 8 * params]) + u16(code)


def data(n, code=0x1001):
    return bytes([1]) + u16(code) + u16(n)


def lying(declared, n):
    return bytes([2]) + u32(declared) + u16(n)


def raw(b):
    return bytes([3]) + u16(len(b)) + b


def zlp():
    return bytes([4])


IO, STALL, VANISHED, TIMEOUT = 0, 1, 2, 3


def in_fault(kind):
    return bytes([5, kind])


def out_fault(index, kind):
    return bytes([6, index, kind])


def any_type(ctype, code):
    return bytes([7]) + u16(ctype) + u16(code)


UNSETTLED_TRAILER_BIT = 0x8000


def with_script(client, script=b"", unsettled=False):
    """Command-connection input: client bytes, camera script, and a trailer of
    the script's length and (top bit) whether the session before left the
    camera's pipe unsettled."""
    return client + script + u16(len(script) | (UNSETTLED_TRAILER_BIT if unsettled else 0))


def camera_input(script, unsettled=False):
    """Camera-reply input: the pipe's state from the session before, then the
    camera script."""
    return bytes([1 if unsettled else 0]) + script


def command_seeds():
    t = "fuzz_command_connection"
    hello = init_command_request()
    open_session = operation(0x1002, 1, [0x10])
    close_session = operation(0x1003, 9)
    w = lambda name, client, script=b"", unsettled=False: write(
        t, name, with_script(client, script, unsettled))
    w("refused_guid", init_command_request(guid=b"X" * 16) + open_session)
    w("refused_name", init_command_request(name="Vornaktetherex") + open_session)
    w("other_type_first", packet(3, u32(0x1234)) + open_session)
    w("admitted_then_gone", hello)
    w("open_close", hello + open_session + close_session)
    w("device_info_and_object",
      hello + open_session + operation(0x1001, 2) + operation(0x1009, 3, [4]) + close_session,
      resp() + resp() + data(300) + resp() + data(20011, 0x1009) + resp() + resp())
    info = object_info("NEW.JPG", 300)
    w("upload",
      hello + open_session
      + operation(0x100C, 2, [0x00010001, 0], data_phase=2) + data_out(2, info)
      + operation(0x100D, 3, data_phase=2) + data_out(3, bytes(range(256)) + bytes(44), 100)
      + close_session,
      resp() + resp() + resp(0x2001, 3) + resp())
    w("stray_packets",
      hello + packet(13, b"") + packet(11, u32(5)) + u32(5) + u32(13)
      + packet(10, u32(1) + b"x" * 20) + operation(0x1001, 2) + u32(0) + u32(0))
    w("short_and_long_requests",
      hello + u32(12) + u32(6) + u32(1) + u16(0x1001)
      + operation(0x1002, 1, [1, 2, 3, 4, 5]) + operation(0x1005, 2, [0x00010001]) + b"\x01\x02")
    w("data_out_overrun",
      hello + open_session + operation(0x100D, 2, data_phase=2)
      + packet(9, u32(2) + u32(10) + u32(0)) + packet(12, u32(2) + b"y" * 20))
    w("huge_announced_upload",
      hello + open_session + operation(0x100D, 2, data_phase=2)
      + packet(9, u32(2) + u32(0x7FFFFFFF) + u32(0)) + packet(12, u32(2) + b"z" * 8))
    w("zero_byte_upload",
      hello + open_session + operation(0x100D, 2, data_phase=2)
      + packet(9, u32(2) + u32(0) + u32(0)) + operation(0x1001, 3))
    w("huge_parameter_count", hello + u32(0x7FFFFFF0) + u32(6) + u32(1) + u16(0x1001) + u32(1))
    w("camera_fails_mid_data",
      hello + open_session + operation(0x1009, 2, [2]) + close_session,
      resp() + resp() + lying(100000, 40000) + in_fault(IO))
    # The session before failed: the reset drops what the camera still had
    # queued (a data block among it) before the session's own replies.
    w("unsettled_pipe_dropped",
      hello + open_session + operation(0x1001, 2) + close_session,
      data(300) + resp() + resp() + data(40000) + resp(), unsettled=True)


def camera_seeds():
    t = "fuzz_camera_replies"
    w = lambda name, script, unsettled=False: write(t, name, camera_input(script, unsettled))
    ok_session = (resp() + resp() + data(300) + resp() + data(20011, 0x1009) + resp()
                  + resp(0x2001, 3) + resp() + data(16372, 0x1009) + resp()
                  + data(8, 0x1004) + resp() + resp())
    w("all_ok", ok_session)
    w("zero_length_packets_first", zlp() + resp() + zlp() + zlp() + resp() + zlp() + data(300)
      + zlp() + resp())
    w("header_alone_then_payload",
      resp() + resp() + raw(u32(112) + u16(2) + u16(0x1001) + u32(1)) + raw(bytes(60))
      + raw(bytes(40)) + resp())
    w("lying_lengths", resp() + resp() + lying(100000, 300) + resp() + lying(5, 0)
      + lying(0xFFFFFFFF, 10))
    w("other_container_types", resp() + any_type(4, 0x4001) + resp() + resp()
      + data(10) + any_type(2, 0x1001))
    w("vendor_and_edge_codes", resp() + resp(0xA001) + resp(0x3000) + resp(0x3001)
      + resp(0x1FFF) + resp(0x2000))
    for index in range(0, 11, 2):
        w("out_fails_%d" % index, out_fault(index, index % 4) + ok_session)
    w("in_fails_in_data", resp() + resp() + data(300) + resp() + lying(20023, 8000)
      + in_fault(STALL))
    w("camera_vanishes", resp() + resp() + in_fault(VANISHED))
    w("never_answers", resp() + resp() + in_fault(TIMEOUT))
    # The session before failed: the reset reads on past its own reply until
    # the pipe is silent, dropping a lying data block on the way.
    w("unsettled_pipe_dropped", lying(100000, 300) + resp() + resp() + ok_session,
      unsettled=True)


if __name__ == "__main__":
    event_seeds()
    discovery_seeds()
    command_seeds()
    camera_seeds()
