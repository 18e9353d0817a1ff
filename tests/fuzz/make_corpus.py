#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are small well-formed inputs (packages, frames, Intel HEX text)
from which the fuzzers mutate; run again after a change of the formats.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def packet(command, target=bytes(16), block=None, data=None):
    body = b"BOOT" + target + struct.pack("<H", command)
    if block is not None:
        body += struct.pack("<H", block)
    body += data or b""
    length = 4 + len(body)
    raw = struct.pack("<HH", length, 0) + body
    return struct.pack("<HH", length, crc16(raw)) + body


def frame(pkt):
    return b"\xff\x1b\x1d" + pkt.replace(b"\x1b", b"\x1b\x1c") + b"\xff"


def reply_input(command, fields=b"", read_size=0, length=None, target=bytes(16)):
    """An input of boot_reply: length, read size, then the packet from byte 8."""
    length = 26 + len(fields) if length is None else length
    return struct.pack("<HB", length - 26, read_size) + target + struct.pack("<H", command) + fields


def package(description, entries):
    out = b"<BOOT_PACKAGE>\x00\x00" + description.ljust(32, b"\0") + struct.pack("<H", len(entries))
    for target, text, image in entries:
        out += b"PKG\0" + target + text.ljust(32, b"\0") + b"\0" * 4 + struct.pack("<I", len(image))
        out += image
    return out


def hex_record(kind, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + data
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper() + "\n"


def write(target, name, content):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(content.encode() if isinstance(content, str) else content)


def main():
    ids = [bytes(16), b"A" * 16, bytes(range(0x10, 0x20)), b"\x1b" * 16]
    write("package_loader", "empty.pkg", package(b"empty", []))
    write("package_loader", "two.pkg", package(b"\xf0\xd2\xcf\xdb\xc9\xd7\xcb\xc1",
                                              [(ids[0], b"main", bytes(range(256)) * 2),
                                               (ids[1], b"io", b"")]))
    write("package_loader", "sixteen.pkg", package(b"x" * 32, [(ids[i % 4], b"e%d" % i, bytes([i]) * 3)
                                                               for i in range(16)]))
    write("package_loader", "short.pkg", package(b"cut", [(ids[2], b"", b"\x55" * 40)])[:-7])

    probe = packet(0x0000)
    write("frame_decoder", "probe_reply", frame(packet(0x8000)))
    write("frame_decoder", "ack", frame(packet(0x8003, ids[3], 0x1B)))
    write("frame_decoder", "block_echo", frame(packet(0x0003, ids[2], 27, bytes(range(256)))))
    write("frame_decoder", "two_frames", frame(probe) + b"\x1b\x1c\xff" + frame(packet(0x8000, ids[1])))
    write("frame_decoder", "restarted", frame(probe)[:12] + frame(packet(0x8000)))

    # Every reply shape of both revisions.
    write("frame_decoder", "probe_reply_rev2", frame(packet(0x8000, ids[0], data=b"BLK2")))
    write("frame_decoder", "refusal", frame(packet(0xC003, ids[1], 5, b"\x03\x00")))
    write("frame_decoder", "check_verdicts", frame(packet(0x8004)) + frame(packet(0xC004, ids[2], 0, b"\x04\x00")))

    write("boot_reply", "probe_reply", reply_input(0x8000))
    write("boot_reply", "probe_reply_padded", reply_input(0x8000, b"BL\x00\x00", read_size=1))
    write("boot_reply", "probe_reply_rev2", reply_input(0x8000, b"BLK2", read_size=7))
    write("boot_reply", "ack", reply_input(0x8003, target=ids[1]))
    write("boot_reply", "ack_rev2", reply_input(0x8003, b"\x1b\x00", read_size=3, target=ids[3]))
    write("boot_reply", "refusal", reply_input(0xC003, b"\x05\x00\x03\x00", read_size=30))
    write("boot_reply", "refusal_cut", reply_input(0xC003, b"\x05\x00"))
    write("boot_reply", "check_passed", reply_input(0x8004))
    write("boot_reply", "check_failed", reply_input(0xC004, b"\x00\x00\x04\x00", read_size=2))
    write("boot_reply", "probe_reply_capabilities", reply_input(0x8000, b"BLK2\x01\x00", read_size=5))
    write("boot_reply", "check32_passed", reply_input(0x8005))
    write("boot_reply", "check32_failed", reply_input(0xC005, b"\x00\x00\x04\x00", read_size=4))
    write("boot_reply", "long", reply_input(0x8003, bytes(range(256)), read_size=63, length=285))
    write("boot_reply", "request", reply_input(0x0003, b"\x01\x00" + b"\xff" * 256))

    write("request_handler", "probe", frame(probe))
    write("request_handler", "blocks", frame(probe) + frame(packet(0x0003, bytes(16), 0, bytes(256))) +
          frame(packet(0x0003, bytes(16), 1, b"\x1b" * 256)))
    check = packet(0x0004, bytes(16), data=struct.pack("<IH", 256, crc16(bytes(256))))
    write("request_handler", "out_of_order", frame(probe) + frame(packet(0x0003, bytes(16), 2, bytes(256))) +
          frame(packet(0x0003, bytes(16), 0, bytes(256))) + frame(check))
    check32 = packet(0x0005, bytes(16), data=struct.pack("<II", 256, zlib.crc32(bytes(256))))
    write("request_handler", "check32", frame(probe) + frame(check32) + frame(packet(0x0003, bytes(16), 0, bytes(256))) +
          frame(check32))
    write("request_handler", "other", frame(packet(0x0000, ids[1])) + frame(packet(0x0000, ids[2])))

    write("intel_hex", "linear.hex", hex_record(4, 0, b"\x00\x01") + hex_record(0, 0x10, bytes(range(16))) +
          hex_record(5, 0, b"\0\0\0\0") + hex_record(1, 0, b""))
    write("intel_hex", "segment.hex", hex_record(0, 0, b"\x0c\x94") + hex_record(2, 0, b"\x10\x00") +
          hex_record(0, 0xFFF0, b"\xaa" * 16) + hex_record(3, 0, b"\0\0\0\0") + hex_record(1, 0, b""))
    write("intel_hex", "crlf.hex", (hex_record(0, 0x100, b"\x01\x02\x03") + hex_record(1, 0, b"")).replace("\n", "\r\n"))


if __name__ == "__main__":
    main()
