#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to HOST:PORT, sends one GET of PATH on
each and reads its whole response, then holds them all open and idle. Prints
"ready COUNT" once every connection has had its answer, and closes them when
it is sent SIGTERM or SIGINT.

    idle_clients.py HOST PORT COUNT PATH
"""
import selectors
import signal
import socket
import sys

# Connections being opened or answered at once, so that the server's listen
# queue never overflows.
WINDOW = 256


def response_complete(data):
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    length = 0
    for line in data[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(data) >= head_end + 4 + length


def main():
    host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    held = []
    started = 0
    busy = 0
    while len(held) < count:
        while busy < WINDOW and started < count:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((host, port))
            sel.register(s, selectors.EVENT_WRITE, [b""])
            started += 1
            busy += 1
        for key, events in sel.select(timeout=10):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    sys.exit(f"idle_clients: connect: {err}")
                s.send(request)
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("idle_clients: the server closed a connection")
            state[0] += chunk
            if response_complete(state[0]):
                if not state[0].startswith(b"HTTP/1.1 200"):
                    sys.exit("idle_clients: unexpected answer " + state[0][:40].decode(errors="replace"))
                sel.unregister(s)
                held.append(s)
                busy -= 1
    stop = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    print(f"ready {len(held)}", flush=True)
    signal.sigwait(stop)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
