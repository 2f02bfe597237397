#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/: small
inputs that get each target through a whole transfer or container."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def section(name, payload, length=None):
    header = bytearray(78)
    header[16] = len(name)
    header[17:17 + len(name)] = name.encode()
    header[74:78] = struct.pack("<I", len(payload) if length is None else length)
    return bytes(header) + bytes(payload)


def checksum(data):
    return struct.pack("<H", sum(data) & 0xFFFF)


def header(machine, command, length=0):
    return bytes([machine, command]) + struct.pack("<H", length & 0xFFFF)


def transfer(image, application):
    """The packets a sender sends for an object of one block, and the reply
    length after each."""
    request_id, transfer_id = 0x08, 0x88
    size = struct.pack("<I", len(image))[:3] + b"\x00"
    name = b"\x03ABC" if application else b"\x00"
    request = size + bytes([0x24 if application else 0x23]) + name
    packets = [(header(0x00, 0x68), 4)]
    packets += [(header(request_id, 0x68), 4)] * (2 if application else 1)
    packets.append((header(request_id, 0xC9, len(request)) + request + checksum(request), 8))
    packets.append((header(request_id if application else transfer_id, 0x56), 0))
    packets.append((header(transfer_id, 0x15, len(image)) + bytes(image) + checksum(image), 4))
    packets.append((header(transfer_id, 0x92), 4))
    return packets


def escaped(data):
    return b"".join(b"\xff\xff" if b == 0xFF else bytes([b]) for b in data)


def statuses(packets):
    """Status register values that answer every bit of the packets and
    carry replies of zero bytes."""
    out = bytearray()
    for packet, reply in packets:
        for byte in packet:
            for i in range(8):
                out += b"\x20\x30" if (byte >> i) & 1 else b"\x10\x30"
        out += b"\x20\x20\x30" * 8 * reply
    return out


image = bytes(range(10))
app = bytes(range(40, 60))
# Payload: plain, with a "License" section, a short header, a huge License.
write("payload", "plain", section("APP", app))
write("payload", "license", section("License", b"terms") + section("APP", app))
write("payload", "short", section("APP", b"")[:50])
write("payload", "unsteppable", section("License", b"", 0x7FFFFFF0) + b"x")

# Emulator: options byte 0x18 is no fault, grace 200 ms, time-out 60 s.
def sender_bytes(packets):
    return b"".join(p for p, _ in packets)

write("emulator", "kadrix", b"\x18\x00\x00" + escaped(sender_bytes(transfer(image, False))))
write("emulator", "peloran", b"\x18\x00\x00" + escaped(sender_bytes(transfer(app, True))))
empty = transfer(b"", False)
# The empty block's checksum, then a pause past the grace period.
stream = escaped(sender_bytes(empty[:-1])) + b"\xff\x05" + escaped(empty[-1][0])
write("emulator", "empty-block", b"\x18\x00\x00" + stream)
for kind, name in enumerate(["stall", "slow-bits", "vanish", "stuck-line", "reply-length", "noise"]):
    flags = (kind << 2) | 0x20 | 0x02  # at a packet, time-out 1 s
    write("emulator", "fault-" + name, bytes([flags, 3, 5]) + escaped(sender_bytes(transfer(image, False))))

# Driver: the status values of a device that answers every bit.
write("driver", "kadrix", bytes([0, len(image)]) + image + statuses(transfer(image, False)))
write("driver", "peloran", bytes([1, len(app)]) + app + statuses(transfer(app, True)))
write("driver", "empty", bytes([0, 0]) + statuses(transfer(b"", False)))
