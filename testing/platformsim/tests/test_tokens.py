"""The token service: generate and clone answers, their prologs, and the
scripted answers.  Requests and expected answers are written by pyasn1
(testing/pyasn1ber.py) or as the bytes the protocol's tables give, apart
from the simulator's own BER code."""

import os
import struct
import sys
import unittest

from .simclient import Simulator, negotiate, prolog
from .test_metadata import read_packet, split_reply

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, TESTING)
from pyasn1ber import Choice, List, Seq, forms  # noqa: E402

GUID = bytes(range(16, 32))


def generate_request(ip, user_info=None, app_info=None, addresses=(), user_address=None):
    """A `Request` selecting GenerateTokenRequest; `user_info` and
    `app_info` are (selection, record) pairs."""
    members = [(0, ip)]
    if user_info is not None:
        members.append((1, Choice(*user_info)))
    if app_info is not None:
        members.append((2, Choice(*app_info)))
    members.append((3, List(*[Seq((0, address), (1, kind)) for address, kind in addresses])))
    if user_address is not None:
        members.append((4, user_address))
    return Seq((0, Seq((0, Seq(*members)))))


def clone_request(original, copies):
    return Seq((0, Seq((2, Seq((0, original), (1, copies))))))


def response(selection, answer):
    """A `Response` selecting GenerateTokenResponse (0) or
    CloneTokenResponse (1), whose own choice holds `answer`, a (selection,
    value) pair or None."""
    inner = Seq((0, Seq(answer))) if answer is not None else Seq((0, Seq()))
    return forms(Seq((0, Seq((selection, inner)))))[1]


def token_request_packet(payload, context, guid=True, encoding=2):
    packet = bytearray(prolog(1214, service_code=113, context=(context,),
                              options=[(26, GUID)] if guid else [], payload=payload))
    packet[16] = encoding
    return bytes(packet)


LOGON = (0, Seq((0, "ann"), (1, "corp")))
ERROR_INFO = (0, Seq((0, 101), (1, "platformsim"), (2, "NOT_AUTHORIZED"),
                     (3, "The simulator refuses this token request"), (4, "TOKEN_REFUSED")))


class TokenServiceTest(unittest.TestCase):
    def converse(self, args, requests):
        """Sends each (payload, answers expected) and reads that many
        packets after it; the simulator answers in order, so a request it
        does not answer shows as the next request's answer."""
        with Simulator(*args) as sim:
            sock = sim.connect()
            try:
                negotiate(sim, sock)
                received = []
                for number, (payload, count) in enumerate(requests, 1):
                    sock.sendall(token_request_packet(payload, 0x51000000 + number))
                    received.append([read_packet(sock) for _ in range(count)])
                return received
            finally:
                sock.close()

    def test_tokens_tell_what_the_request_carried(self):
        rows = [
            # (request, token)
            (generate_request("10.0.0.1", LOGON),
             "sim-token:kind=logon;user=ann;domain=corp;ip=10.0.0.1"),
            (generate_request("", (0, Seq((0, "bob")))), "sim-token:kind=logon;user=bob;ip="),
            (generate_request("10.0.0.2", (2, Seq((0, "carl"))), user_address="192.0.2.7",
                              addresses=[("10.0.0.2", 1)]),
             "sim-token:kind=manual;user=carl;ip=10.0.0.2;address=192.0.2.7"),
            (generate_request("10.0.0.3", (1, Seq((0, "u7"), (1, "mail"))),
                              (0, Seq((0, "App"), (1, "key")))),
             "sim-token:kind=directory;user=u7;property=mail;app=App;ip=10.0.0.3"),
            (generate_request("10.0.0.4", app_info=(0, Seq((0, "OnlyApp")))),
             "sim-token:app=OnlyApp;ip=10.0.0.4"),
        ]
        for definite in (False, True):
            requests = [(forms(request)[0 if definite else 1], 1) for request, _ in rows]
            received = self.converse([], requests)
            for number, ((_, token), packets) in enumerate(zip(rows, received), 1):
                fields, payload = split_reply(packets[0])
                self.assertEqual(payload, response(0, (1, token)), token)
                self.assertEqual(fields["type"], 1215)
                self.assertEqual(fields["service code"], 113)
                self.assertEqual(fields["encoding"], 2)
                self.assertEqual(fields["flags"], 0)
                self.assertEqual(fields["context"], struct.pack(">I", 0x51000000 + number))
                self.assertEqual(fields["options"], struct.pack(">HH", 26, 5) + GUID)

    def test_the_protocols_own_examples(self):
        # The clone request of the token abc for two copies, and a
        # generate answer holding abc, as the protocol's tables write them.
        clone = bytes.fromhex("3080a080a28080036162638101020000000000000000")[:20]
        self.assertEqual(clone, forms(clone_request("abc", 2))[1])
        received = self.converse([], [(clone, 1)])
        _, payload = split_reply(received[0][0])
        self.assertEqual(payload, bytes.fromhex(
            "3080 a080 a180 a080 a180 0c05 61626323 31 0c05 61626323 32"
            "0000 0000 0000 0000 0000"))
        self.assertEqual(response(0, (1, "abc")),
                         bytes.fromhex("3080a080a080a080810361626300000000000000000000")[:21])

    def test_clone_counts(self):
        received = self.converse([], [(forms(clone_request("t", 0))[1], 1),
                                      (forms(clone_request("t", 3))[0], 1),
                                      (forms(clone_request("t", -1))[1], 1),
                                      (forms(clone_request("t", 1001))[1], 1)])
        payloads = [split_reply(packets[0])[1] for packets in received]
        self.assertEqual(payloads[0], response(1, (1, List())))
        self.assertEqual(payloads[1], response(1, (1, List("t#1", "t#2", "t#3"))))
        for refused, count in ((payloads[2], -1), (payloads[3], 1001)):
            self.assertEqual(refused, response(1, (0, Seq(
                (0, 4), (1, "platformsim"), (2, "BAD_ARGS"),
                (3, "numCopies out of range: %d" % count), (4, "")))))

    def test_scripted_answers(self):
        generate = forms(generate_request("10.0.0.1", LOGON))[1]
        clone = forms(clone_request("abc", 2))[1]
        token = "sim-token:kind=logon;user=ann;domain=corp;ip=10.0.0.1"
        args = ["--token", "1=error", "--token", "2=error", "--token", "3=empty",
                "--token", "4=empty", "--token", "5=partial", "--token", "6=bad",
                "--token", "7=silent"]
        # Request 7 gets no answer: the packet read after it is request 8's.
        received = self.converse(args, [(generate, 1), (clone, 1), (generate, 1), (clone, 1),
                                        (generate, 1), (generate, 1), (generate, 0),
                                        (generate, 1)])
        replies = [split_reply(packets[0]) for packets in received if packets]
        expected = [
            (response(0, ERROR_INFO), 0),
            (response(1, ERROR_INFO), 0),
            (response(0, None), 0),
            (response(1, None), 0),
            (response(0, (1, token)), 1),   # the partial flag
            (bytes.fromhex("ffffffff05"), 0),
            (response(0, (1, token)), 0),
        ]
        self.assertEqual(len(replies), len(expected))
        for number, ((fields, payload), (want, flags)) in enumerate(zip(replies, expected), 1):
            self.assertEqual(payload, want, "answer %d" % number)
            self.assertEqual(fields["flags"], flags, "answer %d" % number)
            self.assertEqual(fields["service code"], 113)
        self.assertEqual(replies[-1][0]["context"], struct.pack(">I", 0x51000008))

    def test_unreadable_requests_get_an_error_info(self):
        malformed = (0, Seq((0, 2), (1, "platformsim"), (2, "BAD_ARGS"),
                            (3, "Malformed request"), (4, "")))
        with Simulator() as sim:
            sock = sim.connect()
            try:
                negotiate(sim, sock)
                for payload, encoding, message in (
                        (b"\x30\x80\x00", 2, malformed),
                        (forms(Seq((0, Seq((5, Seq((0, "x")))))))[1], 2, malformed),
                        (b"<Request/>", 1, (0, Seq((0, 2), (1, "platformsim"), (2, "BAD_ARGS"),
                                                   (3, "BER requests only"), (4, ""))))):
                    sock.sendall(token_request_packet(payload, 7, guid=False, encoding=encoding))
                    fields, answer = split_reply(read_packet(sock))
                    self.assertEqual(answer, response(0, message))
                    self.assertEqual(fields["options"], b"")
            finally:
                sock.close()

    def test_bad_rules_are_refused(self):
        for rule in ("0=token", "x=token", "1=later", "1token"):
            with Simulator("--token", rule) as sim:
                self.assertEqual(sim.wait(), 2, rule)
                self.assertIn("--token", sim.stderr())


if __name__ == "__main__":
    unittest.main()
