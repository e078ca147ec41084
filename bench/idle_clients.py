#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to HOST:PORT, sends one GET of PATH on
each and reads its whole response, then holds them all open and idle. The
connections come from SOURCES loopback addresses, 127.0.0.2 on, so that the
ephemeral ports of one address never run out.

Prints "ready COUNT" once every connection has had its answer. On SIGUSR1 it
looks at every connection without waiting and prints "held N closed N
unexpected N": open with nothing to read, closed by the server, or sent
bytes nobody asked for. It closes them all when it is sent SIGTERM or SIGINT.

    idle_clients.py HOST PORT COUNT PATH SOURCES
"""
import resource
import selectors
import signal
import socket
import sys

# Connections being opened or answered at once, so that the server's listen
# queue never overflows.
WINDOW = 256
# Linux: let connect() choose the port of an address bound beforehand, so
# that the port is unique per destination rather than per source address.
IP_BIND_ADDRESS_NO_PORT = 24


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


def open_all(host, port, count, path, sources):
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    held = []
    started = 0
    busy = 0
    while len(held) < count:
        while busy < WINDOW and started < count:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((f"127.0.0.{2 + started % sources}", 0))
            s.setblocking(False)
            s.connect_ex((host, port))
            sel.register(s, selectors.EVENT_WRITE, [b""])
            started += 1
            busy += 1
        ready = sel.select(timeout=10)
        if not ready:
            sys.exit(f"idle_clients: no connection progressed in 10 s ({len(held)} held)")
        for key, events in ready:
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    sys.exit(f"idle_clients: connect: {err} after {len(held)} held")
                s.send(request)
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            chunk = s.recv(65536)
            if not chunk:
                sys.exit(f"idle_clients: the server closed a connection after {len(held)} held")
            state[0] += chunk
            if response_complete(state[0]):
                if not state[0].startswith(b"HTTP/1.1 200"):
                    sys.exit("idle_clients: unexpected answer " + state[0][:40].decode(errors="replace"))
                sel.unregister(s)
                held.append(s)
                busy -= 1
    sel.close()
    return held


def look(held):
    counts = {"held": 0, "closed": 0, "unexpected": 0}
    for s in held:
        try:
            data = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except BlockingIOError:
            counts["held"] += 1
            continue
        except OSError:
            counts["closed"] += 1
            continue
        counts["closed" if not data else "unexpected"] += 1
    return counts


def main():
    host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    sources = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    # Every connection takes a descriptor; the soft limit goes up to the hard.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = open_all(host, port, count, path, sources)
    # Until now a signal ends the program at once; from here on it is waited for.
    signals = {signal.SIGTERM, signal.SIGINT, signal.SIGUSR1}
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    print(f"ready {len(held)}", flush=True)
    while signal.sigwait(signals) == signal.SIGUSR1:
        c = look(held)
        print(f"held {c['held']} closed {c['closed']} unexpected {c['unexpected']}", flush=True)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
