#!/usr/bin/env python3
"""Starts BINARY (the service, which listens on port 3000) in a scratch
directory, opens COUNT connections that each send SIZE bytes of a request
head that never ends and then go quiet, and prints one JSON line: the
service's resident memory before, once every byte is in and at its peak, and
how many of the connections it closed meanwhile. BUDGET, when given, goes to
the service as CONTAINER_API_TEST_HEAD_BUDGET (bytes). Run it in a network
namespace of its own:

    unshare -n sh -c 'ip link set lo up && exec bench/stalled_heads.py BINARY COUNT SIZE [BUDGET]'
"""
import fcntl
import json
import os
import socket
import struct
import sys
import tempfile
import time

from service_flood import flood, lines_with, rss_kib, running

# Linux: the bytes a socket has not had acknowledged yet.
SIOCOUTQ = 0x5411


def unsent(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0]


def closed_by_peer(s):
    try:
        return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def main():
    binary, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    env = dict(os.environ)
    if len(sys.argv) > 4:
        env["CONTAINER_API_TEST_HEAD_BUDGET"] = sys.argv[4]
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Padding: "
    head += b"p" * (size - len(head))
    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, "public"))
        err = open(os.path.join(scratch, "stderr"), "w+")
        with running(binary, scratch, env, err, "stalled_heads") as proc:
            time.sleep(0.2)
            before = rss_kib(proc.pid)
            clients = flood(count, head)
            # Every byte acknowledged means every byte has reached the service.
            until = time.monotonic() + 30
            while time.monotonic() < until and any(not closed_by_peer(s) and unsent(s) > 0 for s in clients):
                time.sleep(0.1)
            time.sleep(1)
            after = rss_kib(proc.pid)
            peak = rss_kib(proc.pid, "VmHWM")
            closed = sum(1 for s in clients if closed_by_peer(s))
            lines = lines_with(err, "request heads hold")
            print(json.dumps({"connections": count, "head_bytes": size, "budget": env.get("CONTAINER_API_TEST_HEAD_BUDGET"),
                              "rss_before_kib": before, "rss_after_kib": after, "rss_peak_kib": peak, "closed": closed,
                              "diagnostic_lines": len(lines), "first_line": lines[0] if lines else None}))
            for s in clients:
                s.close()


if __name__ == "__main__":
    main()
