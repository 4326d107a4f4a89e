"""A scripted SOCKS5 proxy for tests, written from RFC 1928 and RFC 1929.

Usage: python3 socks5proxy.py SCRIPT

SCRIPT is JSON: a list with one entry per accepted connection, in order of
arrival; each entry is a list of steps run in order:

  ["method"]                 read a method request (version, count, methods)
  ["auth"]                   read a username/password request
  ["connect"]                read a CONNECT request; its destination is kept
  ["read", n]                read exactly n bytes
  ["send", hex]              send the bytes at once
  ["send", hex, k, delay]    send them in pieces of k bytes, `delay` seconds
                             apart (so that each piece is its own segment)
  ["sleep", seconds]         do nothing for a while (silence)
  ["close"]                  close the connection now
  ["forward"]                connect to the kept destination and relay both
                             ways until either side ends
  ["hold"]                   read until the client ends the stream

The proxy listens on a free loopback port and prints it as the first line.
When a connection's steps are done (or a read ends early) it prints
"conn <index> <hex of every byte read>" and closes the connection; once
every scripted connection is done the proxy exits. Every wait is bounded.
"""

import json
import select
import socket
import sys
import threading

PATIENCE = 30.0
print_lock = threading.Lock()


def report(index, received):
    with print_lock:
        print("conn %d %s" % (index, received.hex()), flush=True)


class Closed(Exception):
    pass


def read_exactly(conn, n, received):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            received += data
            raise Closed()
        data += chunk
    received += data
    return data


def read_method(conn, received):
    version, count = read_exactly(conn, 2, received)
    read_exactly(conn, count, received)


def read_auth(conn, received):
    read_exactly(conn, 1, received)  # sub-negotiation version
    (ulen,) = read_exactly(conn, 1, received)
    read_exactly(conn, ulen, received)
    (plen,) = read_exactly(conn, 1, received)
    read_exactly(conn, plen, received)


def read_connect(conn, received):
    version, command, reserved, kind = read_exactly(conn, 4, received)
    if kind == 1:
        host = socket.inet_ntoa(read_exactly(conn, 4, received))
    elif kind == 3:
        (length,) = read_exactly(conn, 1, received)
        host = read_exactly(conn, length, received).decode("latin-1")
    elif kind == 4:
        host = socket.inet_ntop(socket.AF_INET6, read_exactly(conn, 16, received))
    else:
        raise Closed()
    port = int.from_bytes(read_exactly(conn, 2, received), "big")
    return host, port


def relay(conn, destination):
    upstream = socket.create_connection(destination, timeout=PATIENCE)
    try:
        ends = [conn, upstream]
        while True:
            ready, _, _ = select.select(ends, [], [], PATIENCE)
            if not ready:
                return
            for end in ready:
                data = end.recv(65536)
                if not data:
                    return
                (upstream if end is conn else conn).sendall(data)
    finally:
        upstream.close()


def serve(index, conn, steps):
    conn.settimeout(PATIENCE)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    received = bytearray()
    destination = None
    try:
        for step in steps:
            name = step[0]
            if name == "method":
                read_method(conn, received)
            elif name == "auth":
                read_auth(conn, received)
            elif name == "connect":
                destination = read_connect(conn, received)
            elif name == "read":
                read_exactly(conn, step[1], received)
            elif name == "send":
                data = bytes.fromhex(step[1])
                piece = step[2] if len(step) > 2 and step[2] > 0 else len(data) or 1
                delay = step[3] if len(step) > 3 else 0.0
                for start in range(0, len(data), piece):
                    if start and delay:
                        threading.Event().wait(delay)
                    conn.sendall(data[start:start + piece])
            elif name == "sleep":
                threading.Event().wait(step[1])
            elif name == "close":
                break
            elif name == "forward":
                relay(conn, destination)
                break
            elif name == "hold":
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    received += chunk
    except (Closed, OSError):
        pass
    finally:
        report(index, bytes(received))
        conn.close()


def main():
    script = json.loads(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(PATIENCE)
    print(listener.getsockname()[1], flush=True)
    threads = []
    try:
        for index, steps in enumerate(script):
            conn, _ = listener.accept()
            thread = threading.Thread(target=serve, args=(index, conn, steps), daemon=True)
            thread.start()
            threads.append(thread)
    except OSError:
        pass
    for thread in threads:
        thread.join(PATIENCE * 2)


if __name__ == "__main__":
    main()
