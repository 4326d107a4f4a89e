"""Provider registration: the three requests answered with their response
types and BER result codes (read back with pyasn1), the one-way messages
recorded, and the scripted refusals, wrong types, malformed answers and
silence."""

import json
import os
import socket
import tempfile
import unittest

from pyasn1.codec.ber import decoder as ber_decoder
from pyasn1.type import namedtype, tag, univ

from .simclient import Simulator, finish, negotiate, prolog
from .test_requests import GUID, fields, read_packet

# RegisterSubscriptionServiceRequest "//a/b", code 120, group "g",
# priority 3, sub-service codes with one good range [1, 2] priority 9.
PUBLISHING = bytes.fromhex(
    "3080 8005 2F2F612F62 810178 820167 830103"
    " A480 A080 3080 A080 800101 810102 0000 810109 0000 0000 A180 0000 0000"
    " 0000".replace(" ", ""))
RESOLVE = bytes.fromhex("3080800105 0000".replace(" ", ""))
OPERATIONS = bytes.fromhex(
    "3080 A080 3080 800115 0000 3080 800116 0000 0000 0000".replace(" ", ""))
DEREGISTER = bytes.fromhex(
    "3080 A080 3080 800105 0000 3080 8002012C 0000 0000 0000".replace(" ", ""))
STATUS = bytes.fromhex(
    "3080 A080 3080 800105 A180 0000 A280 3080 800104 810104 0000 0000 0000 0000 0000"
    .replace(" ", ""))


def _context(number, constructed=False):
    return tag.Tag(tag.tagClassContext,
                   tag.tagFormatConstructed if constructed else tag.tagFormatSimple, number)


class ResultCode(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("result", univ.Integer().subtype(implicitTag=_context(0))),
        namedtype.OptionalNamedType("resultText",
                                    univ.OctetString().subtype(implicitTag=_context(1))))


class SingleResponse(univ.Sequence):
    componentType = namedtype.NamedTypes(namedtype.NamedType(
        "resultCode", ResultCode().subtype(implicitTag=_context(0, True))))


class Entries(univ.SequenceOf):
    componentType = SingleResponse()


class ListResponse(univ.Sequence):
    componentType = namedtype.NamedTypes(namedtype.NamedType(
        "list", Entries().subtype(implicitTag=_context(0, True))))


def results(payload, listed=False):
    """pyasn1's reading of a response: (result, text) per result code."""
    value, rest = ber_decoder.decode(payload, asn1Spec=ListResponse() if listed
                                     else SingleResponse())
    assert rest == b""
    codes = [entry["resultCode"] for entry in value["list"]] if listed else [value["resultCode"]]
    return [(int(code["result"]),
             bytes(code["resultText"]).decode() if code["resultText"].isValue else None)
            for code in codes]


class RegistrationTest(unittest.TestCase):
    def setUp(self):
        handle, self.record = tempfile.mkstemp()
        os.close(handle)

    def tearDown(self):
        os.unlink(self.record)

    def read_record(self):
        with open(self.record) as record:
            return json.load(record)

    def send(self, sock, message_type, payload, context, service_code=0):
        sock.sendall(prolog(message_type, service_code=service_code, context=(context,),
                            options=[(26, GUID)], payload=payload))

    def test_requests_are_answered_and_every_message_recorded(self):
        with Simulator("--registration-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            answers = []
            for number, (message_type, payload) in enumerate(
                    [(1274, PUBLISHING), (1276, RESOLVE), (1278, OPERATIONS)], start=1):
                self.send(sock, message_type, payload, number, 120 if number == 1 else 0)
                answers.append(fields(read_packet(sock)))
            self.send(sock, 1264, DEREGISTER, 9)
            self.send(sock, 1273, STATUS, 10)
            self.assertEqual(b"", finish(sock))
        self.assertEqual([1275, 1277, 1279], [answer[0] for answer in answers])
        self.assertEqual([bytes.fromhex("00000001"), bytes.fromhex("00000002"),
                          bytes.fromhex("00000003")], [answer[2] for answer in answers])
        self.assertTrue(all(answer[4] == [(26, GUID)] for answer in answers))
        self.assertEqual([(0, None)], results(answers[0][5]))
        self.assertEqual([(0, None)], results(answers[1][5]))
        self.assertEqual([(0, None), (0, None)], results(answers[2][5], listed=True))
        record = self.read_record()
        self.assertEqual([1274, 1276, 1278, 1264, 1273], [entry["type"] for entry in record])
        self.assertEqual(120, record[0]["serviceCode"])
        self.assertEqual({"name": "//a/b", "code": 120, "group": "g", "priority": 3,
                          "ranges": [[1, 2, 9]]}, record[0]["fields"])
        self.assertEqual({"code": 5}, record[1]["fields"])
        self.assertEqual({"codes": [21, 22]}, record[2]["fields"])
        self.assertEqual({"codes": [5, 300]}, record[3]["fields"])
        self.assertEqual({"code": 5, "good": [], "bad": [[4, 4]]}, record[4]["fields"])

    def test_scripted_answers(self):
        with Simulator("--register", "publishing=refuse:7:Not entitled",
                       "--register", "resolve=wrongtype",
                       "--register", "operations=malformed") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            self.send(sock, 1274, PUBLISHING, 1, 120)
            refused = fields(read_packet(sock))
            self.send(sock, 1276, RESOLVE, 2)
            wrong = fields(read_packet(sock))
            self.send(sock, 1278, OPERATIONS, 3)
            malformed = fields(read_packet(sock))
            self.assertEqual(b"", finish(sock))
        self.assertEqual(1275, refused[0])
        self.assertEqual([(7, "Not entitled")], results(refused[5]))
        self.assertEqual(1279, wrong[0])
        self.assertEqual(1279, malformed[0])
        self.assertEqual(0x31, malformed[5][0])   # a SET, not a SEQUENCE

    def test_a_silent_part_sends_nothing(self):
        with Simulator("--register", "publishing=silent") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            self.send(sock, 1274, PUBLISHING, 1, 120)
            sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                sock.recv(1)
            sock.settimeout(None)
            self.assertEqual(b"", finish(sock))

    def test_bad_rules_are_refused(self):
        for rule in ("publish=ok", "resolve=maybe", "operations=refuse:x:y"):
            with self.assertRaises(Exception, msg=rule):
                from psim import registration
                registration.Settings().add_rule(rule)


if __name__ == "__main__":
    unittest.main()
