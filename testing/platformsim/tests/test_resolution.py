"""Topic resolution: the resolution payloads' codec, judged by the test's own
BER reading, and the answers to RESOLVE_REQUEST (1206) and object-id REQUEST
(1214) in each mode, with the record of what was received."""

import json
import os
import struct
import tempfile
import unittest

from psim import resolution

from .simclient import Simulator, finish, negotiate, prolog, recv_exact
from .test_routable import children, ctx, fields, integer, member, read_tlv, seq, tlv, utf8s

GUID = bytes(range(16))
CONTEXT = 0x01000080
DEFINITIONS = os.path.join(os.path.dirname(__file__), "..", "..", "servicedefinitions",
                           "resolution")
OBJECT_ID_CODE = 7201


def text_of(body):
    return body.decode("utf-8")


class CodecTest(unittest.TestCase):
    def test_resolve_request_reads_and_writes_the_same_bytes(self):
        written = seq(ctx(0, utf8s(["//ns/svc/a", "//ns/svc/b"]), True), ctx(2, integer(1)))
        value = resolution.decode_resolve_request(written)
        self.assertEqual({"topicStringList": ["//ns/svc/a", "//ns/svc/b"],
                          "originalUniqueTopicStringList": [], "reason": 1}, value)
        for style in ("indefinite", "definite", "mixed"):
            again = resolution.encode_resolve_request(["//ns/svc/a", "//ns/svc/b"], reason=1,
                                                      style=style)
            self.assertEqual(value, resolution.decode_resolve_request(again))
            tag, body, _ = read_tlv(again)
            self.assertEqual(0x30, tag)
            self.assertEqual([b"//ns/svc/a", b"//ns/svc/b"],
                             [inner for _, inner in children(member(body, 0))])

    def test_resolve_response_both_ways(self):
        payload = resolution.encode_resolve_response([
            resolution.resolve_result("//ns/svc/a", "//ns/svc/A"),
            resolution.resolve_result("//ns/svc/b", None, 2)], style="definite")
        tag, body, _ = read_tlv(payload)
        results = [inner for _, inner in children(member(body, 0))]
        self.assertEqual(2, len(results))
        self.assertEqual(b"//ns/svc/a", member(results[0], 0))
        self.assertEqual(b"\x00", member(member(results[0], 1), 0))
        self.assertEqual(b"//ns/svc/A", member(results[0], 2))
        self.assertEqual(b"\x02", member(member(results[1], 1), 0))
        self.assertIsNone(member(results[1], 2))
        decoded = resolution.decode_resolve_response(payload)["resolveResult"]
        self.assertEqual([("//ns/svc/a", 0, "//ns/svc/A"), ("//ns/svc/b", 2, None)],
                         [(r["topicString"], r["responseCode"]["result"], r["uniqueTopicString"])
                          for r in decoded])

    def test_object_id_request_and_response_both_ways(self):
        written = seq(ctx(0, seq(ctx(0, b"//a/b/c"), ctx(1, b"PS"), ctx(2, integer(0)))
                          + seq(ctx(0, b"//a/b/d"), ctx(1, b""), ctx(2, integer(1))), True))
        value = resolution.decode_object_id_resolve_request(written)
        self.assertEqual([("//a/b/c", "PS", 0), ("//a/b/d", "", 1)],
                         [(t["topicString"], t["pricingSource"], t["correlationId"])
                          for t in value["topics"]])
        self.assertEqual(value, resolution.decode_object_id_resolve_request(
            resolution.encode_object_id_resolve_request([("//a/b/c", "PS", 0),
                                                         ("//a/b/d", "", 1)])))
        # The choice sits in [0]: [0] responseError, [1] the result list.
        error = resolution.encode_object_id_resolve_response(
            {"responseError": resolution.error_info(7, "refused", category="BAD")},
            style="definite")
        _, body, _ = read_tlv(error)
        info = member(member(body, 0), 0)
        self.assertEqual((b"psim", b"\x07", b"BAD", b"refused"),
                         tuple(member(info, n) for n in range(4)))
        results = resolution.encode_object_id_resolve_response(
            {"objectIdResolveResult": [resolution.object_id_result("//a/b/c", "//a/b/C", 3)]},
            style="definite")
        _, body, _ = read_tlv(results)
        (_, result), = children(member(member(body, 0), 1))
        self.assertEqual((b"//a/b/c", None, b"//a/b/C", b"\x03"),
                         tuple(member(result, n) for n in range(4)))
        for value in ({"responseError": resolution.error_info(1, "x", subcategory="S")},
                      {"objectIdResolveResult": [resolution.object_id_result(
                          "//a/b/c", "", 0, resolution.error_info(7, "no"))]}, {}):
            self.assertEqual(value, resolution.decode_object_id_resolve_response(
                resolution.encode_object_id_resolve_response(value)))


def resolve_packet(message_type, service_code, payload):
    packet = prolog(message_type, service_code=service_code, context=(CONTEXT,),
                    options=[(26, GUID)], payload=payload)
    return packet[:16] + b"\x02" + packet[17:]


def read_answer(sock):
    head = recv_exact(sock, 8)
    return fields(head + recv_exact(sock, struct.unpack(">I", head[4:8])[0] - 8))


class AnsweringTest(unittest.TestCase):
    def converse(self, mode, packets, answers):
        """Sends `packets` to a simulator in `mode`; the first `answers`
        answers (type, flags, options, payload) and the record."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "resolution.json")
            with Simulator("--definitions", DEFINITIONS, "--resolution", mode,
                           "--resolution-record", path) as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                for packet in packets:
                    sock.sendall(packet)
                got = []
                for _ in range(answers):
                    message_type, context, flags, encoding, options, payload = read_answer(sock)
                    self.assertEqual(struct.pack(">I", CONTEXT), context)
                    self.assertEqual(2, encoding)
                    got.append((message_type, flags, dict(options), payload))
                rest = finish(sock)
                self.assertEqual(b"", rest)
                with open(path) as record:
                    return got, json.load(record)["requests"]

    def test_resolve_requests_in_each_mode(self):
        topics = ["//ns/svc/a", "//ns/svc/b", "//ns/svc/c"]
        request = resolve_packet(1206, 31, resolution.encode_resolve_request(topics))
        rows = [
            ("ok", [(0, topics, [0, 0, 0], topics)]),
            ("rename", [(0, topics, [0, 0, 0], [t + "~r" for t in topics])]),
            ("split", [(1, topics[:1], [0], topics[:1]), (0, topics[1:], [0, 0], topics[1:])]),
            ("leave-last", [(0, topics[:2], [0, 0], topics[:2])]),
            ("error", [(0, topics, [2, 2, 2], [None] * 3)]),
            ("illegal", [(0, topics, [0, 0, 0], ["abc"] * 3)]),
        ]
        for mode, expected in rows:
            with self.subTest(mode=mode):
                got, record = self.converse(mode, [request], len(expected))
                for (message_type, flags, options, payload), (partial, names, codes, unique) \
                        in zip(got, expected):
                    self.assertEqual(1207, message_type)
                    self.assertEqual(partial, flags & 1)
                    self.assertEqual(GUID, options[26])
                    results = resolution.decode_resolve_response(payload)["resolveResult"]
                    self.assertEqual(names, [r["topicString"] for r in results])
                    self.assertEqual(codes, [r["responseCode"]["result"] for r in results])
                    self.assertEqual(unique, [r["uniqueTopicString"] for r in results])
                self.assertEqual([{"type": 1206, "service_code": 31, "topics": topics,
                                   "mode": mode,
                                   "payload": resolution.encode_resolve_request(topics).hex(),
                                   "answers": [[1207, bool(partial)]
                                               for partial, _, _, _ in expected]}],
                                 record)

    def test_silence_and_undecodable(self):
        request = resolve_packet(1206, 31, resolution.encode_resolve_request(["//ns/svc/a"]))
        got, record = self.converse("silence", [request], 0)
        self.assertEqual(["//ns/svc/a"], record[0]["topics"])
        self.assertEqual([], record[0]["answers"])
        got, _ = self.converse("undecodable", [request], 1)
        self.assertEqual(1207, got[0][0])
        with self.assertRaises(Exception):
            resolution.decode_resolve_response(got[0][3])

    def test_object_id_requests_in_each_mode(self):
        entries = [("//zelqor/pubobj/a", "PS", 0), ("//zelqor/pubobj/b", "PS", 1)]
        request = resolve_packet(1214, OBJECT_ID_CODE,
                                 resolution.encode_object_id_resolve_request(entries))
        names = [e[0] for e in entries]
        rows = [
            ("ok", [(0, {"results": names, "resolved": names, "errors": [None, None]})]),
            ("split", [(1, {"results": names[:1], "resolved": names[:1], "errors": [None]}),
                       (0, {"results": names[1:], "resolved": names[1:], "errors": [None]})]),
            ("error", [(0, {"results": names, "resolved": ["", ""], "errors": [7, 7]})]),
            ("errorinfo", [(0, {"error": (7, "BAD_SERVICE", "refused")})]),
        ]
        for mode, expected in rows:
            with self.subTest(mode=mode):
                got, record = self.converse(mode, [request], len(expected))
                for (message_type, flags, options, payload), (partial, want) in zip(got,
                                                                                    expected):
                    self.assertEqual(1215, message_type)
                    self.assertEqual(partial, flags & 1)
                    self.assertEqual(GUID, options[26])
                    value = resolution.decode_object_id_resolve_response(payload)
                    if "error" in want:
                        info = value["responseError"]
                        self.assertEqual(want["error"],
                                         (info["code"], info["category"], info["errorMessage"]))
                        continue
                    results = value["objectIdResolveResult"]
                    self.assertEqual(want["results"], [r["topicString"] for r in results])
                    self.assertEqual(want["resolved"], [r["resolvedTopicString"] for r in results])
                    self.assertEqual(want["errors"], [r["resolveError"] and
                                                      r["resolveError"]["code"] for r in results])
                    self.assertEqual([names.index(r["topicString"]) for r in results],
                                     [r["correlationId"] for r in results])
                self.assertEqual(1214, record[0]["type"])
                self.assertEqual(OBJECT_ID_CODE, record[0]["service_code"])
                self.assertEqual([list(e) for e in entries], record[0]["topics"])

    def test_other_requests_are_left_to_the_other_services(self):
        # A REQUEST to a code no ObjectIdResolveRequest operation has is not
        # a resolution: nothing is recorded.
        other = resolve_packet(1214, 7999, resolution.encode_object_id_resolve_request([]))
        _, record = self.converse("ok", [other], 0)
        self.assertEqual([], record)


if __name__ == "__main__":
    unittest.main()
