"""The session after the negotiation: ALIVE_REQUESTs answered, other packets
dropped, malformed packets refused."""

import struct
import unittest

from .simclient import (Simulator, finish, legacy_connectask, legacy_header, negotiate, prolog,
                        recv_exact, recv_until_closed)

TIMESTAMP = (22, bytes.fromhex("0005f8a1 2b3c4d5e"))


class AliveRequestTest(unittest.TestCase):
    def test_alive_requests_are_echoed_as_responses(self):
        extended = prolog(1280, header_words=6, extra_header=bytes.fromhex("cafef00d"), context=(7,))
        # (name, request, expected response)
        cases = [
            ("plain",
             "01060500 00000018 00060105 00000000 00000000 00000000",
             "01060501 00000018 00060105 00000000 00000000 00000000"),
            ("context id and time stamp",
             prolog(1280, context=(0x12345678,), options=[TIMESTAMP]).hex(),
             "01060501 00000024 00090105 00000000 00000000 12345678 00160003 0005f8a1 2b3c4d5e"),
            ("two context-id words",
             prolog(1280, context=(1, 2), options=[TIMESTAMP]).hex(),
             "01060501 00000028 000a0205 00000000 00000000 00000001 00000002 00160003 0005f8a1 2b3c4d5e"),
            # A payload of 5 bytes (3 of padding) is not echoed: no payload, no padding.
            ("payload dropped",
             prolog(1280, context=(9,), payload=b"hello").hex(),
             "01060501 00000018 00060105 00000000 00000000 00000009"),
            ("version and service code kept",
             prolog(1280, major=1, minor=7, service_code=77, context=(3,)).hex(),
             "01070501 00000018 00060105 0000004d 00000000 00000003"),
            # The short form has no context id: the answer is a long prolog.
            ("short form",
             "01860500 00000008",
             "01060501 00000018 00060105 00000000 00000000 00000000"),
            ("short form with a payload",
             "01e60500 00000010 68656c6c 6f000000",
             "01060501 00000018 00060105 00000000 00000000 00000000"),
            ("extended header",
             extended.hex(),
             "01060501 0000001c 00070106 00000000 00000000 cafef00d 00000007"),
        ]
        for name, request, response in cases:
            with self.subTest(name), Simulator() as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                request_bytes = bytes.fromhex(request)
                sock.sendall(request_bytes)
                expected = bytes.fromhex(response)
                self.assertEqual(expected.hex(), recv_exact(sock, len(expected)).hex())
                # A second request on the same connection is answered too.
                sock.sendall(request_bytes)
                self.assertEqual(expected.hex(), recv_exact(sock, len(expected)).hex())
                self.assertEqual(b"", finish(sock))
                self.assertEqual(0, sim.wait())

    def test_other_packets_are_read_and_dropped(self):
        heartbeat = bytes.fromhex("000003d8 00000018 00000000 00000100 00000000 00000009")
        packets = [
            heartbeat,
            prolog(1214, service_code=8, payload=bytes(range(50))),
            prolog(900),
            prolog(1999, payload=b"x"),
            prolog(1281),                                  # an ALIVE_RESPONSE needs no answer
            bytes.fromhex("01e604bd 00000010 68656c6c 6f000000"),   # short form, 5-byte payload
            legacy_header(1208, 88 + 12) + bytes(12),      # legacy long form with a payload
            legacy_header(1208, 24 + 3, short=True) + b"abc",
        ]
        request = prolog(1280, context=(5,))
        with Simulator() as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(b"".join(packets) + request)
            self.assertEqual("01060501 00000018 00060105 00000000 00000000 00000005".replace(" ", ""),
                             recv_exact(sock, 24).hex())
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())

    def test_requests_split_into_single_bytes(self):
        request = prolog(1280, context=(0xAABBCCDD,), options=[TIMESTAMP])
        with Simulator() as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            for i in range(len(request)):
                sock.sendall(request[i:i + 1])
            response = recv_exact(sock, len(request))
            self.assertEqual("0501", response[2:4].hex())
            self.assertEqual(request[4:], response[4:])
            finish(sock)
            self.assertEqual(0, sim.wait())

    def test_alive_requests_after_a_legacy_negotiation(self):
        with Simulator() as sim:
            sock = sim.connect()
            recv_exact(sock, 88)
            sock.sendall(legacy_connectask())
            recv_exact(sock, 88 + 28 + 88)
            sock.sendall(prolog(1280, context=(1,)))
            self.assertEqual("01060501 00000018 00060105 00000000 00000000 00000001".replace(" ", ""),
                             recv_exact(sock, 24).hex())
            finish(sock)
            self.assertEqual(0, sim.wait())


class RefusedPacketTest(unittest.TestCase):
    def test_malformed_packets_close_the_connection(self):
        zero_option = bytearray(prolog(1280, options=[TIMESTAMP]))
        zero_option[24:28] = bytes.fromhex("00160000")
        long_option = bytearray(prolog(1280, options=[TIMESTAMP]))
        long_option[24:28] = bytes.fromhex("00160004")
        # (name, bytes sent after the negotiation)
        cases = [
            ("length 4", bytes.fromhex("01060500 00000004")),
            ("length 0", bytes.fromhex("01060500 00000000")),
            ("negative length", bytes.fromhex("01060500 80000000")),
            ("length 104,857,600", bytes.fromhex("01060500 06400000")),
            ("type 899", prolog(899)),
            ("type 2000", prolog(2000)),
            ("legacy type 2000", legacy_header(2000, 24, short=True)),
            ("legacy length 20", bytes.fromhex("000004b8 00000014") + bytes(12)),
            ("legacy long form of 60 bytes", legacy_header(1208, 60)[:24]),
            ("option of length 0", bytes(zero_option)),
            ("option past the prolog", bytes(long_option)),
            ("packet shorter than its prolog", bytes.fromhex("01060500 00000014 00060105") + bytes(8)),
            ("no context id", bytes.fromhex("01060500 00000018 00060005") + bytes(12)),
        ]
        for name, packet in cases:
            with self.subTest(name), Simulator() as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                sock.sendall(packet)
                self.assertEqual(b"", recv_until_closed(sock))
                sock.close()
                self.assertEqual(1, sim.wait())
                self.assertIn("refusing the client", sim.stderr())

    def test_length_just_below_the_limit_waits_for_the_packet(self):
        # 104,857,596 bytes announced: not refused; the client leaves instead.
        with Simulator() as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(bytes.fromhex("01060500 063ffffc 00060105") + bytes(12))
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())


if __name__ == "__main__":
    unittest.main()
