"""User requests to the served "//zelqor/refdata": the element-tree reader
and writer over its schema, answers by offset and item count, scripted
answers by rule, RESUBMIT and CANCEL."""

import json
import os
import struct
import tempfile
import unittest

from psim import elementtree, servicedefs

from .simclient import Simulator, finish, negotiate, prolog
from .test_requests import GUID, fields, read_packet

REFDATA = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "servicedefinitions", "refdata")


def schema():
    return elementtree.Schema(servicedefs.load_folder(REFDATA)["//zelqor/refdata"])


# LookupRequest { fields [3] { "a" }, items [7] { "i0" } }, as the client
# writes it.
LOOKUP = bytes.fromhex("3080" "A380" "0C0161" "0000" "A780" "0C026930" "0000" "0000")


def items_payload(first, count):
    """A LookupRequest of the items i<first> ... written by hand."""
    body = b"".join(b"\x0c" + bytes([len(t)]) + t
                    for t in (("i%d" % n).encode() for n in range(first, first + count)))
    return bytes.fromhex("3080A780") + body + bytes(4)


def user_request(context, payload, info=None, guid=True):
    options = [(26, GUID)] if guid else []
    if info is not None:
        options.append((8, bytes.fromhex("0001000000000000") + struct.pack(">II", *info)))
    options.append((2, struct.pack(">I", 30)))
    packet = bytearray(prolog(1214, service_code=7001, context=(context,), options=options,
                              payload=payload))
    packet[16] = 2  # BER
    return bytes(packet)


class ElementTreeTest(unittest.TestCase):
    def test_reads_and_writes_by_the_served_ids(self):
        self.assertEqual({"fields": ["a"], "items": ["i0"]},
                         schema().decode_payload(LOOKUP, "LookupRequest"))
        self.assertEqual(LOOKUP, schema().encode_payload({"fields": ["a"], "items": ["i0"]},
                                                         "LookupRequest"))
        self.assertEqual(bytes.fromhex("3080" "81010A" "820105" "840119" "0000"),
                         schema().encode_payload({"offset": 10, "count": 5, "total": 25},
                                                 "LookupResponse"))

    def test_unknown_tags_and_bad_payloads(self):
        self.assertEqual({"[9]": "890101"},
                         schema().decode_payload(bytes.fromhex("3080890101" "0000"),
                                                 "LookupRequest"))
        with self.assertRaises(elementtree.DecodeError):
            schema().decode_payload(bytes.fromhex("0201"), "LookupRequest")
        with self.assertRaises(elementtree.DecodeError):
            schema().decode_payload(bytes.fromhex("3080870101" "0000"), "LookupRequest")


class UserRequestTest(unittest.TestCase):
    def setUp(self):
        handle, self.record = tempfile.mkstemp()
        os.close(handle)

    def tearDown(self):
        os.unlink(self.record)

    def answer(self, packet):
        message_type, code, context, flags, options, payload = fields(packet)
        return (message_type, code, context, flags, options,
                schema().decode_payload(payload, "LookupResponse")
                if message_type == 1215 else payload)

    def test_each_piece_is_answered_with_its_offset_and_count(self):
        with Simulator("--definitions", REFDATA) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(user_request(0x01000080, items_payload(10, 10), info=(10, 25)))
            self.assertEqual((1215, 7001, bytes.fromhex("01000080"), 0, [(26, GUID)],
                              {"offset": 10, "count": 10, "total": 25}),
                             self.answer(read_packet(sock)))
            # Without REQUEST_INFO: the whole request.
            sock.sendall(user_request(2, items_payload(0, 3), guid=False))
            self.assertEqual((1215, 7001, bytes.fromhex("00000002"), 0, [],
                              {"offset": 0, "count": 3, "total": 3}),
                             self.answer(read_packet(sock)))
            # Another service code is no user request: dropped.
            sock.sendall(prolog(1214, service_code=7002, context=(3,)))
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())

    def test_rules_take_the_requests_they_name(self):
        with Simulator("--definitions", REFDATA, "--request", "1=errorcomm:-2199") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(user_request(1, items_payload(0, 1), info=(0, 1)))
            errorcomm = fields(read_packet(sock))
            self.assertEqual((956, 9), errorcomm[:2])
            self.assertEqual([(2049, struct.pack(">i", -2199))], errorcomm[4])
            sock.sendall(user_request(2, items_payload(0, 2), info=(0, 2)))
            self.assertEqual({"offset": 0, "count": 2, "total": 2},
                             self.answer(read_packet(sock))[5])
            finish(sock)
            self.assertEqual(0, sim.wait())

    def test_resubmit_returns_the_payload_once(self):
        with Simulator("--definitions", REFDATA, "--resubmit", "request") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            payload = items_payload(0, 4)
            sock.sendall(user_request(5, payload, info=(0, 4)))
            resubmit = fields(read_packet(sock))
            self.assertEqual((1225, 7001, bytes.fromhex("00000005")), resubmit[:3])
            self.assertEqual([(2, struct.pack(">I", 30)), (26, GUID)], resubmit[4])
            self.assertEqual(payload, resubmit[5])
            sock.sendall(user_request(6, resubmit[5]))
            self.assertEqual({"offset": 0, "count": 4, "total": 4},
                             self.answer(read_packet(sock))[5])
            finish(sock)
            self.assertEqual(0, sim.wait())

    def test_held_requests_are_cancelled(self):
        with Simulator("--definitions", REFDATA, "--request", "*=hold",
                       "--request-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(user_request(7, items_payload(0, 1)))
            cancel = prolog(1226, context=(7,))
            sock.sendall(cancel)
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())
            with open(self.record) as record:
                self.assertEqual({"requests": 1, "unanswered": 0, "unanswered_peak": 1,
                                  "cancels": [cancel.hex()], "disconnects": 0},
                                 json.load(record))


if __name__ == "__main__":
    unittest.main()
