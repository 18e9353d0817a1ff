#!/usr/bin/env python3
"""The wire limit of programming one image: per block, the request frame and
the reply frame at 10 bit times per byte, plus the tool's 3 ms pause before the
next block. Frames are counted exactly, escapes included; the reply is a
header-only packet carrying the controller's target id.

    wire_limit.py IMAGE TARGET_ID_HEX BAUD   ->  prints: blocks limit_seconds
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


def packet(target_id, command, block=None, data=None):
    body = b"BOOT" + target_id + command.to_bytes(2, "little")
    if block is not None:
        body += block.to_bytes(2, "little") + data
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
    reply = frame_length(packet(target_id, 0x8003))
    blocks = (len(image) + 255) // 256
    total = 0.0
    for n in range(blocks):
        # A short last block is padded as erased flash.
        data = image[n * 256:(n + 1) * 256].ljust(256, b"\xff")
        request = frame_length(packet(target_id, 0x0003, n, data))
        total += (request + reply) * 10 / baud + 0.003
    print(blocks, f"{total:.4f}")


if __name__ == "__main__":
    main()
