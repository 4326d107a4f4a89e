"""The back end's answers: authorization responses (V2 parts, the VC
message), refusals and silence, the permission service, and the
revocation pushed on SIGHUP.  Expected payloads are written by pyasn1
(testing/pyasn1ber.py), prologs and parts are read with struct, apart
from the simulator's own code."""

import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

from .simclient import Simulator, finish, negotiate, prolog
from .test_authorization import (AUTHORIZATION, DEFINITIONS, GUID, SRC_ADDR, TAG,
                                 authorization_packet, authorization_request)
from .test_metadata import read_packet, split_reply

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, TESTING)
from pyasn1ber import List, Seq, forms  # noqa: E402

TOKEN = "sim-token:kind=logon;user=ann;app=Desk;ip=10.0.0.1#1"
REASON = Seq((0, 3), (1, "platformsim"), (2, "NOT_AUTHORIZED"), (3, "REFUSED"),
             (4, "The simulator refuses this authorization"))
SUCCESS = forms(Seq((0, Seq((0, Seq())))))[1]
FAILURE = forms(Seq((0, Seq((1, Seq((0, REASON)))))))[1]
# "//kvr/apiauth" with an operation whose serviceId is 56: the VC protocol.
AUTHORIZATION_VC = os.path.join(DEFINITIONS, "authorization-vc")
PRIVILEGES = forms(Seq((0, List(1001, 1002)), (2, List(90, 14871))))[1]


def parts(payload):
    """(type, data) of each part: a 40-byte header with the length at bytes
    0-3 and the type at 8-11."""
    found = []
    position = 0
    while position < len(payload):
        length, = struct.unpack(">I", payload[position:position + 4])
        part_type, = struct.unpack(">I", payload[position + 8:position + 12])
        found.append((part_type, payload[position + 40:position + 40 + length]))
        position += 40 + length
    return found


def options(fields):
    """(type, value) of every option of a reply's option bytes."""
    found = []
    data = fields["options"]
    while data:
        option_type, words = struct.unpack(">HH", data[:4])
        found.append((option_type, data[4:words * 4]))
        data = data[words * 4:]
    return found


def user_info_text(value):
    """Option 13's text form: length, four bytes, the text, a zero byte."""
    length, = struct.unpack(">I", value[:4])
    text = value[8:8 + length]
    assert value[8 + length] == 0, value.hex()
    return text.decode()


def request(number, service_code=99, token=TOKEN, with_guid=True):
    payload = forms(authorization_request((4, token)))[1]
    packet = bytearray(authorization_packet(
        payload, service_code, options=(SRC_ADDR, GUID) if with_guid else (SRC_ADDR,)))
    struct.pack_into(">I", packet, 20, 0x7a000000 + number)  # the context-id word
    return bytes(packet)


def permission_packet(members, context=0x61000001):
    payload = forms(Seq((0, Seq((0, Seq(*members))))))[1]
    packet = bytearray(prolog(1214, service_code=14871, context=(context,), options=[GUID],
                              payload=payload))
    packet[16] = 2
    return bytes(packet)


class AuthorizerTest(unittest.TestCase):
    def converse(self, args, steps, record=False, vc=False):
        """Sends each packet and reads the given number of packets after it;
        returns them (and the record's entries when asked)."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "record")
            extra = ["--authorization-record", path] if record else []
            served = AUTHORIZATION_VC if vc else AUTHORIZATION
            with Simulator("--definitions", DEFINITIONS, "--definitions", served,
                           *(extra + list(args))) as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                got = []
                for packet, count in steps:
                    sock.sendall(packet)
                    got.append([read_packet(sock) for _ in range(count)])
                finish(sock)
                self.assertEqual(sim.wait(), 0, sim.stderr())
            if not record:
                return got
            with open(path, encoding="utf-8") as lines:
                return got, [json.loads(line) for line in lines]

    def test_v2_success_holds_three_parts_and_the_users_option(self):
        (reply,), = self.converse([], [(request(1), 1)])
        fields, payload = split_reply(reply)
        self.assertEqual((fields["type"], fields["service code"], fields["encoding"],
                          fields["flags"]), (1228, 99, 2, 0))
        self.assertEqual(fields["context"], struct.pack(">I", 0x7a000001))
        found = options(fields)
        self.assertEqual([option_type for option_type, _ in found], [13, 26])
        self.assertEqual(user_info_text(found[0][1]), "U=4242,A=0,NU=ann,NA=Desk")
        self.assertEqual(len(found[0][1]) % 4, 0)
        self.assertEqual(found[1][1], GUID[1])
        self.assertEqual(parts(payload), [
            (1, forms(Seq((0, 0), (1, 1), (2, "sim-auth:1")))[1]),
            (2, PRIVILEGES),
            (3, SUCCESS)])

    def test_refusals_and_silence(self):
        steps = [(request(1), 1), (request(2), 0), (request(3), 1)]
        got = self.converse(["--authorize", "1=refuse", "--authorize", "2=silent"], steps)
        refused, payload = split_reply(got[0][0])
        self.assertEqual(refused["type"], 1228)
        self.assertEqual([option_type for option_type, _ in options(refused)], [26])
        self.assertEqual(parts(payload), [(1, forms(Seq((0, 3), (1, 1)))[1]), (2, PRIVILEGES),
                                          (3, FAILURE)])
        self.assertEqual(got[1], [])
        # The silent request's context id never shows: the next answer is
        # the third request's.
        self.assertEqual(split_reply(got[2][0])[0]["context"], struct.pack(">I", 0x7a000003))

    def test_the_vc_road_answers_with_the_message_itself(self):
        steps = [(request(1, service_code=56), 1),
                 (request(2, service_code=56, with_guid=False), 1)]
        got = self.converse(["--authorize", "2=refuse"], steps, vc=True)
        vc, payload = split_reply(got[0][0])
        self.assertEqual((vc["type"], vc["service code"], vc["encoding"], vc["context"]),
                         (1058, 56, 2, struct.pack(">I", 0x7a000001)))
        found = options(vc)
        self.assertEqual([option_type for option_type, _ in found], [13, 26])
        self.assertEqual(user_info_text(found[0][1]), "U=4242,A=0,NU=ann,NA=Desk")
        self.assertEqual(payload, SUCCESS)
        refused, payload = split_reply(got[1][0])
        self.assertEqual((refused["type"], refused["service code"], refused["options"]),
                         (1228, 56, b""))
        self.assertEqual(payload, FAILURE)

    def test_the_users_option_follows_the_request(self):
        rows = [
            # (members, text)
            (((1, 12), (4, "sim-token:kind=manual;user=jdoe;ip=")), "U=12,A=0,NU=jdoe"),
            (((4, "sim-token:kind=logon;app=App;ip=#2"),), "U=4242,A=0,NA=App"),
            (((1, -3), (4, "not-a-sim-token")), "U=4242,A=0"),
            ((), "U=4242,A=0"),
        ]
        steps = [(authorization_packet(forms(authorization_request(*members))[1]), 1)
                 for members, _ in rows]
        got = self.converse([], steps)
        for (members, text), (reply,) in zip(rows, got):
            fields, _ = split_reply(reply)
            self.assertEqual(user_info_text(options(fields)[0][1]), text, members)

    def test_the_permission_service_grants_or_refuses_and_is_recorded(self):
        steps = [(permission_packet([(1, "ann"), (2, "Desk")]), 1),
                 (permission_packet([(1, "ann")], context=0x61000002), 1),
                 (permission_packet([], context=0x61000003), 0),
                 (permission_packet([(1, "bob")], context=0x61000004), 1)]
        got, entries = self.converse(["--permission", "2=error", "--permission", "3=silent"],
                                     steps, record=True)
        granted, payload = split_reply(got[0][0])
        self.assertEqual((granted["type"], granted["service code"], granted["encoding"],
                          granted["context"]), (1215, 14871, 2, struct.pack(">I", 0x61000001)))
        self.assertEqual(options(granted), [GUID])
        information = Seq((0, 77), (1, 1), (2, 90), (3, True), (4, False))
        permissions = Seq((0, "//zelqor/mktdata"), (3, List(1001, 1002)), (7, List(90, 14871)),
                          (9, List(information)))
        self.assertEqual(payload, forms(Seq((0, Seq((0, Seq((0, List(permissions))))))))[1])
        refused, payload = split_reply(got[1][0])
        self.assertEqual(refused["context"], struct.pack(">I", 0x61000002))
        error = Seq((0, 3), (1, "The simulator refuses this authorization"),
                    (2, "NOT_AUTHORIZED"), (3, "REFUSED"), (4, "platformsim"))
        self.assertEqual(payload, forms(Seq((0, Seq((2, error)))))[1])
        self.assertEqual(got[2], [])
        self.assertEqual(split_reply(got[3][0])[0]["context"], struct.pack(">I", 0x61000004))
        self.assertEqual([(e["message_type"], e["service_code"], e["members"]) for e in entries],
                         [(1214, 14871, {"UserName": "ann", "AppName": "Desk"}),
                          (1214, 14871, {"UserName": "ann"}), (1214, 14871, {}),
                          (1214, 14871, {"UserName": "bob"})])

    def test_a_publish_rule_grants_the_right_to_publish_to_its_codes(self):
        steps = [(permission_packet([(1, "ann")]), 1),
                 (permission_packet([(1, "bob")], context=0x61000002), 1)]
        got = self.converse(["--permission", "1=publish:4501,0x1196"], steps)
        consume = Seq((0, 77), (1, 1), (2, 90), (3, True), (4, False))
        publish = [Seq((0, 77), (1, 1), (2, code), (3, False), (4, True)) for code in (4501, 4502)]
        permissions = Seq((0, "//zelqor/mktdata"), (3, List(1001, 1002)), (7, List(90, 14871)),
                          (8, List(4501, 4502)), (9, List(consume, *publish)))
        granted, payload = split_reply(got[0][0])
        self.assertEqual((granted["type"], granted["context"]),
                         (1215, struct.pack(">I", 0x61000001)))
        self.assertEqual(payload, forms(Seq((0, Seq((0, Seq((0, List(permissions))))))))[1])
        # Another request's grant publishes nothing.
        plain = Seq((0, "//zelqor/mktdata"), (3, List(1001, 1002)), (7, List(90, 14871)),
                    (9, List(consume)))
        self.assertEqual(split_reply(got[1][0])[1],
                         forms(Seq((0, Seq((0, Seq((0, List(plain))))))))[1])

    def test_request_rules_keep_authorization_requests_without_authorize_rules(self):
        got = self.converse(["--request", "*=final"], [(request(1), 1)])
        fields, payload = split_reply(got[0][0])
        self.assertEqual((fields["type"], payload), (1228, b""))
        got = self.converse(["--request", "*=final", "--authorize", "*=refuse"],
                            [(request(1), 1)])
        self.assertEqual(parts(split_reply(got[0][0])[1])[2], (3, FAILURE))

    def test_sighup_pushes_one_revocation_of_the_last_identity(self):
        alive = prolog(1280, service_code=9)
        with Simulator("--definitions", DEFINITIONS, "--definitions", AUTHORIZATION) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            # Nothing authorized yet: a signal sends nothing.
            os.kill(sim.pid, signal.SIGHUP)
            sock.sendall(alive)
            self.assertEqual(struct.unpack(">H", read_packet(sock)[2:4])[0], 1281)
            sock.sendall(request(1))
            read_packet(sock)
            os.kill(sim.pid, signal.SIGHUP)
            update = read_packet(sock)
            fields, payload = split_reply(update)
            self.assertEqual((fields["type"], fields["service code"], fields["encoding"],
                              fields["context"]), (1235, 99, 2, bytes(4)))
            self.assertEqual(options(fields), [(6, bytes.fromhex("00030000") + TAG)])
            reason = Seq((0, 5), (1, "platformsim"), (2, "NOT_AUTHORIZED"), (3, "REFUSED"),
                         (4, "The simulator revokes this authorization"))
            self.assertEqual(parts(payload), [
                (1, forms(Seq((0, 1), (1, Seq((0, Seq((0, Seq((0, 5)))))))))[1]),
                (3, forms(Seq((0, reason)))[1])])
            # The identity is forgotten: a second signal sends nothing.
            os.kill(sim.pid, signal.SIGHUP)
            sock.sendall(alive)
            self.assertEqual(struct.unpack(">H", read_packet(sock)[2:4])[0], 1281)
            finish(sock)
            self.assertEqual(sim.wait(), 0, sim.stderr())

    def test_bad_rules_are_refused(self):
        for option, rule in (("--authorize", "1=grant"), ("--authorize", "0=success"),
                             ("--permission", "x=grant"), ("--permission", "1=refuse"),
                             ("--permission", "1=publish:"), ("--permission", "*=publish:12,x"),
                             ("--permission", "1=publish:4294967296")):
            with Simulator(option, rule) as sim:
                self.assertIsNone(sim.port)
                self.assertEqual(sim.wait(), 2)
                self.assertIn(option, sim.stderr())


class OpensslJudgeTest(unittest.TestCase):
    def test_every_part_is_one_ber_value(self):
        with Simulator("--definitions", DEFINITIONS, "--definitions", AUTHORIZATION) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(request(1))
            _, payload = split_reply(read_packet(sock))
            finish(sock)
        for _, data in parts(payload):
            judged = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=data,
                                    capture_output=True, timeout=20)
            self.assertEqual(judged.returncode, 0, judged.stderr)
            self.assertIn(b"SEQUENCE", judged.stdout.splitlines()[0])


if __name__ == "__main__":
    unittest.main()
