#!/usr/bin/env python3
"""Writes a run log of PRODUCTS products as the tool writes them (docs/run-log.md).

    make_log.py PRODUCTS FILE

A line of eight ports programs three packages of two entries each, records of
the ports interleaved in time as when they run at once: most products
programmed, some failing by time-out, refusal, a failed check or a lost port
(the entry records the tool writes for each), some cancelled, a few whose
flush failed (a "log-error" record after the "programmed" one), resends on the
ports whose cables are bad, station mode with its station_count on half of the
ports, operators and serial numbers. The same PRODUCTS give the same file.
"""
import datetime
import heapq
import json
import random
import sys

HOST = "rack-3"
VERSION = "0.2.0"
SIGNER = "5d2a7c9e1b3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a5c"


def by_id(serial):
    return f"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_{serial}-if00-port0"


# port, device path, by-id name, station mode, chance of a resend per block
PORTS = [
    ("ttyUSB0", "/dev/ttyUSB0", by_id("A1B2C3"), True, 0.0005),
    ("ttyUSB1", "/dev/ttyUSB1", by_id("A1B2C4"), True, 0.0005),
    ("ttyUSB2", "/dev/ttyUSB2", by_id("A1B2C5"), True, 0.02),  # a cable going bad
    ("ttyUSB3", "/dev/ttyUSB3", by_id("A1B2C6"), True, 0.0005),
    ("ttyUSB4", "/dev/ttyUSB4", by_id("B7D9E1"), False, 0.0005),
    ("ttyUSB5", "/dev/ttyUSB5", by_id("B7D9E2"), False, 0.001),
    ("COM1", "/dev/ttyS0", None, False, 0.0005),
    ("/dev/pts/4", "/dev/pts/4", None, False, 0.0),
]

# path, SHA-256, signed, entries: (target id, description, size, image SHA-256)
PACKAGES = [
    ("/srv/line/product.pkg", "3f0c9a5e1b7d2c4a6e8f0b1d3c5a7e9f1b3d5c7a9e1f3b5d7c9a1e3f5b7d9c1a", True,
     [("4d41494e000000000000000000000000", "Основной", 65536,
       "9b2e4f6a8c0d1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b3c5d7e9f1a3b5c7d9e1f"),
      ("50414e454c0000000000000000000000", "Панель", 20480,
       "1a3c5e7f9b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a")]),
    ("/srv/line/product-rev-b.pkg", "7c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5a7c9e1b3d5f7a9c1e", True,
     [("4d41494e000000000000000000000000", "Основной, ред. Б", 65536,
       "2c4e6a8b0d1f3e5a7c9b1d3f5e7a9c1b3d5f7e9a1c3b5d7f9e1a3c5b7d9f1e3a"),
      ("50414e454c0000000000000000000000", "Панель \"П-2\"", 24576,
       "3d5f7b9c1e3a5d7f9b1c3e5a7d9f1b3c5e7a9d1f3b5c7e9a1d3f5b7c9e1a3d5f")]),
    ("service.pkg", "e9f1b3d5c7a9e1f3b5d7c9a1e3f5b7d9c1a3f0c9a5e1b7d2c4a6e8f0b1d3c5a7", False,
     [("424f4f54000000000000000000000000", "Service", 32768,
       "4e6a8c0d2f4b6e8a0c2d4f6b8e0a2c4d6f8b0e2a4c6d8f0b2e4a6c8d0f2b4e6a"),
      ("50414e454c0000000000000000000000", "Panel", 8192,
       "5f7b9d1e3a5c7f9b1d3e5a7c9f1b3d5e7a9c1f3b5d7e9a1c3f5b7d9e1a3c5f7b")]),
]
OPERATORS = ["Иванова А. П.", "Петров", None]
BLOCK = 256


def time_text(ms):
    seconds, milli = divmod(ms, 1000)
    days, rest = divmod(seconds, 86400)
    date = datetime.date(1970, 1, 1) + datetime.timedelta(days=days)
    return f"{date.isoformat()}T{rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}.{milli:03d}Z"


def line(fields):
    return json.dumps(fields, ensure_ascii=False, separators=(",", ":")) + "\n"


def head(kind, ms, port, package, operator):
    name, path, by_id_name, _, _ = port
    return {"record": kind, "time": time_text(ms), "host": HOST, "tool_version": VERSION, "port": name,
            "device": {"path": path, "by_id": by_id_name}, "package": package[0], "package_sha256": package[1],
            "package_signer": SIGNER if package[2] else None, "operator": operator}


def main():
    products, out_path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(20261216)
    start = 20803 * 86400000 + 6 * 3600000  # 2026-12-16T06:00Z
    clocks = [(start + rng.randrange(60000), i) for i in range(len(PORTS))]
    heapq.heapify(clocks)
    station_counts = [0] * len(PORTS)
    board = 100000
    with open(out_path, "w", encoding="utf-8", newline="\n") as out:
        for _ in range(products):
            now, p = heapq.heappop(clocks)
            port = PORTS[p]
            package = PACKAGES[0] if rng.random() < 0.7 else PACKAGES[1] if rng.random() < 0.8 else PACKAGES[2]
            operator = OPERATORS[p % len(OPERATORS)]
            # How the product ends, and at which entry.
            roll = rng.random()
            if roll < 0.90:
                outcome, failing = "programmed", None
            elif roll < 0.94:
                outcome, failing = "timeout", 0
            elif roll < 0.96:
                outcome, failing = "refused", rng.randrange(2)
            elif roll < 0.97:
                outcome, failing = "check-failed", 1
            elif roll < 0.98:
                outcome, failing = "port-lost", rng.randrange(2)
            else:
                outcome, failing = "cancelled", rng.randrange(2)
            serials = {}
            total_ms = 0
            programmed = 0
            t = now
            for index, (target, description, size, image) in enumerate(package[3]):
                blocks_total = (size + BLOCK - 1) // BLOCK
                entry_serials = {"board": board} if index == 0 else {}
                fields = head("entry", 0, port, package, operator)
                if failing == index:
                    result = outcome
                    blocks = 0 if outcome == "timeout" else rng.randrange(blocks_total)
                    revision = None if outcome == "timeout" else 2
                    duration = 30002 if outcome == "timeout" else 300 + blocks * 24
                else:
                    result = "programmed"
                    blocks = blocks_total
                    revision = 2
                    duration = 400 + blocks * 24 + rng.randrange(200)
                    if index == 0 and port[3]:
                        duration += rng.randrange(20000)  # the wait for the next product
                    serials.update(entry_serials)
                    programmed += 1
                resends = sum(1 for _ in range(blocks) if rng.random() < port[4]) if port[4] else 0
                duration += resends * 500
                t += duration
                total_ms += duration
                fields["time"] = time_text(t)
                fields.update({"entry": index, "target_id": target, "description": description, "size": size,
                               "image_sha256": image, "serials": entry_serials, "revision": revision,
                               "blocks": blocks, "resends": resends, "checked": result == "programmed",
                               "last_block_unconfirmed": False, "nothing_sent": False, "result": result,
                               "duration_ms": duration})
                out.write(line(fields))
                if failing == index:
                    break
            board += 1
            t += 1
            product = head("product", t, port, package, operator)
            product.update({"result": outcome, "entries_programmed": programmed, "serials": serials,
                            "duration_ms": total_ms + 1})
            if port[3]:
                station_counts[p] += 1
                product["station_count"] = station_counts[p]
            out.write(line(product))
            if outcome == "programmed" and rng.random() < 0.001:
                # Its flush failed: the same product again, as not programmed.
                product["time"] = time_text(t + 1)
                product["result"] = "log-error"
                out.write(line(product))
            heapq.heappush(clocks, (t + 2000 + rng.randrange(8000), p))


if __name__ == "__main__":
    main()
