#!/usr/bin/env python3
"""The wire limit of programming one image: per block, the request frame and
the reply frame at 10 bit times per byte, plus, with revision 1, the tool's
3 ms pause before the next block. Frames are counted exactly, escapes
included. Revision 1's reply is a header-only packet carrying the controller's
target id; revision 2's acknowledgement adds the block number, and the image
check (its request and its header-only answer) follows the last block; the
tool sends each revision-2 request as soon as the reply before it is in.

    wire_limit.py IMAGE TARGET_ID_HEX BAUD [REVISION]  ->  prints: blocks limit_seconds
"""
import sys

ESC = 0x1B


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def packet(target_id, command, fields=b""):
    """The packet of `command` with `fields` after its header, sealed."""
    body = b"BOOT" + target_id + command.to_bytes(2, "little") + fields
    length = 4 + len(body)
    p = length.to_bytes(2, "little") + b"\0\0" + body
    crc = crc16_modbus(p)
    return p[:2] + crc.to_bytes(2, "little") + p[4:]


def frame_length(p):
    return 4 + len(p) + p.count(ESC)


def main():
    image = open(sys.argv[1], "rb").read()
    target_id = bytes.fromhex(sys.argv[2])
    baud = float(sys.argv[3])
    revision = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    blocks = (len(image) + 255) // 256
    total = 0.0
    for n in range(blocks):
        # A short last block is padded as erased flash.
        data = image[n * 256:(n + 1) * 256].ljust(256, b"\xff")
        block = n.to_bytes(2, "little")
        request = frame_length(packet(target_id, 0x0003, block + data))
        reply = frame_length(packet(target_id, 0x8003, block if revision >= 2 else b""))
        total += (request + reply) * 10 / baud + (0.003 if revision < 2 else 0)
    if revision >= 2:
        check = len(image).to_bytes(4, "little") + crc16_modbus(image).to_bytes(2, "little")
        request = frame_length(packet(target_id, 0x0004, check))
        reply = frame_length(packet(target_id, 0x8004))
        total += (request + reply) * 10 / baud
    print(blocks, f"{total:.4f}")


if __name__ == "__main__":
    main()
