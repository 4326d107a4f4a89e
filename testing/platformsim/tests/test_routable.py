"""Routable requests (subscription, resubscription, desubscription,
resolve-and-route, route, open): what the simulator reads of each, how it
answers it in every mode, and its record.  Requests are written and answers
read with the small BER helpers below, apart from the simulator's own."""

import json
import os
import struct
import tempfile
import unittest

from .simclient import Simulator, finish, negotiate, prolog, recv_exact, recv_until_closed

GUID = bytes(range(16))
CONTEXT = 0x01000080


# ---- BER of the test's own (definite lengths) ------------------------------

def tlv(tag, body):
    if len(body) < 128:
        length = bytes([len(body)])
    else:
        octets = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + body


def ctx(number, body, constructed=False):
    return tlv(0x80 | (0x20 if constructed else 0) | number, body)


def integer(value):
    return value.to_bytes(max(1, (value + (value < 0)).bit_length() // 8 + 1), "big", signed=True)


def seq(*members):
    return tlv(0x30, b"".join(members))


def read_tlv(data, position=0):
    """(tag, body, end) of the value at `position` (definite or indefinite)."""
    tag = data[position]
    length = data[position + 1]
    position += 2
    if length == 0x80:
        start = position
        while data[position:position + 2] != b"\0\0":
            position = read_tlv(data, position)[2]
        return tag, data[start:position], position + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[position:position + count], "big")
        position += count
    return tag, data[position:position + length], position + length


def children(body):
    values = []
    position = 0
    while position < len(body):
        tag, inner, position = read_tlv(body, position)
        values.append((tag, inner))
    return values


def member(body, tag):
    for found, inner in children(body):
        if found & 0x1F == tag and found & 0xC0 == 0x80:
            return inner
    return None


def results_of(payload):
    """The result elements of a response: the bodies inside its [0] list."""
    tag, body, _ = read_tlv(payload)
    assert tag == 0x30
    return [inner for _, inner in children(member(body, 0) or b"")]


def utf8s(values):
    return b"".join(tlv(0x0C, value.encode()) for value in values)


REQUESTS = {
    "subscription": (1208, seq(ctx(1, b"\0"), ctx(2, b"\0"),
                               ctx(3, utf8s(["a", "b", "c"]), True))),
    "resubscription": (1216, seq(ctx(0, b"\0"), ctx(1, seq(ctx(0, b"a"), ctx(1, integer(7)))
                                                    + seq(ctx(0, b"b"), ctx(1, integer(8)))
                                                    + seq(ctx(0, b"c"), ctx(1, integer(9))),
                                                    True))),
    "desubscription": (1210, seq(ctx(0, tlv(2, integer(-3)) + tlv(2, integer(5))
                                     + tlv(2, integer(7)), True))),
    "resolveandroute": (1288, seq(ctx(0, seq(ctx(0, integer(0)), ctx(1, b"a"))
                                      + seq(ctx(0, integer(1)), ctx(1, b"b"))
                                      + seq(ctx(0, integer(2)), ctx(1, b"c")), True),
                                  ctx(1, ctx(0, seq(ctx(0, ctx(1, b"r1"), True))
                                             + seq(ctx(0, ctx(1, b"r2"), True)), True),
                                      True))),
    "route": (1286, seq(ctx(0, seq(ctx(0, integer(0)), ctx(1, b"a"))
                            + seq(ctx(0, integer(1)), ctx(1, b"b"))
                            + seq(ctx(0, integer(2)), ctx(1, b"c")), True),
                        ctx(1, ctx(0, seq(ctx(0, ctx(1, b"r1"), True)), True), True))),
    "open": (1290, seq(ctx(0, seq(ctx(0, integer(0)), ctx(1, b"a"), ctx(2, b"", True))
                           + seq(ctx(0, integer(1)), ctx(1, b"b"), ctx(3, b"", True))
                           + seq(ctx(0, integer(2)), ctx(1, b"c")), True))),
}
ENTRIES = {
    "subscription": ["a", "b", "c"],
    "resubscription": [["a", 7], ["b", 8], ["c", 9]],
    "desubscription": [-3, 5, 7],
    "resolveandroute": [[0, "a"], [1, "b"], [2, "c"]],
    "route": [[0, "a"], [1, "b"], [2, "c"]],
    "open": [[0, "a"], [1, "b"], [2, "c"]],
}


def packet_of(kind, feature=None):
    message_type, payload = REQUESTS[kind]
    options = [(26, GUID)]
    if feature is not None:
        value = feature.encode() + b"\0"
        value += bytes(4 - len(value) % 4)
        options.append((1047, value))
    packet = prolog(message_type, service_code=0, context=(CONTEXT,), options=options,
                    payload=payload)
    return packet[:16] + b"\x02" + packet[17:]  # payload encoding BER


def read_packet(sock):
    head = recv_exact(sock, 8)
    return head + recv_exact(sock, struct.unpack(">I", head[4:8])[0] - 8)


def fields(packet):
    """(type, context bytes, flags, encoding, options, payload) of a packet."""
    (_, _, message_type, packet_bytes, prolog_words, context_byte, header_words,
     _, encoding, _, flags) = struct.unpack(">BBHIHBBIBBH", packet[:20])
    context_words = context_byte & 0x3F
    start = header_words * 4
    context = packet[start:start + context_words * 4]
    position = start + context_words * 4
    options = []
    while position < prolog_words * 4:
        option_type, length = struct.unpack(">HH", packet[position:position + 4])
        options.append((option_type, packet[position + 4:position + length * 4]))
        position += length * 4
    payload = packet[prolog_words * 4:packet_bytes - (context_byte >> 6)]
    return message_type, context, flags, encoding & 0x0F, options, payload


def key_of(kind, result):
    """The key a result names, as the record names the entries."""
    if kind == "subscription":
        return member(result, 0).decode()
    if kind == "resubscription":
        return [member(result, 0).decode(), int.from_bytes(member(result, 3), "big", signed=True)]
    if kind == "desubscription":
        return int.from_bytes(member(result, 1), "big", signed=True)
    if kind == "route":
        return [int.from_bytes(body, "big", signed=True) for _, body in children(member(result, 0))]
    return int.from_bytes(member(result, 0), "big", signed=True)


def keys(kind, payload):
    found = [key_of(kind, result) for result in results_of(payload)]
    if kind == "route":
        return [route_id for ids in found for route_id in ids]
    return found


def expected_keys(kind, entries):
    if kind in ("resolveandroute", "route", "open"):
        return [entry[0] for entry in entries]
    return list(entries)


class RoutableTest(unittest.TestCase):
    def setUp(self):
        handle, self.record = tempfile.mkstemp()
        os.close(handle)

    def tearDown(self):
        os.unlink(self.record)

    def read_record(self):
        with open(self.record) as record:
            return json.load(record)["requests"]

    def test_each_kind_is_read_and_answered_with_a_success_per_entry(self):
        with Simulator("--routable-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            for kind in REQUESTS:
                sock.sendall(packet_of(kind, feature="ab" if kind == "open" else None))
                answer = fields(read_packet(sock))
                self.assertEqual((REQUESTS[kind][0] + 1, struct.pack(">I", CONTEXT), 0, 2),
                                 answer[:4], kind)
                self.assertEqual([(26, GUID)], answer[4], kind)
                self.assertEqual(expected_keys(kind, ENTRIES[kind]), keys(kind, answer[5]), kind)
            self.assertEqual(b"", finish(sock))
        record = self.read_record()
        self.assertEqual([REQUESTS[kind][0] for kind in REQUESTS], [r["type"] for r in record])
        for entry, kind in zip(record, REQUESTS):
            self.assertEqual(ENTRIES[kind], entry["entries"], kind)
            self.assertEqual("ab" if kind == "open" else None, entry["feature_usage"])
            self.assertEqual(REQUESTS[kind][1].hex(), entry["payload"], kind)
        self.assertEqual(["r1", "r2"], record[3]["routers"])
        self.assertEqual([1], record[5]["disable"])
        self.assertFalse(record[0]["resolve_required"])

    def test_successes_carry_what_the_subscription_manager_reads(self):
        with Simulator("--routable", "*=ok") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(packet_of("subscription"))
            results = results_of(fields(read_packet(sock))[5])
            handles = set()
            for result in results:
                self.assertEqual(b"\x00", member(member(result, 1), 0))
                handles.add(member(result, 3))
            self.assertEqual(3, len(handles))
            sock.sendall(packet_of("resolveandroute"))
            result = results_of(fields(read_packet(sock))[5])[0]
            choice = member(result, 1)
            routing = member(choice, 0)
            stream = children(member(routing, 0))
            self.assertEqual(1, len(stream))
            data_set = member(stream[0][1], 0)
            self.assertEqual(b"a", member(data_set, 0))
            sock.sendall(packet_of("open"))
            result = results_of(fields(read_packet(sock))[5])[0]
            opened = member(member(result, 1), 0)
            self.assertIsNotNone(member(opened, 0))
            self.assertIsNotNone(member(opened, 1))
            self.assertEqual(b"", finish(sock))

    def test_routes_name_the_point_of_presence_of_the_features(self):
        # (the options that make the features, the routerId of a resolved
        # data set's route and of a route answer; None: no route)
        cases = [
            (["--features", "CLUSTER_INSTANCE_ID:P2\r\n"], "P2"),
            (["--features", "HOSTNAME:h\r\nCLUSTER_INSTANCE_ID: pop-7\r\nOTHER:x\r\n"], "pop-7"),
            (["--features", "ROUTER_ID:R9\r\n"], None),
            (["--features", ""], None),
            (["--point-of-presence", "P3"], "P3"),
            (["--features", "HOSTNAME:h\r\n", "--point-of-presence", "P4"], "P4"),
        ]
        for features, router in cases:
            with Simulator("--routable", "*=ok", *features) as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                sock.sendall(packet_of("resolveandroute"))
                results = results_of(fields(read_packet(sock))[5])
                self.assertEqual(3, len(results), features)
                for result, topic in zip(results, [b"a", b"b", b"c"]):
                    streams = children(member(member(member(result, 1), 0), 0))
                    self.assertEqual(1, len(streams), features)
                    stream = streams[0][1]
                    self.assertEqual(topic, member(member(stream, 0), 0), features)
                    route = member(stream, 1)
                    if router is None:
                        self.assertIsNone(route, features)
                    else:
                        self.assertEqual(router.encode(), member(member(route, 0), 0), features)
                sock.sendall(packet_of("route"))
                result = results_of(fields(read_packet(sock))[5])[0]
                success = member(member(result, 1), 0)
                self.assertIsNotNone(success, features)
                if router is None:
                    self.assertEqual(b"", success, features)
                else:
                    self.assertEqual(router.encode(), member(member(success, 0), 0), features)
                self.assertEqual(b"", finish(sock))

    def test_modes(self):
        cases = [
            ("split", lambda kind, packets: (
                [1, 0] == [p[2] for p in packets]
                and expected_keys(kind, ENTRIES[kind]) == keys(kind, packets[0][5])
                + keys(kind, packets[1][5]))),
            ("leave-last", lambda kind, packets: (
                expected_keys(kind, ENTRIES[kind])[:-1] == keys(kind, packets[0][5]))),
            ("unknown", lambda kind, packets: (
                len(expected_keys(kind, ENTRIES[kind])) + 1 == len(keys(kind, packets[0][5])))),
            ("repeat", lambda kind, packets: (
                len(expected_keys(kind, ENTRIES[kind])) + 1 == len(keys(kind, packets[0][5])))),
            ("xml", lambda kind, packets: packets[0][3] == 1),
            ("undecodable", lambda kind, packets: packets[0][5] == b"\x30\x80\xA0\x80\x02\x09"),
            ("error", lambda kind, packets: len(results_of(packets[0][5])) >= 1),
        ]
        for mode, check in cases:
            for kind in REQUESTS:
                with Simulator("--routable", "%s=%s" % (kind, mode)) as sim:
                    sock = sim.connect()
                    negotiate(sim, sock)
                    sock.sendall(packet_of(kind))
                    packets = [fields(read_packet(sock))]
                    if mode == "split":
                        packets.append(fields(read_packet(sock)))
                    self.assertTrue(check(kind, packets), "%s %s %r" % (mode, kind, packets))
                    self.assertEqual(b"", finish(sock))

    def test_error_marks_every_entry(self):
        with Simulator("--routable", "*=error") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(packet_of("desubscription"))
            for result in results_of(fields(read_packet(sock))[5]):
                self.assertEqual(b"\x02", member(member(result, 0), 0))
            sock.sendall(packet_of("open"))
            for result in results_of(fields(read_packet(sock))[5]):
                error = member(member(result, 1), 1)
                self.assertEqual(b"\x07", member(error, 0))
            self.assertEqual(b"", finish(sock))

    def test_silence_and_close(self):
        with Simulator("--routable", "open=silence", "--routable", "route=close") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(packet_of("open"))
            sock.sendall(packet_of("desubscription"))
            self.assertEqual(1211, fields(read_packet(sock))[0])
            sock.sendall(packet_of("route"))
            self.assertEqual(b"", recv_until_closed(sock))
            sock.close()

    def test_scripted_events_follow_each_subscription_answer(self):
        # The events go out right behind the 1209 of every subscription
        # request, never behind the answer to another kind.
        handle, path = tempfile.mkstemp(suffix=".json")
        os.close(handle)
        self.addCleanup(os.unlink, path)
        document = {"events": [{"format": 0, "streamId": 1001, "eventId": 1,
                                "fields": [{"id": 5, "type": 4, "value": 7}]}]}
        with open(path, "w") as out:
            json.dump(document, out)
        with Simulator("--routable", "*=ok", "--at", "subscribed=events:" + path) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            for kind in ("resubscription", "subscription", "desubscription", "subscription"):
                sock.sendall(packet_of(kind))
                self.assertEqual(REQUESTS[kind][0] + 1, fields(read_packet(sock))[0], kind)
                if kind == "subscription":
                    data = read_packet(sock)
                    self.assertEqual(1213, struct.unpack(">H", data[2:4])[0])
                    self.assertIn(struct.pack(">II", 0, 1), data)
            self.assertEqual(b"", finish(sock))

    def test_rules_are_checked(self):
        with Simulator("--routable", "nothing=ok") as sim:
            sim.wait()
            self.assertIn("--routable", sim.stderr())


if __name__ == "__main__":
    unittest.main()


class PublisherRecordsTest(unittest.TestCase):
    """The record tables of a publisher's payloads, against octets written
    out by hand."""

    def test_written_octets(self):
        from psim import routable
        self.assertEqual(
            "3080a0800c01410000a18000000000",
            routable.write_payload("ResolveRequest", {"topicStringList": ["A"]}).hex())
        self.assertEqual(
            "3080a0803080a080800100a58000000000810105000000000000",
            routable.write_payload("DesubscriptionResponse", {"desubscriptionResult": [
                {"resultCode": {"result": 0}, "subscriptionHandle": 5}]}).hex())
        # A choice: [0] holding the selection, or nothing.
        self.assertEqual("3080a080a0808001738101018201638301" "6d000000000000",
                         routable.write_payload("ObjectIdResolveResponse", {"responseError": {
                             "source": "s", "code": 1, "category": "c",
                             "errorMessage": "m"}}).hex())
        self.assertEqual("3080a08000000000",
                         routable.write_payload("ObjectIdResolveResponse", {}).hex())
        # Definite lengths read alike.
        value = {"subscriptionHandle": [1, -1, 1 << 40]}
        self.assertEqual(value, routable.read_payload(
            "DesubscriptionRequest",
            routable.write_payload("DesubscriptionRequest", value, style="definite")))

    def test_read_values_take_defaults_and_skip_unknown_members(self):
        from psim import routable
        response = routable.read_payload("SubscriptionResponse", bytes.fromhex(
            "3080a08030808001" "41a180800100a58000000000820101830102a4800000000000000000"))
        result = response["subscriptionResult"][0]
        self.assertEqual(("A", 1, 2, [], None), (
            result["uts"], result["subscriptionStreamId"], result["subscriptionHandle"],
            result["alternateSubscriptionStreamIds"], result["contentFilter"]))
        self.assertEqual(0, result["resultCode"]["result"])
        self.assertIsNone(result["resultCode"]["reroutable"])
        # [5] is no member of a ResolveResult.
        resolved = routable.read_payload("ResolveResponse", bytes.fromhex(
            "3080a0803080800174850109" "a1808001000000" "00000000" "0000"))
        self.assertEqual("t", resolved["resolveResult"][0]["topicString"])
        with self.assertRaises(routable.ber.BerError):
            routable.read_payload("ResolveRequest", bytes.fromhex("a0800000"))
