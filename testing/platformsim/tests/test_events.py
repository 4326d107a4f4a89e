"""Subscription-data messages written from JSON event lists, checked
against the layouts' bytes with struct and hand-written varints."""

import json
import os
import struct
import tempfile
import unittest

from psim import events
from psim.script import EVENTS, Script, ScriptError, parse_action

from .simclient import Simulator, connectask, expected_greeting, finish, send


def header(sid, time, flags, words, eid):
    return struct.pack(">QIBBH", sid, time, flags, words, eid)


class VarintTest(unittest.TestCase):
    def test_groups_most_significant_first(self):
        cases = [(0, "00"), (127, "7f"), (128, "8100"), (300, "822c"), (1000, "8768"),
                 (2**32 - 1, "8fffffff7f"), (2**63, "81" + "80" * 8 + "00")]
        for value, hex_text in cases:
            self.assertEqual(hex_text, events.varint(value).hex(), value)


class PlainEventTest(unittest.TestCase):
    def test_header_forms(self):
        self.assertEqual(header(5, 6, 0x10, 6, 7) + struct.pack(">fI", 1.5, 9),
                         events.plain_event({"format": 1, "streamId": 5, "eventTime": 6, "eventId": 7,
                                             "value": 1.5, "size": 9}))
        # A large id takes the long form; its high half at bytes 18-19.
        self.assertEqual(header(0, 0, 0x01, 5, 0) + struct.pack(">HH", 0, 1),
                         events.plain_event({"format": 0, "eventId": 0x10000}))
        # The extension: descriptor word count, presence bits, subtype bits.
        self.assertEqual(header(0, 0, 0x0C, 7, 1) + struct.pack(">III", 0x00000993, 11, 44),
                         events.plain_event({"format": 0, "traceFlag": True, "extension": {
                             "seqno": 11, "groupId": 44, "eventSubType": 1, "initpaintType": 2}}))
        # Trailers: the short flags alone on CLASSIC64, both on a hybrid.
        self.assertEqual(header(0, 0, 0x52, 8, 1) + struct.pack(">dII", 2.5, 3, 0x77),
                         events.plain_event({"format": 5, "value": 2.5, "size": 3, "trailer": {"short": 0x77}}))
        self.assertEqual(header(0, 0, 0x22, 10, 1) + struct.pack(">fI", 0.5, 1)
                         + struct.pack(">HH", 4 << 11 | 8, 9) + b"ABCD" + struct.pack(">II", 1, 2),
                         events.plain_event({"format": 2, "value": 0.5, "size": 1,
                                             "fields": [{"id": 9, "type": 4, "data": "41424344"}],
                                             "trailer": {"short": 1, "long": 2}}))

    def test_records(self):
        self.assertEqual(struct.pack(">HH", 11 << 11 | 12, 3) + b"hello\0\0\0",
                         events.field_record({"id": 3, "type": 11, "data": b"hello".hex()}))
        self.assertEqual(struct.pack(">HHI", 4 << 11 | 0x208, 4, 0x800000),
                         events.field_record({"id": 4, "type": 4, "null": True}))
        self.assertEqual(struct.pack(">HHI", 17 << 11 | 0x204, 5, 1) + bytes(508),
                         events.field_record({"id": 5, "type": 17, "data": "00" * 508}))

    def test_schema_bodies(self):
        self.assertEqual(header(0, 0, 0x30, 7, 1) + b"\x02" + b"0123456789" + b"\0",
                         events.plain_event({"format": 3, "prefix": 1, "encoding": 2,
                                             "body": b"0123456789".hex()}))
        self.assertEqual(header(0, 0, 0x30, 10, 1) + bytes.fromhex("82000010") + b"0123456789\0\0"
                         + struct.pack(">HH", 4 << 11 | 8, 1) + b"AAAA",
                         events.plain_event({"format": 3, "prefix": 4, "encoding": 2,
                                             "body": b"0123456789".hex(),
                                             "fields": [{"id": 1, "type": 4, "data": b"AAAA".hex()}]}))

    def test_payload(self):
        data = events.payload([{"format": 4, "body": "01"}])
        self.assertEqual(struct.pack(">II", 0, 1) + header(0, 0, 0x40, 5, 1) + bytes.fromhex("01000000"),
                         data)


class CompactedEventTest(unittest.TestCase):
    def test_layout(self):
        registers = events._Registers()
        classic = {"format": 1, "eventId": 1, "streamId": 5, "eventTime": 6, "value": 1.5, "size": 2}
        # flags 0x3B: id 1, streamID, eventTime, 4-byte value, size.
        self.assertEqual("3b" + "05" + "06" + struct.pack(">f", 1.5).hex() + "02",
                         events.compacted_event(classic, registers).hex())
        # Repeated: the single byte 0x20.
        self.assertEqual("20", events.compacted_event(classic, registers).hex())
        # Event id 1000 as a varint; CLASSIC64 always has a format byte.
        self.assertEqual("84" + "50" + "8768" + struct.pack(">d", 2.0).hex(),
                         events.compacted_event({"format": 5, "eventId": 1000, "streamId": 5,
                                                        "eventTime": 6, "value": 2.0, "size": 2},
                                                       registers).hex())
        # Trailer code 4: a new short flags value alone.
        self.assertEqual("a0" + "14" + "33",
                         events.compacted_event({"format": 1, "streamId": 5, "eventTime": 6, "value": 1.5,
                                                 "size": 2, "trailer": {"short": 0x33}}, registers).hex())

    def test_extension_codes(self):
        registers = events._Registers()
        first = {"format": 3, "prefix": 4, "body": "", "streamId": 0xFFFFFFFFFFFFFFFF,
                 "eventTime": 0xFFFFFFFF,
                 "extension": {"seqno": 1, "publisherId": 2, "dataSourceId": 3, "groupId": 4}}
        # Codes 2 and the seqno bit: 0x55; then codes 1 and a new seqno: 0x2B.
        self.assertEqual("a0" + "38" + "55" + "04030201" + "01" + "82000004",
                         events.compacted_event(first, registers).hex())
        second = dict(first, extension=dict(first["extension"], seqno=9))
        self.assertEqual("a0" + "38" + "2b" + "09" + "01" + "82000004",
                         events.compacted_event(second, registers).hex())
        subtype = dict(first, extension={"initpaintType": 2})
        self.assertEqual("a0" + "38" + "80" + "08" + "01" + "82000004",
                         events.compacted_event(subtype, registers).hex())


class EventsActionTest(unittest.TestCase):
    def write(self, document):
        handle, path = tempfile.mkstemp(suffix=".json")
        with os.fdopen(handle, "w") as out:
            json.dump(document, out)
        self.addCleanup(os.unlink, path)
        return path

    def test_parse(self):
        path = self.write({"events": [{"format": 1}], "compacted": True})
        action = parse_action("events:" + path)
        self.assertEqual(EVENTS, action.kind)
        self.assertEqual(events.message([{"format": 1}], True), action.data)
        self.assertEqual(1213, struct.unpack(">H", action.data[2:4])[0])
        with self.assertRaises(ScriptError):
            parse_action("events:/nonexistent/events.json")
        with self.assertRaises(ScriptError):
            Script().add("session=events:" + self.write({"events": [{"format": 2, "extension": {}}]}))

    def test_sent_at_the_session_step(self):
        document = {"events": [{"format": 0, "eventId": 1000,
                                "fields": [{"id": 1, "type": 4, "data": "01020304"}]}]}
        path = self.write(document)
        with Simulator("--at", "session=events:" + path) as sim:
            sock = sim.connect()
            send(sock, connectask())
            received = finish(sock)
        framed = events.message(document["events"])
        self.assertTrue(received.startswith(expected_greeting(sim.port)))
        self.assertTrue(received.endswith(framed), received.hex())
        self.assertEqual(struct.pack(">II", 0, 1) + header(0, 0, 0, 6, 1000)
                         + struct.pack(">HH", 4 << 11 | 8, 1) + bytes([1, 2, 3, 4]), framed[-32:])


if __name__ == "__main__":
    unittest.main()
