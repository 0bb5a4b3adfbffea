#!/usr/bin/env python3
"""Holds loopback TCP connections open, as rows of the system's TCP table.

Usage: hold_connections.py ROWS READY_FILE

Opens ROWS / 2 connections to a listener of its own (two rows each, one per
end), creates READY_FILE once they are all open, and holds them until it is
stopped. Wine lists every socket of the network namespace in its owner
table, Linux ones included, so these make the table as long as a busy
machine's without adding Wine processes (whose descriptors Wine searches for
each row).
"""
import resource
import signal
import socket
import sys


def main():
    rows, ready = int(sys.argv[1]), sys.argv[2]
    pairs = rows // 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * pairs + 64
    if soft < needed:
        limit = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    held = []
    for _ in range(pairs):
        held.append(socket.create_connection(listener.getsockname()))
        held.append(listener.accept()[0])
    with open(ready, "w"):
        pass
    signal.pause()


if __name__ == "__main__":
    main()
