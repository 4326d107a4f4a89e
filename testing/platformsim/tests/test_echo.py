"""ECHO_REQUESTs answered with ECHO_RESPONSEs: the request's prolog with type
1248, context id, service code and options kept, payload dropped."""

import json
import os
import tempfile
import unittest

from .simclient import Simulator, finish, negotiate, prolog, recv_exact

GUID = bytes(range(16))
ALIVE_RESPONSE_0 = "01060501 00000018 00060105 00000000 00000000 00000000"


class EchoRequestTest(unittest.TestCase):
    def test_echo_requests_are_answered_with_echo_responses(self):
        # (name, request, expected response)
        cases = [
            # The client's echo request for service code 90: a bare prolog.
            ("bare prolog",
             "010604df 00000018 00060105 0000005a 00000000 00000000",
             "010604e0 00000018 00060105 0000005a 00000000 00000000"),
            ("context id and request GUID",
             prolog(1247, service_code=0x80000071, context=(0x01000080,),
                    options=[(26, GUID)]).hex(),
             "010604e0 0000002c 000b0105 80000071 00000000 01000080 001a0005 "
             + GUID.hex()),
            # A payload of 5 bytes (3 of padding) is read and not echoed.
            ("payload dropped",
             prolog(1247, minor=2, service_code=7, context=(3,), payload=b"hello").hex(),
             "010204e0 00000018 00060105 00000007 00000000 00000003"),
        ]
        for name, request, response in cases:
            with self.subTest(name), Simulator() as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                # The stream stays in step: an ALIVE_REQUEST behind the echo
                # is answered after it.
                sock.sendall(bytes.fromhex(request) + prolog(1280))
                expected = bytes.fromhex(response + ALIVE_RESPONSE_0)
                self.assertEqual(expected.hex(), recv_exact(sock, len(expected)).hex())
                self.assertEqual(b"", finish(sock))
                self.assertEqual(0, sim.wait())

    def test_echo_is_not_a_request_under_request_rules(self):
        handle, record = tempfile.mkstemp()
        os.close(handle)
        try:
            with Simulator("--request", "*=hold", "--request-record", record) as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                sock.sendall(prolog(1247, service_code=90, context=(9,)))
                self.assertEqual("010604e0 00000018 00060105 0000005a 00000000 00000009"
                                 .replace(" ", ""), recv_exact(sock, 24).hex())
                self.assertEqual(b"", finish(sock))
                self.assertEqual(0, sim.wait())
            with open(record) as recorded:
                self.assertEqual(0, json.load(recorded)["requests"])
        finally:
            os.unlink(record)


if __name__ == "__main__":
    unittest.main()
