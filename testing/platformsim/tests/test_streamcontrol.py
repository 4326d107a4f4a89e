"""Stream-control messages (SUBSCRIPTION_LOST 1212, UPDATE_STREAMS 1293):
their payloads read back by openssl asn1parse (BER) and ElementTree (XML),
the streams named by the topics the connection's answers gave them, and the
script action that sends one after an open request is answered."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from psim import streamcontrol
from psim.script import ScriptError, Script

from .simclient import Simulator, finish, negotiate
from .test_routable import (children, fields, member, packet_of, read_packet, read_tlv,
                            results_of)

STREAMS = {"//s/x/a": (1001, 5001), "//s/x/b": (1002, 5002)}


def asn1parse(payload):
    """The lines of `openssl asn1parse -inform DER -i` over the payload."""
    with tempfile.NamedTemporaryFile(suffix=".ber", delete=False) as handle:
        handle.write(payload)
    try:
        output = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-i", "-in",
                                 handle.name], check=True, capture_output=True, text=True,
                                timeout=30).stdout
    finally:
        os.unlink(handle.name)
    return [line.split(":", 1)[1].strip() for line in output.splitlines()]


def integers(body):
    return [int.from_bytes(inner, "big", signed=True) for _, inner in children(body or b"")]


@unittest.skipIf(shutil.which("openssl") is None, "needs openssl")
class PayloadTest(unittest.TestCase):
    def test_lost_by_handle_and_by_id(self):
        document = {"messageType": 1212, "streams": ["//s/x/b", "//s/x/a"],
                    "results": [{"result": 4, "resultText": "gone", "category": "LOST"},
                                {"result": 5}]}
        body, encoding = streamcontrol.payload(streamcontrol.check(document), STREAMS)
        self.assertEqual(2, encoding)
        lines = asn1parse(body)
        self.assertTrue(lines[0].startswith("d=0") and "SEQUENCE" in lines[0], lines)
        # The handles in order (5002, 5001), and the result text of 4 bytes.
        self.assertEqual([":138A", ":1389"],
                         [line.split()[-1] for line in lines if "INTEGER" in line])
        self.assertTrue(any("l=   4 prim" in line and "cont [ 1 ]" in line for line in lines),
                        lines)
        _, root, _ = read_tlv(body)
        self.assertEqual([], integers(member(root, 0)))
        self.assertEqual([5002, 5001], integers(member(root, 2)))
        results = [inner for _, inner in children(member(root, 1))]
        self.assertEqual(b"\x04", member(results[0], 0))
        self.assertEqual(b"gone", member(results[0], 1))
        self.assertEqual(b"LOST", member(results[0], 4))

        document["by"] = "id"
        body, _ = streamcontrol.payload(streamcontrol.check(document), STREAMS)
        _, root, _ = read_tlv(body)
        self.assertEqual([1002, 1001], integers(member(root, 0)))
        self.assertEqual([], integers(member(root, 2)))

    def test_update_streams_in_ber(self):
        document = {"messageType": 1293,
                    "reroute": [{"streams": ["//s/x/a"], "router": "B"}, {"streams": ["//s/x/b"]}],
                    "reresolve": [{"streams": ["//s/x/a"],
                                   "resolution": [{"uts": "//s/x/n", "router": "B"},
                                                  {"uts": "//s/x/m"}]},
                                  {"streams": ["//s/x/b"]}],
                    "connectivity": [{"multicast": "239.1.1.0"}, {"router": "B"}]}
        body, _ = streamcontrol.payload(streamcontrol.check(document), STREAMS)
        lines = asn1parse(body)
        # Stream ids 1001, 1002, handles 5001, 5002; the uts of 7 bytes and
        # the multicast address of 9.
        self.assertEqual([":03E9", ":03EA", ":1389", ":138A"],
                         [line.split()[-1] for line in lines if "INTEGER" in line])
        self.assertEqual(2, sum("l=   7 prim" in line for line in lines), lines)
        self.assertEqual(1, sum("l=   9 prim" in line for line in lines), lines)
        _, root, _ = read_tlv(body)
        routes = [inner for _, inner in children(member(root, 0))]
        self.assertEqual([1001], integers(member(routes[0], 0)))
        self.assertEqual(b"B", member(member(member(routes[0], 1), 0), 0))
        self.assertIsNone(member(routes[1], 1))
        resolutions = [inner for _, inner in children(member(root, 1))]
        self.assertEqual([5001], integers(member(resolutions[0], 0)))
        routed = [inner for _, inner in children(member(member(resolutions[0], 1), 0))]
        self.assertEqual(b"//s/x/n", member(member(routed[0], 0), 0))
        self.assertEqual(b"B", member(member(member(routed[0], 1), 0), 0))
        self.assertIsNone(member(routed[1], 1))
        self.assertIsNone(member(resolutions[1], 1))
        reachable = [inner for _, inner in children(member(member(root, 2), 0))]
        self.assertEqual(0, children(member(reachable[0], 0))[0][0] & 0x1F)
        self.assertEqual((0x81, b"B"), children(member(reachable[1], 0))[0])

    def test_xml_forms(self):
        lost = {"messageType": 1212, "encoding": "xml", "streams": ["//s/x/a"],
                "results": [{"result": 4, "resultText": "gone"}]}
        body, encoding = streamcontrol.payload(streamcontrol.check(lost), STREAMS)
        self.assertEqual(1, encoding)
        root = ET.fromstring(body)
        self.assertEqual("SubscriptionLost", root.tag)
        self.assertEqual(["5001"], [e.text for e in root.findall("subscriptionHandles")])
        self.assertEqual("gone", root.find("result/resultText").text)
        update = {"messageType": 1293, "encoding": "xml",
                  "reroute": [{"streams": ["//s/x/b"], "router": "B"}],
                  "connectivity": [{"router": "B"}]}
        root = ET.fromstring(streamcontrol.payload(streamcontrol.check(update), STREAMS)[0])
        self.assertEqual("1002", root.find("rerouteList/streamIdList").text)
        self.assertEqual("B", root.find("rerouteList/newRoute/route/routerId").text)
        self.assertEqual("B", root.find("connectivity/reachableList/routerId").text)

    def test_refusals(self):
        for document in ({"messageType": 1213}, {"messageType": 1212, "encoding": "json"},
                         {"messageType": 1212, "by": "uts"},
                         {"messageType": 1293, "reroute": [{"streams": "a"}]}):
            with self.assertRaises(streamcontrol.ControlError, msg=document):
                streamcontrol.check(document)
        with self.assertRaises(streamcontrol.ControlError):
            streamcontrol.payload({"messageType": 1212, "streams": ["//s/x/c"]}, STREAMS)


class ScriptedControlTest(unittest.TestCase):
    def setUp(self):
        handle, self.path = tempfile.mkstemp(suffix=".json")
        os.close(handle)

    def tearDown(self):
        os.unlink(self.path)

    def write(self, document):
        with open(self.path, "w", encoding="utf-8") as stream:
            json.dump(document, stream)

    def test_script_refuses_a_bad_document(self):
        self.write({"messageType": 7})
        with self.assertRaises(ScriptError):
            Script().add("opened=control:" + self.path)

    def test_lost_after_the_open_names_its_stream(self):
        self.write({"messageType": 1212, "streams": ["b"], "results": [{"result": 4}]})
        with Simulator("--routable", "*=ok", "--at", "opened=control:" + self.path) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(packet_of("open"))
            opened = results_of(fields(read_packet(sock))[5])
            handle = int.from_bytes(member(member(member(opened[1], 1), 0), 1), "big")
            lost = fields(read_packet(sock))
            self.assertEqual(1212, lost[0])
            self.assertEqual(2, lost[3])
            _, root, _ = read_tlv(lost[5])
            self.assertEqual([handle], integers(member(root, 2)))
            self.assertEqual(b"", finish(sock))
