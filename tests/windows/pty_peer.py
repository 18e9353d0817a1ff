#!/usr/bin/env python3
"""The far end of the Win32 link test: a pseudo-terminal behind wine's COM2.

    pty_peer.py LINK SIZE

Makes a raw pseudo-terminal, points the symlink LINK at it and prints "ready".
It then waits for SIZE bytes; when they are the pattern below, in order, it
answers with the same pattern in one write, and with b"bad" otherwise, and
waits for the next SIZE bytes. The bytes "hang-up" instead close the
pseudo-terminal, as an unplugged device would, and end the peer.
"""
import os
import pty
import select
import sys
import tty

HANG_UP = b"hang-up"


def pattern(size):
    return bytes((i * 7 + 3) % 256 for i in range(size))


def main():
    link, size = sys.argv[1], int(sys.argv[2])
    master, slave = pty.openpty()
    tty.setraw(slave)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    print("ready", flush=True)
    expected = pattern(size)
    received = b""
    while True:
        select.select([master], [], [])
        received += os.read(master, 65536)
        if received.startswith(HANG_UP):
            os.unlink(link)
            os.close(master)
            os.close(slave)
            print("hung up", flush=True)
            return
        if len(received) >= size:
            os.write(master, expected if received[:size] == expected else b"bad")
            received = received[size:]


if __name__ == "__main__":
    main()
