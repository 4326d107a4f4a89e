"""The stream record: per client, each CLOSE request's stream handles and
each RESOLVEANDROUTE request's router ids.  Payloads are written here by
hand, the record read with json."""

import json
import os
import tempfile
import unittest

from .simclient import Simulator, finish, negotiate, prolog, recv_exact

ALIVE_RESPONSE_7 = bytes.fromhex("01060501 00000018 00060105 00000000 00000000 00000007")


def tlv(tag, body, indefinite=False):
    if indefinite:
        return bytes([tag, 0x80]) + body + b"\0\0"
    assert len(body) < 128
    return bytes([tag, len(body)]) + body


def integer(value):
    return tlv(0x02, value.to_bytes(max(1, (value + (value < 0)).bit_length() // 8 + 1), "big",
                                    signed=True))


def close_payload(handles):
    """SEQUENCE { [0] { INTEGER ... } }, indefinite lengths as clients write."""
    return tlv(0x30, tlv(0xA0, b"".join(integer(h) for h in handles), True), True)


def resolve_and_route_payload(topic, routers, other_choice=False):
    """SEQUENCE { [0] { SEQUENCE { [0] id, [1] topic } },
    [1] { [0] { SEQUENCE { [0] { [1] router } } ... } } }; `other_choice`
    adds a reachable element whose choice is not a router id."""
    entry = tlv(0x30, tlv(0x80, b"\x01") + tlv(0x81, topic.encode()))
    reachable = [tlv(0x30, tlv(0xA0, tlv(0x81, router.encode()))) for router in routers]
    if other_choice:
        reachable.insert(0, tlv(0x30, tlv(0xA0, tlv(0x80, b"\x05"))))
    connectivity = tlv(0xA1, tlv(0xA0, b"".join(reachable)))
    return tlv(0x30, tlv(0xA0, entry) + connectivity)


def sync(sock):
    """An ALIVE_REQUEST and its answer: everything sent before is read."""
    sock.sendall(prolog(1280, context=(7,)))
    assert recv_exact(sock, 24) == ALIVE_RESPONSE_7


class StreamRecordTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "streams.json")

    def tearDown(self):
        self.directory.cleanup()

    def record(self):
        with open(self.path, encoding="utf-8") as file:
            return json.load(file)["clients"]

    def test_each_client_gets_its_closes_and_routers(self):
        with Simulator("--clients", "2", "--stream-record", self.path) as sim:
            first = sim.connect()
            negotiate(sim, first)
            first.sendall(prolog(1292, payload=close_payload([5, 7, 300000])))
            first.sendall(prolog(1288, payload=resolve_and_route_payload("//s/a/1", ["P2"])))
            first.sendall(prolog(1292, payload=close_payload([])))
            sync(first)
            self.assertEqual([{"closes": [[5, 7, 300000], []], "routers": [["P2"]]}],
                             self.record())
            finish(first)

            second = sim.connect()
            negotiate(sim, second)
            sync(second)
            self.assertEqual([], self.record()[1]["closes"])
            second.sendall(prolog(1288, payload=resolve_and_route_payload(
                "//s/b/1", ["P1", "P3"], other_choice=True)))
            # Not BER: recorded as null; other types are not recorded.
            second.sendall(prolog(1292, payload=b"\x30\x05\x01"))
            second.sendall(prolog(1210, payload=close_payload([9])))
            sync(second)
            finish(second)
            self.assertEqual(0, sim.wait())
        self.assertEqual([{"closes": [[5, 7, 300000], []], "routers": [["P2"]]},
                          {"closes": [None], "routers": [["P1", "P3"]]}], self.record())

    def test_recorded_resolve_and_route_is_still_answered(self):
        with Simulator("--stream-record", self.path, "--routable", "*=ok") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(prolog(1288, context=(9,),
                                payload=resolve_and_route_payload("//s/a/1", ["P2"])))
            head = recv_exact(sock, 8)
            self.assertEqual(1289, int.from_bytes(head[2:4], "big"))
            finish(sock)
        self.assertEqual([{"closes": [], "routers": [["P2"]]}], self.record())


if __name__ == "__main__":
    unittest.main()
