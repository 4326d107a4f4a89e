"""The incoming plan: after the registrations, the simulator sends a
publisher a RESOLVE_REQUEST, a REQUEST with option 8 and a CANCEL (read here
with struct and the test's own BER reading), waits for the answers, records
them, and closes when the plan says so."""

import json
import os
import struct
import tempfile
import unittest

from psim import resolution

from .simclient import Simulator, negotiate, prolog, recv_until_closed
from .test_requests import GUID, fields, read_packet
from .test_routable import children, member, read_tlv

DEFINITIONS = os.path.join(os.path.dirname(__file__), "..", "..", "servicedefinitions",
                           "incoming")
RESOLVE = bytes.fromhex("3080800105 0000".replace(" ", ""))
# RegisterRequestServiceRequest for the codes 21 and 22.
OPERATIONS = bytes.fromhex(
    "3080 A080 3080 800115 0000 3080 800116 0000 0000 0000".replace(" ", ""))
INFO = bytes(range(0xA0, 0xB0))


class IncomingTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.plan = os.path.join(self.directory.name, "plan.json")
        self.record = os.path.join(self.directory.name, "record.json")

    def tearDown(self):
        self.directory.cleanup()

    def write_plan(self, plan):
        with open(self.plan, "w") as out:
            json.dump(plan, out)

    def test_requests_sent_and_answers_recorded(self):
        self.write_plan({"after": 1, "steps": [
            {"resolve": {"serviceCode": 4601, "topics": ["//zelqor/pubreqs/A", "//zelqor/pubreqs/B"],
                         "words": [7, 0xDEADBEEF], "guid": GUID.hex()}},
            {"request": {"service": "//zelqor/pubreqs", "operation": "Lookup", "words": [9],
                         "guid": None, "info": INFO.hex(),
                         "value": {"ticker": "IBM", "depth": 3}}},
            {"await": {"type": 1207, "count": 1}},
            {"cancel": {"serviceCode": 4601, "words": [9]}},
            {"close": {}}]})
        with Simulator("--definitions", DEFINITIONS, "--incoming", self.plan,
                       "--incoming-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(prolog(1276, context=(1,), options=[(26, GUID)], payload=RESOLVE))
            self.assertEqual(1277, fields(read_packet(sock))[0])
            resolve = fields(read_packet(sock))
            request = fields(read_packet(sock))
            # The publisher's answer to the resolve request, partial.
            answer = resolution.encode_resolve_response(
                [resolution.resolve_result("//zelqor/pubreqs/A", "//zelqor/pubreqs/A")])
            packet = bytearray(prolog(1207, service_code=4601, context=(7, 0xDEADBEEF),
                                      options=[(26, GUID)], payload=answer))
            packet[16] = 2
            struct.pack_into(">H", packet, 18, 1)
            sock.sendall(bytes(packet))
            cancel = fields(read_packet(sock))
            self.assertEqual(b"", recv_until_closed(sock))
            sock.close()
        self.assertEqual((1206, 4601, struct.pack(">II", 7, 0xDEADBEEF)), resolve[:3])
        self.assertEqual([(26, GUID)], resolve[4])
        _, body, _ = read_tlv(resolve[5])
        self.assertEqual([b"//zelqor/pubreqs/A", b"//zelqor/pubreqs/B"],
                         [inner for _, inner in children(member(body, 0))])
        self.assertEqual((1214, 4601, struct.pack(">I", 9)), request[:3])
        self.assertEqual([(8, INFO)], request[4])
        _, body, _ = read_tlv(request[5])
        self.assertEqual(b"IBM", member(body, 0))
        self.assertEqual(b"\x03", member(body, 1))
        self.assertEqual((1226, 4601, struct.pack(">I", 9), 0, [], b""), cancel)
        with open(self.record) as record:
            answers = json.load(record)["answers"]
        self.assertEqual(1, len(answers))
        self.assertEqual({"type": 1207, "service_code": 4601, "words": [7, 0xDEADBEEF],
                          "flags": 1, "encoding": 2, "guid": GUID.hex(), "info": None,
                          "payload": answer.hex(),
                          "results": [["//zelqor/pubreqs/A", 0, "//zelqor/pubreqs/A"]]},
                         answers[0])

    def test_steps_between_the_partial_and_the_final_registration_answer(self):
        # Started by the first registration message's answer, the first
        # resolve request comes before the second registration message is
        # even answered; the one after the wait comes only after that answer.
        self.write_plan({"after": 1, "steps": [
            {"resolve": {"serviceCode": 5, "topics": ["//zelqor/pubreqs/A"], "words": [3]}},
            {"await": {"registrations": 2}},
            {"resolve": {"serviceCode": 4601, "topics": ["//zelqor/pubreqs/S"], "words": [4]}},
            {"close": {}}]})
        with Simulator("--definitions", DEFINITIONS, "--incoming", self.plan,
                       "--register", "operations=refuse:7:Not entitled") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(prolog(1276, context=(1,), payload=RESOLVE))
            partial = fields(read_packet(sock))
            between = fields(read_packet(sock))
            sock.sendall(prolog(1278, context=(2,), payload=OPERATIONS))
            final = fields(read_packet(sock))
            after = fields(read_packet(sock))
            self.assertEqual(b"", recv_until_closed(sock))
            sock.close()
        self.assertEqual((1277, 0, struct.pack(">I", 1)), partial[:3])
        self.assertEqual((1206, 5, struct.pack(">I", 3)), between[:3])
        self.assertEqual((1279, 0, struct.pack(">I", 2)), final[:3])
        self.assertEqual((1206, 4601, struct.pack(">I", 4)), after[:3])
        _, body, _ = read_tlv(after[5])
        self.assertEqual([b"//zelqor/pubreqs/S"],
                         [inner for _, inner in children(member(body, 0))])

    def test_a_plan_that_cannot_be_read_is_refused(self):
        with open(self.plan, "w") as out:
            out.write('{"steps": [{"explode": {}}]}')
        with Simulator("--incoming", self.plan) as sim:
            self.assertNotEqual(0, sim.wait())


if __name__ == "__main__":
    unittest.main()
