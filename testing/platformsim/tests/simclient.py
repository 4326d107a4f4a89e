"""Client side for the simulator's tests: starts the simulator as a child
process, connects with a plain socket, and builds the client's messages
byte by byte from the protocol's layouts (it shares no code with the
simulator, so the tests do not only show the simulator agreeing with
itself).

Every wait is bounded by PATIENCE seconds, reached only when something is
wrong.
"""

import os
import select
import socket
import struct
import subprocess
import sys
import tempfile

PATIENCE = 20.0
SIMULATOR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "platformsim.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Simulator:
    """The simulator as a child process: `with Simulator(args) as sim:`."""

    def __init__(self, *args, lifetime=PATIENCE):
        self._stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [PYTHON, "-B", SIMULATOR, "--port", "0", "--lifetime", str(lifetime)] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
        self.port = None
        ready, _, _ = select.select([self.process.stdout], [], [], PATIENCE)
        if ready:
            line = self.process.stdout.readline()
            if line.strip().isdigit():
                self.port = int(line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def pid(self):
        return self.process.pid

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        sock.settimeout(PATIENCE)
        return sock

    def wait(self):
        """The exit code; fails the bounded wait by raising TimeoutExpired."""
        return self.process.wait(PATIENCE)

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._stderr.close()


# ---------------------------------------------------------------------------
# Socket helpers

def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise AssertionError("connection closed after %d of %d bytes: %s"
                                 % (len(data), count, data.hex()))
        data += chunk
    return data


def recv_until_closed(sock):
    """Everything until the peer closes; a reset counts as the close."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def send(sock, data):
    """Sends unless the simulator has closed (or reset) the connection
    already; a scripted close may come before the client's bytes."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def finish(sock):
    """Half-closes: the simulator sees the end of the client's bytes, ends
    the conversation and closes; returns what it sent before that."""
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the simulator has closed already
    try:
        return recv_until_closed(sock)
    finally:
        sock.close()


# ---------------------------------------------------------------------------
# The client's messages

def prolog(message_type, major=1, minor=6, service_code=0, context=(0,), options=(),
           payload=b"", header_words=5, extra_header=b""):
    """A long prolog and its payload, padded with zero bytes to a word.
    `options` holds (type, value) pairs, each value whole words."""
    option_bytes = b"".join(struct.pack(">HH", t, 1 + len(v) // 4) + v for t, v in options)
    prolog_words = header_words + len(context) + len(option_bytes) // 4
    padding = (4 - len(payload) % 4) % 4
    packet = prolog_words * 4 + len(payload) + padding
    header = struct.pack(">BBHIHBBIBBH", major, minor, message_type, packet, prolog_words,
                         (padding << 6) | len(context), header_words, service_code, 0, 0, 0)
    return (header + extra_header + b"".join(struct.pack(">I", c) for c in context)
            + option_bytes + payload + bytes(padding))


def version_option(text):
    return (3, text.ljust(32, b"\0"))


def compression_option(mask):
    return (10, struct.pack(">II", 0, mask))


def connect_message(process_id=4242, kind=1, serial=0, product=9, text=None):
    body = struct.pack(">IIIIII", 0, process_id, kind, 0, serial, product)
    if text is not None:
        body += struct.pack(">I", len(text)) + text
    return body


def connectask(mask=None, product=9, text=None, version=b"Version 3.16.0.1"):
    options = []
    if mask is not None:
        options.append(compression_option(mask))
    options.append(version_option(version))
    return prolog(951, options=options, payload=connect_message(product=product, text=text))


def legacy_header(message_type, length, short=False, service_code=9, key=b""):
    header = bytearray(24 if short else 88)
    struct.pack_into(">II", header, 0, message_type, length)
    if short:
        header[14] = 1
        struct.pack_into(">I", header, 20, service_code)
    else:
        struct.pack_into(">I", header, 52, service_code)
        header[56:88] = key.ljust(32, b"\0")
    return bytes(header)


def legacy_connectask(message_type=951, key=b"Version 3.16.0.1", text=b"", product=9):
    body = connect_message(product=product, text=text)
    return legacy_header(message_type, 88 + len(body), key=key) + body


# ---------------------------------------------------------------------------
# What the simulator is expected to send, from the protocol's tables

def expected_greeting(port, major=1, minor=6):
    greeting = bytearray(88)
    greeting[0:8] = bytes.fromhex("000003d8 00000058")
    greeting[24:28] = bytes([0xBB, 0xBB, major, minor])
    greeting[52:56] = bytes.fromhex("00000009")
    greeting[56:88] = ("Hi from 127.0.0.1:%d" % port).encode().ljust(32, b"\0")
    return bytes(greeting)


POST_GRANT_ALIVE = bytes.fromhex("010603d8 00000018 00060105 00000009 00000000 00000000")


def negotiate(sim, sock, ask=None):
    """Reads the greeting, sends a CONNECTASK, reads the grant and the ALIVE
    after it; returns the grant."""
    recv_exact(sock, 88)
    sock.sendall(ask if ask is not None else connectask())
    head = recv_exact(sock, 8)
    grant = head + recv_exact(sock, struct.unpack(">I", head[4:8])[0] - 8)
    alive = recv_exact(sock, 24)
    if alive != POST_GRANT_ALIVE:
        raise AssertionError("unexpected ALIVE after the grant: %s" % alive.hex())
    return grant
