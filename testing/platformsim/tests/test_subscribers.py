"""The subscribers' side towards a publisher: the plan's requests sent after
a registration answer and after the publisher's own answers, with their
context words and BER payloads (read back with openssl asn1parse), and the record of
what the publisher answered and published."""

import json
import os
import struct
import subprocess
import tempfile
import unittest

from psim import servicedefs, subscribers

from .simclient import Simulator, finish, negotiate, prolog
from .test_registration import PUBLISHING
from .test_requests import fields, read_packet

# SubscriptionResponse: one SubscriptionResult, uts "//a/b/IBM", result 0,
# stream id and handle -2.
SUBSCRIPTION_RESPONSE = bytes.fromhex(
    "3080 A080 3080 8009 2F2F612F622F49424D A180 800100 0000 8201FE 8301FE 0000 0000 0000"
    .replace(" ", ""))
# DesubscriptionResponse: one DesubscriptionResult, result 11, handle -2.
DESUBSCRIPTION_RESPONSE = bytes.fromhex(
    "3080 A080 3080 A080 80010B 0000 8101FE 0000 0000 0000".replace(" ", ""))


def data_event(stream_id, event_id, number, body, event_format=3):
    """A plain subscription-data event, schema-based (format 3) unless said
    otherwise, with the four-word extension (word 0xF5: count 5, sequence
    number, publisher, data source, group); `body` holds the prefix, value
    and padding (format 3) or the tick fields (format 0)."""
    extension = struct.pack(">IIIII", 0xF5, number, 0, 0, 0)
    words = (16 + len(extension) + len(body)) // 4
    return (struct.pack(">QIBBH", stream_id, 0, (event_format << 4) | 4, words, event_id)
            + extension + body)


class SubscribersTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.plan = os.path.join(self.directory.name, "plan.json")
        self.record = os.path.join(self.directory.name, "record.json")

    def tearDown(self):
        self.directory.cleanup()

    def asn1parse(self, payload):
        path = os.path.join(self.directory.name, "payload")
        with open(path, "wb") as out:
            out.write(payload)
        return subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-i", "-in", path],
                              capture_output=True, text=True, check=True).stdout

    def write_plan(self, steps):
        with open(self.plan, "w") as out:
            json.dump({"steps": steps}, out)

    def test_requests_follow_their_triggers_and_answers_are_recorded(self):
        self.write_plan([
            {"after": {"sent": 1275}, "type": 1208, "context": [0x01020304, 0x0A0B0C0D],
             "serviceCode": 7,
             "value": {"topicStringList": ["//a/b/IBM"],
                       "contextList": [{"SourceId": 0, "SequenceNumber": 5}]}},
            {"after": {"received": 1209}, "type": 1210, "context": [9],
             "value": {"subscriptionHandle": ["$handle:0"]}},
            {"after": {"received": 1209, "count": 2}, "type": 1216,
             "value": {"resubscriptionList": [{"topicString": "//a/b/X",
                                               "subscriptionHandle": 3}]}},
        ])
        with Simulator("--subscribers", self.plan, "--subscriber-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(prolog(1274, service_code=120, context=(1,), payload=PUBLISHING))
            self.assertEqual(1275, fields(read_packet(sock))[0])
            subscription = fields(read_packet(sock))
            sock.sendall(prolog(1209, context=(0x01020304, 0x0A0B0C0D),
                                payload=SUBSCRIPTION_RESPONSE))
            desubscription = fields(read_packet(sock))
            sock.sendall(prolog(1211, context=(9,), payload=DESUBSCRIPTION_RESPONSE))
            payload = (struct.pack(">II", 0, 2)
                       + data_event(0xFFFFFFFFFFFFFFFE, 10002, 1,
                                    bytes.fromhex("02 3080A08000000000 000000"))
                       + data_event(5, 10003, 2,
                                    bytes.fromhex("82000014 3080A080300380016100000000 000000")))
            sock.sendall(prolog(1213, context=(0,), payload=payload))
            sock.sendall(prolog(1212, context=(0,), payload=b"\x31\x00"))
            self.assertEqual(b"", finish(sock))

        message_type, service_code, context, _, _, body = subscription
        self.assertEqual((1208, 7, bytes.fromhex("010203040A0B0C0D")),
                         (message_type, service_code, context))
        # openssl reads both payloads: the topic list is [3], the context
        # list [4] with sequence number 5, the handle list [0] with -2.
        parsed = self.asn1parse(body)
        self.assertIn("cont [ 3 ]", parsed)
        self.assertIn("UTF8STRING        ://a/b/IBM", parsed)
        self.assertIn("cont [ 4 ]", parsed)
        self.assertEqual(1210, desubscription[0])
        self.assertEqual(bytes.fromhex("00000009"), desubscription[2])
        parsed = self.asn1parse(desubscription[5])
        self.assertIn("INTEGER           :-02", parsed)

        with open(self.record) as record:
            messages = json.load(record)["messages"]
        self.assertEqual([("sent", 1275), ("sent", 1208), ("received", 1209), ("sent", 1210),
                          ("received", 1211), ("received", 1213), ("received", 1212)],
                         [(m["direction"], m["type"]) for m in messages])
        self.assertEqual([0x01020304, 0x0A0B0C0D], messages[2]["context"])
        result = messages[2]["value"]["subscriptionResult"][0]
        self.assertEqual(("//a/b/IBM", -2, -2, 0),
                         (result["uts"], result["subscriptionStreamId"],
                          result["subscriptionHandle"], result["resultCode"]["result"]))
        self.assertEqual([-2], messages[3]["value"]["subscriptionHandle"])
        desubscribed = messages[4]["value"]["desubscriptionResult"][0]
        self.assertEqual(11, desubscribed["resultCode"]["result"])
        # A one-byte prefix (the value ends where BER says), then a
        # four-byte one with the length: one topic "a".
        self.assertEqual([{"idHigh": 0xFFFFFFFF, "idLow": 0xFFFFFFFE, "eventId": 10002,
                           "number": 1, "extension": 0xF5, "format": 3, "bodyEncoding": 2,
                           "body": "3080a08000000000", "topics": [], "ticks": None,
                           "fields": None},
                          {"idHigh": 0, "idLow": 5, "eventId": 10003, "number": 2,
                           "extension": 0xF5, "format": 3, "bodyEncoding": 2,
                           "body": "3080a080300380016100000000", "topics": ["a"],
                           "ticks": None, "fields": None}],
                         messages[5]["events"])
        # A payload that is not the SEQUENCE of a SubscriptionLost.
        self.assertIsNone(messages[6]["value"])
        self.assertIn("error", messages[6])

    def test_published_fields_are_read_by_the_topic_services_event_type(self):
        # //zelqor/pubdata's Quote (event id 1): BID [0] and ASK [1], both
        # Float64. The subscription answer names stream -3 for its topic.
        definitions = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "servicedefinitions", "provider")
        self.write_plan([
            {"after": {"sent": 1275}, "type": 1208,
             "value": {"topicStringList": ["//zelqor/pubdata/IBM"],
                       "contextList": [{"SourceId": 0, "SequenceNumber": 0}]}}])
        answer = bytes.fromhex(
            ("3080 A080 3080 8014" + b"//zelqor/pubdata/IBM".hex()
             + "A180 800100 0000 8201FD 8301FD 0000 0000 0000").replace(" ", ""))
        # BID 1.25 (5 x 2^-2), ASK -0.5 (-1 x 2^-1): binary REALs of base 2.
        quote = bytes.fromhex("02 3080 8003 80FE05 8103 C0FF01 0000 00".replace(" ", ""))
        # The same quote as tick fields: BID an IEEE_DOUBLE (code 7, a
        # 12-byte short record), ASK null (the 8-byte long record), then a
        # STRING (code 11) of an id that the Quote does not have.
        ticks = bytes.fromhex("380C 0000 3FF4000000000000  3A08 0001 00800000  5808 0005 61620000"
                              .replace(" ", ""))
        stream = 0xFFFFFFFFFFFFFFFD
        cases = [(stream, 1, quote, 3, {"BID": 1.25, "ASK": -0.5}),
                 (stream, 1, ticks, 0, {"BID": 1.25, "ASK": None, "[5]": "ab"}),
                 (stream, 1, ticks[:-4] + b"abcd", 0, None),  # a text without its zero
                 (stream, 2, quote, 3, None),  # no event type of that id
                 (5, 1, quote, 3, None)]       # a stream nobody answered for
        with Simulator("--definitions", definitions, "--subscribers", self.plan,
                       "--subscriber-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(prolog(1274, service_code=120, context=(1,), payload=PUBLISHING))
            self.assertEqual(1275, fields(read_packet(sock))[0])
            self.assertEqual(1208, fields(read_packet(sock))[0])
            sock.sendall(prolog(1209, context=(0,), payload=answer))
            payload = struct.pack(">II", 0, len(cases)) + b"".join(
                data_event(stream_id, event_id, n + 1, body, event_format)
                for n, (stream_id, event_id, body, event_format, _) in enumerate(cases))
            sock.sendall(prolog(1213, context=(0,), payload=payload))
            self.assertEqual(b"", finish(sock))

        with open(self.record) as record:
            messages = json.load(record)["messages"]
        events = [m for m in messages if m["type"] == 1213][0]["events"]
        self.assertEqual([case[-1] for case in cases], [e["fields"] for e in events])
        self.assertEqual([[7, 0, False, "3ff4000000000000"], [7, 1, True, ""],
                          [11, 5, False, "61620000"]], events[1]["ticks"])

    def test_a_string_enumeration_reads_as_the_enumerator_at_its_position(self):
        # //zelqor/pubres's Summary (event id 2): STATUS [9] of TradingStatus,
        # the enumerators OPEN, AUCTION and CLOSED in that order; TRADES [2]
        # a plain Int32 whose LONG stays a number.
        folder = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "servicedefinitions", "resolution")
        event_types = subscribers.EventTypes(servicedefs.load_folder(folder))
        for ticks, expected in (
                ([[4, 9, False, "00000000"]], {"STATUS": "OPEN"}),
                ([[4, 9, False, "00000002"], [4, 2, False, "00000002"]],
                 {"STATUS": "CLOSED", "TRADES": 2}),
                ([[11, 9, True, ""]], {"STATUS": None}),
                # A STRING record keeps its text; no position past the last
                # enumerator, nor below the first, names one.
                ([[11, 9, False, "4f50454e00000000"]], {"STATUS": "OPEN"}),
                ([[4, 9, False, "00000003"]], None),
                ([[4, 9, False, "ffffffff"]], None)):
            self.assertEqual(expected, event_types.read_ticks("//zelqor/pubres", 2, ticks), ticks)

    def test_schema_bodies_are_read_whether_the_length_counts_the_padding_or_not(self):
        value = bytes.fromhex("3003800105")  # SEQUENCE { [0] 5 }: 5 bytes, padding 3
        for data, expected in (
                (bytes.fromhex("8200000C") + value + bytes(3), (2, value)),  # counted
                (bytes.fromhex("82000009") + value + bytes(3), (2, value)),  # not counted
                (bytes.fromhex("02") + value + bytes(2), (2, value)),        # 1-byte prefix
                (bytes.fromhex("8500000C") + value + bytes(3), (5, value + bytes(3))),
                (bytes.fromhex("8200000C") + value + b"\0\0\1", (2, None)),  # not padding
                (bytes.fromhex("82000010") + value + bytes(3), (None, None)),  # past the end
                (bytes.fromhex("82000003"), (None, None))):
            self.assertEqual(expected, subscribers.schema_body(data), data.hex())

    def test_a_plan_that_does_not_hold_together_is_refused(self):
        for steps in ([{"type": 1208}],
                      [{"after": {"sent": 1275}, "type": 1214}],
                      [{"after": {"sent": 1275, "count": 0}, "type": 1208}],
                      [{"after": {"sent": 1275}, "type": 1208, "context": [-1]}]):
            self.write_plan(steps)
            sim = Simulator("--subscribers", self.plan)
            with sim:
                self.assertNotEqual(0, sim.wait(), steps)
                self.assertIn("--subscribers", sim.stderr(), steps)


if __name__ == "__main__":
    unittest.main()
