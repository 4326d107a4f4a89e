"""zlib after the negotiation: the grant carries option 10 only when the
client asked for zlib and the simulator offers it; the post-grant ALIVE is
plain; then each direction is one zlib stream, every write of the simulator
ending with a sync flush.  Judged with Python's own zlib."""

import struct
import unittest
import zlib

from .simclient import (POST_GRANT_ALIVE, Simulator, connectask, finish, negotiate, prolog,
                        recv_exact, send)

ALIVE_REQUEST = bytes.fromhex("01060500 00000018 00060105 00000000 00000000 0000002a")
ALIVE_RESPONSE = bytes.fromhex("01060501 00000018 00060105 00000000 00000000 0000002a")
SYNC_FLUSH_MARKER = bytes.fromhex("0000ffff")


def compress_stream():
    return zlib.compressobj(-1, zlib.DEFLATED, 15)


def deflate(compressor, data):
    return compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)


def inflate_exact(sock, inflater, count):
    """Reads compressed bytes until `count` plain bytes came out; returns the
    plain bytes and the compressed bytes read."""
    plain = b""
    wire = b""
    while len(plain) < count:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed after %d plain bytes: %s" % (len(plain), plain.hex()))
        wire += chunk
        plain += inflater.decompress(chunk)
    return plain, wire


class ZlibGrantTest(unittest.TestCase):
    def test_grant_and_compressed_session(self):
        with Simulator("--compression", "zlib,none") as sim:
            sock = sim.connect()
            recv_exact(sock, 88)
            sock.sendall(connectask(mask=0x3, product=11))
            grant = (
                "010603b8 00000060 00120105 00000009 00000000"    # 96 bytes, 18 prolog words
                "00000000"                                         # context id
                "000a0003 00000000 00000002"                       # option 10: zlib granted
                "00030009" + b"Version 1.0.0.0".ljust(32, b"\0").hex() +
                "00000000 %08x 00000010 00000000 00000000 0000000b" % sim.pid)
            self.assertEqual(grant.replace(" ", ""), recv_exact(sock, 96).hex())
            self.assertEqual(POST_GRANT_ALIVE, recv_exact(sock, 24))

            # Two requests in one zlib stream, the second one byte at a time.
            compressor = compress_stream()
            inflater = zlib.decompressobj()
            sock.sendall(deflate(compressor, ALIVE_REQUEST))
            plain, wire = inflate_exact(sock, inflater, 24)
            self.assertEqual(ALIVE_RESPONSE, plain)
            self.assertEqual("789c", wire[:2].hex())
            self.assertEqual(SYNC_FLUSH_MARKER, wire[-4:])
            for byte in ALIVE_REQUEST:
                sock.sendall(deflate(compressor, bytes([byte])))
            plain, wire = inflate_exact(sock, inflater, 24)
            self.assertEqual(ALIVE_RESPONSE, plain)
            self.assertEqual(SYNC_FLUSH_MARKER, wire[-4:])
            self.assertFalse(inflater.eof)      # no trailer: the stream never ends
            self.assertEqual(b"", inflater.unconsumed_tail)

            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())
            self.assertIn("speaking zlib", sim.stderr())

    def test_zlib_refused_keeps_the_session_plain(self):
        # (arguments, mask asked for)
        cases = [
            ([], 0x2),                              # zlib not offered: refused
            (["--compression", "none"], 0x3),
            (["--compression", "zlib"], 0x1),       # offered but not asked for
            (["--compression", "zlib"], None),
        ]
        for args, mask in cases:
            with self.subTest(args=args, mask=mask), Simulator(*args) as sim:
                sock = sim.connect()
                grant = negotiate(sim, sock, connectask(mask=mask))
                self.assertEqual(84, len(grant))
                self.assertNotIn(bytes.fromhex("000a0003"), grant)
                sock.sendall(ALIVE_REQUEST)
                self.assertEqual(ALIVE_RESPONSE, recv_exact(sock, 24))
                self.assertEqual(b"", finish(sock))
                self.assertEqual(0, sim.wait())

    def test_bytes_that_do_not_inflate_are_refused(self):
        with Simulator("--compression", "zlib") as sim:
            sock = sim.connect()
            negotiate(sim, sock, connectask(mask=0x2))
            send(sock, ALIVE_REQUEST)           # plain bytes where zlib is due
            finish(sock)
            self.assertEqual(1, sim.wait())
            self.assertIn("do not inflate", sim.stderr())


if __name__ == "__main__":
    unittest.main()
