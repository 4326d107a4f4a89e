"""The negotiation as a client sees it: greeting, CONNECTGRANT and the ALIVE
after it, in the prolog and in the legacy framing, and the CONNECTASKs the
simulator refuses."""

import struct
import unittest

from .simclient import (POST_GRANT_ALIVE, Simulator, connectask, expected_greeting, finish,
                        legacy_connectask, legacy_header, prolog, recv_exact, recv_until_closed)


def version_key(text):
    return text.ljust(32, b"\0").hex()


class GreetingTest(unittest.TestCase):
    def test_greeting_is_the_long_legacy_alive_with_the_protocol_version(self):
        # (arguments, bytes 24-27)
        cases = [
            ([], "bbbb0106"),
            (["--protocol-version", "1.7"], "bbbb0107"),
            (["--protocol-version", "0.0"], "bbbb0000"),
            (["--protocol-version", "15.15"], "bbbb0f0f"),
        ]
        for args, versions in cases:
            with self.subTest(args=args), Simulator(*args) as sim:
                sock = sim.connect()
                greeting = recv_exact(sock, 88)
                self.assertEqual("000003d8" "00000058" "00000000" "00000000" "00000000" "00000000",
                                 greeting[0:24].hex())
                self.assertEqual(versions, greeting[24:28].hex())
                self.assertEqual(bytes(24), greeting[28:52])
                self.assertEqual("00000009", greeting[52:56].hex())
                key = ("Hi from 127.0.0.1:%d" % sim.port).encode()
                self.assertEqual(key.ljust(32, b"\0"), greeting[56:88])
                self.assertEqual(expected_greeting(sim.port, *bytes.fromhex(versions)[2:]), greeting)
                self.assertEqual(b"", finish(sock))
                self.assertEqual(0, sim.wait())


class PrologNegotiationTest(unittest.TestCase):
    def test_grant_and_alive_bytes(self):
        with Simulator() as sim:
            sock = sim.connect()
            recv_exact(sock, 88)
            sock.sendall(connectask(mask=0x6, product=11))
            expected_grant = bytes.fromhex(
                "010603b8 00000054 000f0105 00000009 00000000"   # 1.6, 952, 84 bytes, 15 words
                "00000000"                                        # context id
                "00030009" + version_key(b"Version 1.0.0.0") +    # option 3, 9 words
                "00000000 %08x 00000010 00000000 00000000 0000000b" % sim.pid)
            self.assertEqual(expected_grant.hex(), recv_exact(sock, 84).hex())
            self.assertEqual(
                "010603d8 00000018 00060105 00000009 00000000 00000000".replace(" ", ""),
                recv_exact(sock, 24).hex())
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())

    def test_grant_variants(self):
        # (arguments, CONNECTASK, expected grant as a table of byte ranges)
        text = b"HOSTNAME: sim\r\n"
        cases = [
            ("no compression option", [], connectask(mask=None, product=9),
             {(0, 12): "010603b8 00000054 000f0105", (80, 84): "00000009"}),
            ("asks for none", [], connectask(mask=0x1, product=9),
             {(0, 12): "010603b8 00000054 000f0105", (24, 28): "00030009"}),
            ("compression none offered", ["--compression", "none"], connectask(mask=0x7),
             {(0, 12): "010603b8 00000054 000f0105", (24, 28): "00030009"}),
            ("protocol 1.7", ["--protocol-version", "1.7"], connectask(),
             {(0, 4): "010703b8"}),
            ("protocol 1.0 is written as 1.6", ["--protocol-version", "1.0"], connectask(),
             {(0, 4): "010603b8"}),
            ("protocol 2.0", ["--protocol-version", "2.0"], connectask(),
             {(0, 4): "020003b8"}),
            ("application version", ["--app-version", "3.16.0.1"], connectask(),
             {(28, 60): version_key(b"Version 3.16.0.1")}),
            # 28 + 15 = 43 bytes of connect message, 1 byte of padding: 60 + 44 = 104
            ("features", ["--features", text.decode()], connectask(),
             {(0, 12): "010603b8 00000068 000f4105",
              (60, 88): "00000000 %08x 00000010 00000000 00000000 00000009 0000000f",
              (88, 104): (text + b"\0").hex()}),
            # A connect message below 24 bytes is still granted; no product type to echo.
            ("short connect message", [], prolog(951, options=[(3, bytes(32))], payload=bytes(20)),
             {(0, 12): "010603b8 00000054 000f0105", (80, 84): "00000000"}),
            # A text length that runs past the payload: the message is not read.
            ("connect message with a bad length", [],
             prolog(951, payload=struct.pack(">IIIIIII", 0, 1, 1, 0, 0, 9, 50) + b"ab"),
             {(80, 84): "00000000"}),
        ]
        for name, args, ask, expected in cases:
            with self.subTest(name), Simulator(*args) as sim:
                sock = sim.connect()
                recv_exact(sock, 88)
                sock.sendall(ask)
                head = recv_exact(sock, 8)
                grant = head + recv_exact(sock, struct.unpack(">I", head[4:8])[0] - 8)
                for (begin, end), hex_bytes in expected.items():
                    if "%08x" in hex_bytes:
                        hex_bytes = hex_bytes % sim.pid
                    self.assertEqual(hex_bytes.replace(" ", ""), grant[begin:end].hex(),
                                     "bytes %d-%d" % (begin, end - 1))
                self.assertEqual(POST_GRANT_ALIVE, recv_exact(sock, 24))
                self.assertEqual(b"", finish(sock))
                self.assertEqual(0, sim.wait())


class LegacyNegotiationTest(unittest.TestCase):
    def run_legacy(self, args, ask):
        with Simulator(*args) as sim:
            sock = sim.connect()
            recv_exact(sock, 88)
            sock.sendall(ask)
            received = finish(sock)
            self.assertEqual(0, sim.wait())
            return sim.pid, received

    def expected_grant(self, pid, text=b""):
        header = bytearray(88)
        header[0:12] = bytes.fromhex("000003b8 %08x c0000000" % (88 + 28 + len(text)))
        header[52:56] = bytes.fromhex("00000009")
        header[56:88] = b"Version 1.0.0.0".ljust(32, b"\0")
        body = bytes.fromhex("00000000 %08x 00000010 00000000 00000000 00000000 %08x"
                             % (pid, len(text)))
        return bytes(header) + body + text

    def test_legacy_connectask_gets_a_legacy_grant_and_alive(self):
        text = b"FEATURE: x\r\n"
        legacy_alive = bytes.fromhex("000003d8 00000058") + bytes(44) + bytes.fromhex("00000009") + bytes(32)
        # (name, arguments, CONNECTASK, feature text expected in the grant)
        cases = [
            ("plain", [], legacy_connectask(), b""),
            ("features to a client of version 3", ["--features", text.decode()],
             legacy_connectask(key=b"Version 3.16.0.1"), text),
            ("no features to a client of version 1", ["--features", text.decode()],
             legacy_connectask(key=b"Version 1.5.0.0"), b""),
            ("legacy ALIVE is answered like a CONNECTASK", [], legacy_connectask(message_type=984), b""),
            ("short header", [],
             legacy_header(951, 24 + 28, short=True) + bytes.fromhex("00000000 00001092 00000001 00000000 00000000 00000009 00000000"),
             b""),
        ]
        for name, args, ask, expected_text in cases:
            with self.subTest(name):
                pid, received = self.run_legacy(args, ask)
                grant = self.expected_grant(pid, expected_text)
                self.assertEqual(grant.hex(), received[:len(grant)].hex())
                self.assertEqual(legacy_alive.hex(), received[len(grant):].hex())

    def test_protocol_major_0_greeting_then_legacy(self):
        with Simulator("--protocol-version", "0.0") as sim:
            sock = sim.connect()
            self.assertEqual("bbbb0000", recv_exact(sock, 88)[24:28].hex())
            sock.sendall(legacy_connectask())
            self.assertEqual("000003b8", recv_exact(sock, 116)[0:4].hex())
            self.assertEqual("000003d8", recv_exact(sock, 88)[0:4].hex())
            finish(sock)
            self.assertEqual(0, sim.wait())


class RefusedConnectAskTest(unittest.TestCase):
    def test_refused_connectasks_close_the_connection(self):
        bad_option = bytearray(connectask())
        bad_option[24:28] = bytes.fromhex("00030000")   # option of length 0
        bad_header = bytearray(connectask())
        bad_header[11] = 4                              # header of 4 words
        # (name, bytes the client sends)
        cases = [
            ("prolog ALIVE", prolog(984, service_code=9)),
            ("CONNECTGRANT", prolog(952, service_code=9)),
            ("request", prolog(1214, payload=bytes(8))),
            ("packet length 70000", bytes.fromhex("010603b7 00011170")),
            ("packet length 65537", bytes.fromhex("010603b7 00010001")),
            ("packet length 4", bytes.fromhex("010603b7 00000004")),
            ("option of length 0", bytes(bad_option)),
            ("header of 4 words", bytes(bad_header)),
            ("legacy CONNECTGRANT", legacy_connectask(message_type=952)),
            ("legacy length 20", legacy_header(951, 20, short=True)),
            ("legacy long form of 60 bytes", legacy_header(951, 60)[:24]),
            ("legacy length 65537", legacy_header(951, 65537)),
        ]
        for name, ask in cases:
            with self.subTest(name), Simulator() as sim:
                sock = sim.connect()
                recv_exact(sock, 88)
                sock.sendall(ask)
                self.assertEqual(b"", recv_until_closed(sock))
                sock.close()
                self.assertEqual(1, sim.wait())
                self.assertIn("refusing the client", sim.stderr())

    def test_client_leaving_during_the_negotiation(self):
        with Simulator() as sim:
            sock = sim.connect()
            recv_exact(sock, 88)
            sock.sendall(connectask()[:30])
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())
            self.assertIn("the client closed the connection", sim.stderr())


if __name__ == "__main__":
    unittest.main()
