"""Subscription-data messages written from JSON event lists, checked
against the layouts' bytes with struct and hand-written varints."""

import datetime
import json
import os
import struct
import subprocess
import tempfile
import unittest

from psim import events
from psim.script import EVENTS, Script, ScriptError, parse_action

from .simclient import Simulator, connectask, expected_greeting, finish, send

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
ADMIN_DEFINITION = os.path.join(REPOSITORY, "src", "services", "adminservicedefinition.xml")
UTC = datetime.timezone.utc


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
        # The item length counts the prefix, the body and its padding.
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


def epoch_seconds(*parts):
    """Seconds since 1970 of a UTC date and time, by Python's datetime."""
    return int(datetime.datetime(*parts, tzinfo=UTC).timestamp())


class ValueEncodingTest(unittest.TestCase):
    def test_each_type_code(self):
        cases = [
            (0, "x", None, b"x"),
            (1, 200, None, bytes([200])),
            (2, -1, None, struct.pack(">h", -1)),
            (3, 65535, None, struct.pack(">H", 65535)),
            (4, -123, None, struct.pack(">i", -123)),
            (5, 2**32 - 1, None, struct.pack(">I", 2**32 - 1)),
            (14, -5, None, struct.pack(">q", -5)),
            (15, 2**63, None, struct.pack(">Q", 2**63)),
            (6, 1.5, None, struct.pack(">f", 1.5)),
            (7, 0.1, None, struct.pack(">d", 0.1)),
            (8, "2024-02-29", None, struct.pack(">i", 20240229)),
            (8, 20230229, None, struct.pack(">i", 20230229)),
            (9, "23:59:59", None, struct.pack(">i", 86399)),
            (10, "2024-03-05", None, struct.pack(">i", 20240305)),
            (10, "01:01:01", None, struct.pack(">i", 3661)),
            (10, 86400, None, struct.pack(">i", 86400)),
            (11, "abc", None, b"abc\0"),
            (11, "a\0b", None, b"a\0b\0"),
            (11, "\u00e9", None, b"\xc3\xa9\0"),
            (13, True, None, b"\x01"),
            (13, False, None, b"\x00"),
            (16, "2024-03-05T15:07:09.250+01:00", None, bytes.fromhex("65E7270D00FA003C")),
            (16, "2024-03-05T14:07:09-05:00", None,
             struct.pack(">IHh", epoch_seconds(2024, 3, 5, 19, 7, 9), 0, -300)),
            (16, "2106-02-07T06:28:15+00:00", None, struct.pack(">IHh", 2**32 - 1, 0, 0)),
            (16, {"seconds": 0, "milliseconds": 1000, "offset": 1441}, None,
             struct.pack(">IHh", 0, 1000, 1441)),
            (18, "00:00:01", "ms", struct.pack(">i", 1000)),
            (18, 86400000, "ms", struct.pack(">i", 86400000)),
            (18, "01:02:03.004005006007", None, bytes.fromhex("000D3A0D6B373AB7")),
            (18, "23:59:59.999999999999", "ps", struct.pack(">q", 86400 * 10**12 - 1)),
        ]
        for code, value, unit, expected in cases:
            field = {"id": 1, "type": code, "value": value}
            if unit is not None:
                field["unit"] = unit
            self.assertEqual(expected, events.field_data(field), (code, value))

    def test_records_are_padded_to_words(self):
        # The text, one NUL, then zero bytes to the word: "abc" 8 bytes,
        # "abcd" 12.
        self.assertEqual(struct.pack(">HH", 11 << 11 | 8, 4) + b"abc\0",
                         events.field_record({"id": 4, "type": 11, "value": "abc"}))
        self.assertEqual(struct.pack(">HH", 11 << 11 | 12, 4) + b"abcd\0\0\0\0",
                         events.field_record({"id": 4, "type": 11, "value": "abcd"}))
        self.assertEqual(struct.pack(">HH", 13 << 11 | 8, 5) + b"\x01\0\0\0",
                         events.field_record({"id": 5, "type": 13, "value": True}))
        self.assertEqual(struct.pack(">HH", 18 << 11 | 8, 3) + struct.pack(">i", 1000),
                         events.field_record({"id": 3, "type": 18, "value": 1000, "unit": "ms"}))

    def test_refused_values(self):
        cases = [
            (0, "ab", None), (0, 256, None), (2, 40000, None), (3, -1, None), (4, "1", None),
            (4, True, None), (15, 2**64, None), (6, 1e300, None), (7, "1.5", None),
            (8, "2023-02-29", None), (9, "24:00:00", None), (9, "12:00:00.5", None),
            (10, "noon", None), (11, 5, None), (13, 1, None),
            (16, "2024-03-05T15:07:09", None), (16, "1969-12-31T23:59:59+00:00", None),
            (16, "2106-02-07T06:28:16+00:00", None), (16, "2024-03-05T15:07:09.000500+00:00", None),
            (16, {"offset": 40000}, None), (18, "00:00:00.0005", "ms"), (18, 1, "us"),
            (18, "25:00:00", None), (12, 1, None), (17, 1, None),
        ]
        for code, value, unit in cases:
            field = {"id": 1, "type": code, "value": value}
            if unit is not None:
                field["unit"] = unit
            with self.assertRaises(events.EventsError, msg=(code, value)):
                events.field_data(field)
        with self.assertRaises(events.EventsError):
            events.field_data({"id": 1, "type": 4, "value": 1, "data": "00000001"})


def asn1parse(data, *options):
    judged = subprocess.run(["openssl", "asn1parse", "-inform", "DER"] + list(options), input=data,
                            capture_output=True, timeout=30)
    return judged.returncode, judged.stdout.decode("utf-8", "replace")


class BerBodyTest(unittest.TestCase):
    TREE = {"tag": 16, "children": [
        {"class": "context", "tag": 0, "int": 42},
        {"class": "context", "tag": 3, "text": "abc"},
        {"class": "context", "tag": 8, "children": [{"tag": 2, "int": 1}, {"tag": 2, "int": -300}]},
        {"class": "context", "tag": 9, "hex": "0102"},
    ]}

    def test_definite_body_matches_openssl_genconf(self):
        with tempfile.TemporaryDirectory() as folder:
            config = os.path.join(folder, "tick.cnf")
            with open(config, "w") as out:
                out.write("asn1=SEQUENCE:tick\n[tick]\na=IMPLICIT:0,INTEGER:42\n"
                          "b=IMPLICIT:3,UTF8String:abc\nc=IMPLICIT:8,SEQUENCE:arr\n"
                          "d=IMPLICIT:9,FORMAT:HEX,OCTETSTRING:0102\n"
                          "[arr]\nx=INTEGER:1\ny=INTEGER:-300\n")
            der = os.path.join(folder, "tick.der")
            subprocess.run(["openssl", "asn1parse", "-genconf", config, "-out", der, "-noout"],
                           check=True, capture_output=True, timeout=30)
            with open(der, "rb") as source:
                expected = source.read()
        event = events.plain_event({"format": 3, "prefix": 4, "encoding": 2, "ber": self.TREE,
                                    "berStyle": "definite"})
        self.assertEqual(expected, event[20:20 + len(expected)])
        padded = (len(expected) + 3) // 4 * 4
        self.assertEqual(0x82000000 | (4 + padded), struct.unpack(">I", event[16:20])[0])
        self.assertEqual(bytes(padded - len(expected)), event[20 + len(expected):20 + padded])

    def test_indefinite_body_read_by_openssl(self):
        event = events.plain_event({"format": 3, "prefix": 1, "ber": self.TREE})
        body = event[17:]
        self.assertEqual(b"\x30\x80", body[:2])
        code, text = asn1parse(body.rstrip(b"\0") + b"\0\0")
        self.assertEqual(0, code, text)
        self.assertIn("l=inf  cons: SEQUENCE", text)
        self.assertIn("prim: cont [ 0 ]", text)
        self.assertIn("l=inf  cons: cont [ 8 ]", text)
        self.assertIn("prim: INTEGER           :-012C", text)

    def test_refused_bodies(self):
        for event in ({"format": 3, "ber": {"type": "ServiceAvailable", "value": {}}},
                      {"format": 3, "ber": {"tag": 2}},
                      {"format": 3, "ber": {"tag": 2, "int": 1, "text": "a"}},
                      {"format": 3, "ber": {"class": "other", "tag": 2, "int": 1}},
                      {"format": 3, "ber": {"tag": 2, "int": 1}, "berStyle": "long"},
                      {"format": 3, "ber": {"tag": 2, "int": 1}, "body": "00"},
                      {"format": 0, "ber": {"tag": 2, "int": 1}}):
            with self.assertRaises(events.EventsError, msg=event):
                events.payload([event])


class AdminDataTest(unittest.TestCase):
    """Type 1253: the admin events ServiceAvailable (5), TopicAvailable (1)
    and SlowConsumerWarning (101), their bodies written by the admin
    service's definition."""

    DOCUMENT = {"messageType": 1253, "events": [
        {"format": 3, "streamId": 9, "eventId": 5,
         "ber": {"type": "ServiceAvailable", "value": {"serviceName": "//zelqor/ticks"}}},
        {"format": 3, "streamId": 9, "eventId": 1,
         "ber": {"type": "TopicAvailable", "value": {"topic": "/ticker/ABC"}}},
        {"format": 3, "streamId": 9, "eventId": 101,
         "ber": {"type": "SlowConsumerWarning", "value": {}}},
    ]}

    def write(self, folder, document):
        document = dict(document, definition=os.path.relpath(ADMIN_DEFINITION, folder))
        path = os.path.join(folder, "admin.json")
        with open(path, "w") as out:
            json.dump(document, out)
        return path

    def test_events_and_bodies(self):
        with tempfile.TemporaryDirectory() as folder:
            framed = events.load(self.write(folder, self.DOCUMENT))
        self.assertEqual(1253, struct.unpack(">H", framed[2:4])[0])
        data = framed[24:]
        self.assertEqual((0, 3), struct.unpack(">II", data[:8]))
        position = 8
        bodies = []
        for expected_id in (5, 1, 101):
            stream, _, flags, words, event_id = struct.unpack(">QIBBH", data[position:position + 16])
            self.assertEqual((9, 0x30, expected_id), (stream, flags, event_id))
            item = struct.unpack(">I", data[position + 16:position + 20])[0]
            self.assertEqual(0x82, item >> 24)
            bodies.append(data[position + 20:position + 16 + (item & 0xFFFFFF)])
            position += 4 * words
        self.assertEqual(len(data), position)
        # openssl reads a SEQUENCE holding [0] with the text at the
        # offset and length it reports.
        for body, text in ((bodies[0], b"//zelqor/ticks"), (bodies[1], b"/ticker/ABC")):
            code, parsed = asn1parse(body)
            self.assertEqual(0, code, parsed)
            self.assertIn("0:d=0  hl=2 l=inf  cons: SEQUENCE", parsed)
            self.assertIn("2:d=1  hl=2 l=%4d prim: cont [ 0 ]" % len(text), parsed)
            self.assertEqual(text, body[4:4 + len(text)])
        self.assertEqual(b"\x30\x80\x00\x00", bodies[2])

    def test_refused_documents(self):
        with tempfile.TemporaryDirectory() as folder:
            for document in (dict(self.DOCUMENT, messageType=1214),
                             {"events": [{"format": 3, "ber": {"type": "NoSuchType"}}]},
                             {"events": [{"format": 3, "ber": {"type": "AdminEvents", "value": {
                                 "SlowConsumerWarning": {}, "SlowConsumerWarningCleared": {}}}}]}):
                with self.assertRaises(events.EventsError, msg=document):
                    events.load(self.write(folder, document))

    def test_sent_at_the_session_step(self):
        with tempfile.TemporaryDirectory() as folder:
            path = self.write(folder, self.DOCUMENT)
            framed = events.load(path)
            with Simulator("--at", "session=events:" + path) as sim:
                sock = sim.connect()
                send(sock, connectask())
                received = finish(sock)
        self.assertTrue(received.endswith(framed), received.hex())


if __name__ == "__main__":
    unittest.main()
