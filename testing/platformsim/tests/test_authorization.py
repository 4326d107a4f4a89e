"""The authorization service: "//kvr/apiauth" served when its folder is
given, and the record of the AUTHORIZATION_REQUESTs (1227) received, with
their options and their payloads decoded by the served schema.  Payloads
are written by pyasn1 (testing/pyasn1ber.py)."""

import json
import os
import struct
import sys
import tempfile
import unittest

from .simclient import Simulator, finish, negotiate, prolog
from .test_metadata import read_packet, request_packet, resolve_request, selection, split_reply

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, TESTING)
from pyasn1ber import Seq, forms  # noqa: E402

DEFINITIONS = os.path.join(TESTING, "servicedefinitions")
AUTHORIZATION = os.path.join(DEFINITIONS, "authorization")
TAG = bytes.fromhex("0000002a 1badcafe")
SRC_ADDR = (5, bytes.fromhex("00030000") + TAG)
TIMEOUT = (2, struct.pack(">I", 30000))
USER_AGENT = (9, b"lib=1.0;os=Linux\0\0\0\0")
GUID = (26, bytes(range(16)))


def authorization_request(*members):
    """The payload of the operation's request: the choice Request selecting
    AuthorizationRequest (id 0), whose members carry the element ids."""
    return Seq((0, Seq((0, Seq(*members)))))


def authorization_packet(payload, service_code=99, options=(SRC_ADDR, TIMEOUT, USER_AGENT)):
    packet = bytearray(prolog(1227, service_code=service_code, options=options, payload=payload))
    packet[16] = 2
    packet[19] = 16
    return bytes(packet)


class ServedDefinitionTest(unittest.TestCase):
    def test_the_authorization_service_is_served_only_when_asked(self):
        for folders, served in (([DEFINITIONS], {"//zelqor/mktdata"}),
                                ([DEFINITIONS, AUTHORIZATION],
                                 {"//zelqor/mktdata", "//kvr/apiauth"})):
            arguments = []
            for folder in folders:
                arguments += ["--definitions", folder]
            with Simulator(*arguments) as sim:
                sock = sim.connect()
                try:
                    negotiate(sim, sock)
                    for name in ("//zelqor/mktdata", "//kvr/apiauth"):
                        sock.sendall(request_packet(resolve_request(name.encode())))
                        _, payload = split_reply(read_packet(sock))
                        number, _ = selection(payload)
                        # [1] resolveResponse, [2] errorResponse
                        self.assertEqual(number, 1 if name in served else 2, (folders, name))
                finally:
                    sock.close()


class AuthorizationRecordTest(unittest.TestCase):
    def record(self, packets, *args):
        """Sends the packets, ends the conversation and returns the
        record's entries and what the simulator sent after the grant."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "record")
            with Simulator("--definitions", DEFINITIONS, "--definitions", AUTHORIZATION,
                           "--authorization-record", path, *args) as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                for packet in packets:
                    sock.sendall(packet)
                sent = finish(sock)
                self.assertEqual(sim.wait(), 0, sim.stderr())
            with open(path, encoding="utf-8") as record:
                return [json.loads(line) for line in record], sent

    def test_options_and_members(self):
        every = authorization_request(
            (1, -7), (2, "10.1.2.3"), (3, True), (4, "tok"), (5, "auth"), (6, "App"),
            (7, "kx"), (9, "unknown"))
        packets = [
            authorization_packet(forms(authorization_request((1, 7), (5, "k")))[1]),
            authorization_packet(forms(every)[0], options=(SRC_ADDR, GUID)),
            authorization_packet(forms(authorization_request())[1], options=(SRC_ADDR,)),
        ]
        entries, _ = self.record(packets)
        self.assertEqual(len(entries), 3)
        first = entries[0]
        self.assertEqual(first["members"], {"uuid": 7, "authId": "k"})
        self.assertEqual(first["request"], {"AuthorizationRequest": {"uuid": 7, "authId": "k"}})
        self.assertEqual((first["service"], first["operation"]),
                         ("//kvr/apiauth", "AuthorizationRequest"))
        self.assertEqual((first["service_code"], first["version"], first["encoding"],
                          first["flags"]), (99, "1.6", 2, 16))
        self.assertEqual(first["src_addr"], "00030000" + TAG.hex())
        self.assertEqual(first["timeout"], 30000)
        self.assertEqual(first["user_agent"], "lib=1.0;os=Linux")
        self.assertEqual(first["options"], [[5, SRC_ADDR[1].hex()], [2, "00007530"],
                                            [9, USER_AGENT[1].hex()]])
        self.assertEqual(bytes.fromhex(first["payload"]),
                         forms(authorization_request((1, 7), (5, "k")))[1])
        self.assertIsNone(first["error"])

        second = entries[1]
        self.assertEqual(second["members"], {
            "uuid": -7, "ipAddress": "10.1.2.3", "requireAsidEquivalence": True,
            "token": "tok", "authId": "auth", "appName": "App", "kadexId": "kx",
            "[9]": "890775" + "6e6b6e6f776e"})
        self.assertIsNone(second["timeout"])
        self.assertIsNone(second["user_agent"])
        self.assertEqual(second["options"][1], [26, GUID[1].hex()])
        self.assertEqual(entries[2]["members"], {})

    def test_undecodable_payloads_are_recorded_with_the_reason(self):
        packets = [
            authorization_packet(b"\x30\x80\xa0\x80"),                    # cut off
            authorization_packet(forms(Seq((0, Seq((0, 7)))))[1]),        # not a record
            authorization_packet(forms(authorization_request((1, Seq((0, 1)))))[1]),  # uuid
            authorization_packet(forms(authorization_request((3, 7000)))[1]),  # 2-octet Boolean
            authorization_packet(forms(authorization_request((1, 7)))[1], service_code=98),
            authorization_packet(b"\xa0\x80\x00\x00"),                    # not a SEQUENCE
        ]
        entries, _ = self.record(packets)
        self.assertEqual(len(entries), len(packets))
        for number, entry in enumerate(entries):
            self.assertIsNone(entry["members"], number)
            self.assertTrue(entry["error"], number)
        self.assertEqual(entries[4]["error"], "no authorization operation with serviceId 98")
        self.assertIsNone(entries[4]["service"])

    def test_request_rules_still_answer_them(self):
        packet = authorization_packet(forms(authorization_request((1, 7)))[1])
        entries, sent = self.record([packet], "--request", "*=final")
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0]["members"], {"uuid": 7})
        self.assertEqual(struct.unpack(">H", sent[2:4])[0], 1228)
        self.assertEqual(struct.unpack(">I", sent[12:16])[0], 99)


if __name__ == "__main__":
    unittest.main()
