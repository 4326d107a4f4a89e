"""The TLS step: START_TLS in place of the post-grant ALIVE, the handshake,
SSL_AUTH_RESPONSE and the mode message, then the session over TLS (ALIVE)
or plain (STOP_TLS).  The client side is Python's own `ssl` over memory
BIOs; the certificates are made by `openssl` for each run."""

import os
import select
import shutil
import ssl
import struct
import subprocess
import tempfile
import unittest

from .simclient import PATIENCE, Simulator, connectask, negotiate, recv_exact

START_TLS = bytes.fromhex("010604b0 00000018 00060105 00000009 00000000 00000000")
ALIVE = bytes.fromhex("010603d8 00000018 00060105 00000009 00000000 00000000")
STOP_TLS = bytes.fromhex("010604b2 00000018 00060105 00000009 00000000 00000000")
ALIVE_REQUEST = bytes.fromhex("01060500 00000018 00060105 00000000 00000000 0000002a")
ALIVE_RESPONSE = bytes.fromhex("01060501 00000018 00060105 00000000 00000000 0000002a")
RECORD_APPLICATION_DATA = 23

_files = {}


def _openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=PATIENCE)


def setUpModule():
    folder = tempfile.mkdtemp(prefix="psimtls")
    _files["folder"] = folder

    def path(name):
        return os.path.join(folder, name)

    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
             "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Simulator Test CA")
    for name, extension in (("server", "subjectAltName=DNS:localhost,IP:127.0.0.1"),
                            ("client", "extendedKeyUsage=clientAuth")):
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"),
                 "-out", path(name + ".csr"), "-subj", "/CN=%s" % name)
        with open(path(name + ".ext"), "w") as ext:
            ext.write(extension + "\n")
        _openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"),
                 "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
                 "-extfile", path(name + ".ext"), "-out", path(name + ".pem"))
    for name in ("ca.pem", "server.pem", "server.key", "client.pem", "client.key"):
        _files[name] = path(name)


def tearDownModule():
    shutil.rmtree(_files["folder"], ignore_errors=True)


def server_args(*more):
    return ["--tls-certificate", _files["server.pem"], "--tls-key", _files["server.key"]] + list(more)


class TlsClient:
    """The client's TLS over a connected socket; `raw` keeps every byte that
    arrived after the handshake, as it came."""

    def __init__(self, sock, client_certificate=False, max_version=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(_files["ca.pem"])
        if client_certificate:
            context.load_cert_chain(_files["client.pem"], _files["client.key"])
        if max_version is not None:
            context.maximum_version = max_version
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self.raw = b""
        self.plain = b""

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _receive(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the simulator closed")
        return chunk

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self._flush()
                # Bytes behind the handshake's last record belong to `raw`.
                self.raw = self.incoming.read()
                self.incoming.write(self.raw)
                return
            except ssl.SSLWantReadError:
                self._flush()
                self.incoming.write(self._receive())

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def read_exact(self, count):
        while len(self.plain) < count:
            try:
                self.plain += self.tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            chunk = self._receive()
            self.raw += chunk
            self.incoming.write(chunk)
        data, self.plain = self.plain[:count], self.plain[count:]
        return data


def application_records(raw):
    """The number of application-data records in `raw` (whole records)."""
    count = 0
    while len(raw) >= 5:
        record_type, _, length = struct.unpack(">BHH", raw[:5])
        count += record_type == RECORD_APPLICATION_DATA
        raw = raw[5 + length:]
    return count


def auth_response(status=0, serial=0, client_id=0):
    payload = struct.pack(">IIIII", 0, status, 0, serial, client_id)
    return bytes.fromhex("010604b1 0000002c 00060105 00000009 00000000 00000000") + payload


class TlsStepTest(unittest.TestCase):
    def start(self, sim, **client):
        sock = sim.connect()
        negotiate_tls(sim, sock)
        tls_client = TlsClient(sock, **client)
        tls_client.handshake()
        return tls_client

    def test_alive_keeps_the_session_in_tls(self):
        # (name, extra simulator arguments, records carrying the two messages)
        cases = [("separate records", [], 2), ("one record", ["--tls-one-record"], 1)]
        for name, extra, records in cases:
            with self.subTest(name), Simulator(*server_args(
                    "--tls-serial", "305419896", "--tls-client-id", "4023233417",
                    "--tls-max-version", "1.2", *extra)) as sim:
                client = self.start(sim)
                self.assertEqual("TLSv1.2", client.tls.version())
                self.assertEqual(auth_response(serial=0x12345678, client_id=0xEFCDAB89).hex(),
                                 client.read_exact(44).hex())
                self.assertEqual(ALIVE.hex(), client.read_exact(24).hex())
                self.assertEqual(records, application_records(client.raw))
                # The session goes on over TLS.
                client.send(ALIVE_REQUEST)
                self.assertEqual(ALIVE_RESPONSE.hex(), client.read_exact(24).hex())
                client.sock.close()
                self.assertEqual(0, sim.wait())

    def test_stop_tls_goes_on_in_plain(self):
        plain = "01060501 00000018 00060105 00000000 00000000 00000007"
        with Simulator(*server_args("--tls-mode", "stop", "--tls-one-record",
                                    "--tls-plain-after", plain)) as sim:
            client = self.start(sim)
            self.assertEqual(auth_response().hex(), client.read_exact(44).hex())
            self.assertEqual(STOP_TLS.hex(), client.read_exact(24).hex())
            # The plain bytes came right behind the record, not encrypted:
            # what the TLS object left in its input, then the socket.
            expected = bytes.fromhex(plain)
            received = client.incoming.read()
            received += recv_exact(client.sock, len(expected) - len(received))
            self.assertEqual(expected.hex(), received.hex())
            client.sock.sendall(ALIVE_REQUEST)
            self.assertEqual(ALIVE_RESPONSE.hex(), recv_exact(client.sock, 24).hex())
            client.sock.close()
            self.assertEqual(0, sim.wait())

    def test_failed_authorization_and_short_payload(self):
        # (name, simulator arguments, expected response)
        cases = [
            ("status 3", ["--tls-status", "3", "--tls-serial", "9"], auth_response(status=3, serial=9)),
            ("status 7", ["--tls-status", "7"], auth_response(status=7)),
            ("12-byte payload", ["--tls-auth-bytes", "12"],
             bytes.fromhex("010604b1 00000024 00060105 00000009 00000000 00000000"
                           "00000000 00000000 00000000")),
        ]
        for name, extra, expected in cases:
            with self.subTest(name), Simulator(*server_args(*extra)) as sim:
                client = self.start(sim)
                self.assertEqual(expected.hex(), client.read_exact(len(expected)).hex())
                # Nothing follows: the simulator waits for the client to close.
                client.sock.settimeout(0.3)
                with self.assertRaises(OSError):
                    client.read_exact(1)
                client.sock.close()
                self.assertEqual(0, sim.wait())

    def test_client_certificate_check(self):
        with Simulator(*server_args("--tls-client-ca", _files["ca.pem"])) as sim:
            client = self.start(sim, client_certificate=True)
            self.assertEqual(auth_response().hex(), client.read_exact(44).hex())
            client.sock.close()
            self.assertEqual(0, sim.wait())
        # Without a certificate the simulator refuses the client (under TLS
        # 1.3 the refusal arrives after the client's handshake is done).
        with Simulator(*server_args("--tls-client-ca", _files["ca.pem"])) as sim:
            client = self.start(sim)
            with self.assertRaises((ssl.SSLError, ConnectionError)):
                client.read_exact(44)
            client.sock.close()
            self.assertEqual(0, sim.wait())
            self.assertIn("TLS handshake failed", sim.stderr())

    def test_version_limit(self):
        with Simulator(*server_args("--tls-max-version", "1.2")) as sim:
            client = self.start(sim)
            self.assertEqual("TLSv1.2", client.tls.version())
            client.sock.close()
            sim.wait()
        with Simulator(*server_args()) as sim:
            client = self.start(sim)
            self.assertEqual("TLSv1.3", client.tls.version())
            client.sock.close()
            sim.wait()

    def test_garbage_and_silent_handshakes(self):
        with Simulator(*server_args("--tls-handshake", "garbage")) as sim:
            sock = sim.connect()
            negotiate_tls(sim, sock)
            with self.assertRaises(ssl.SSLError):
                TlsClient(sock).handshake()
            sock.close()
            self.assertEqual(0, sim.wait())
        with Simulator(*server_args("--tls-handshake", "silent")) as sim:
            sock = sim.connect()
            negotiate_tls(sim, sock)
            client = TlsClient(sock)
            with self.assertRaises(ssl.SSLWantReadError):
                client.tls.do_handshake()
            client._flush()
            ready, _, _ = select.select([sock], [], [], 0.5)
            self.assertEqual([], ready)
            sock.close()
            self.assertEqual(0, sim.wait())

    def test_without_tls_settings_the_answer_is_alive(self):
        with Simulator() as sim:
            sock = sim.connect()
            negotiate(sim, sock)  # checks the plain ALIVE after the grant
            sock.close()
            self.assertEqual(0, sim.wait())


def negotiate_tls(sim, sock):
    """The negotiation up to and including START_TLS."""
    recv_exact(sock, 88)
    sock.sendall(connectask())
    head = recv_exact(sock, 8)
    recv_exact(sock, struct.unpack(">I", head[4:8])[0] - 8)
    start = recv_exact(sock, 24)
    if start != START_TLS:
        raise AssertionError("expected START_TLS: %s" % start.hex())
