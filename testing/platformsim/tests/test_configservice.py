"""The configuration service: its BER writer judged by `openssl asn1parse`,
its XML writers by ElementTree, its answers over a connection (context id,
GUID option, encoding, partial then final, silence, numbering and `*`), its
rules, and `--host`."""

import importlib.util
import os
import socket
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from psim import configservice
from .simclient import PATIENCE, PYTHON, SIMULATOR, Simulator, finish, negotiate, prolog, recv_exact

GUID = bytes(range(16))
TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _judge():
    spec = importlib.util.spec_from_file_location(
        "asn1members", os.path.join(TESTING, "asn1members.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


asn1members = _judge()


def openssl_tree(data):
    """(depth, tag text, content or None) of every node but the
    end-of-contents octets, as `openssl asn1parse` reads `data`."""
    found = asn1members.nodes(data)
    if found is None:
        raise AssertionError("openssl refuses %s" % data.hex())
    tree = []
    for offset, depth, header, length, tag in found:
        if tag == "EOC":
            continue
        primitive = length is not None and not (data[offset] & 0x20)
        tree.append((depth, tag, data[offset + header:offset + header + length]
                     if primitive else None))
    return tree


def ber_string(text):
    return text.encode("utf-8")


def platform_config_request(task="qlxvlaneclient"):
    """The client's BER GetPlatformConfig request, written out by hand."""
    members = b""
    for tag, text in enumerate((task, "swtype = 8\nprofile = areaa", "3.16.0.1", "", "", "")):
        value = ber_string(text)
        members += bytes([0x80 | tag, len(value)]) + value
    return b"\x30\x80\xa0\x80\xa4\x80" + members + bytes(6)


def config_request(context, guid=True, payload=None):
    options = [(14, bytes(4))] + ([(26, GUID)] if guid else [])
    return prolog(950, service_code=126, context=(context,), options=options,
                  payload=platform_config_request() if payload is None else payload)


def read_packet(sock):
    head = recv_exact(sock, 8)
    return head + recv_exact(sock, struct.unpack(">I", head[4:8])[0] - 8)


def fields(packet):
    """(type, service code, context-id bytes, encoding, flags, options,
    payload) of a long prolog packet."""
    (_, _, message_type, packet_bytes, prolog_words, context_byte, header_words,
     service_code, encoding, _, flags) = struct.unpack(">BBHIHBBIBBH", packet[:20])
    start = header_words * 4
    context = packet[start:start + (context_byte & 0x3F) * 4]
    position = start + len(context)
    options = []
    while position < prolog_words * 4:
        option_type, length = struct.unpack(">HH", packet[position:position + 4])
        options.append((option_type, packet[position + 4:position + length * 4]))
        position += length * 4
    payload = packet[prolog_words * 4:packet_bytes - (context_byte >> 6)]
    return message_type, service_code, context, encoding, flags, options, payload


def playlist_of(body):
    """[(limit text or None, [(hostname, port, priority)])], id, source of a
    playlist document, read by ElementTree."""
    root = ElementTree.fromstring(body)
    groups = []
    for group in root.findall("Playlist"):
        hosts = [(host.findtext("Hostname"), int(host.findtext("Port")),
                  int(host.findtext("Priority"))) for host in group.findall("Host")]
        groups.append((group.findtext("MaxNumConnections"), hosts))
    return root.tag, groups, root.findtext("PlaylistId"), root.findtext("Source")


GROUPS = "127.0.0.5:8194:2+127.0.0.6:8194:1@1;10.0.0.1:8196:-3"


class WritersTest(unittest.TestCase):
    def test_playlist_document(self):
        document = configservice.playlist_document(configservice.parse_groups(GROUPS))
        self.assertEqual(
            ("Configuration",
             [("1", [("127.0.0.5", 8194, 2), ("127.0.0.6", 8194, 1)]),
              (None, [("10.0.0.1", 8196, -3)])],
             "platformsim", "psim"),
            playlist_of(document))
        # A group without hosts, and markup characters in a host name.
        self.assertEqual(("Configuration", [("0", []), (None, [("a<&b", 1, 0)])], "platformsim",
                          "psim"),
                         playlist_of(configservice.playlist_document(
                             configservice.parse_groups("@0;a<&b:1:0"))))

    def test_ber_responses_as_openssl_reads_them(self):
        body = "<Configuration/>"
        rows = [
            (configservice.platform_config([("playlist.xml", body), ("n", "é")]),
             [(0, "SEQUENCE", None), (1, "cont [ 0 ]", None), (2, "cont [ 4 ]", None),
              (3, "cont [ 0 ]", b"platformsim"), (3, "cont [ 1 ]", None),
              (4, "SEQUENCE", None), (5, "cont [ 0 ]", b"playlist.xml"),
              (5, "cont [ 1 ]", body.encode()),
              (4, "SEQUENCE", None), (5, "cont [ 0 ]", b"n"), (5, "cont [ 1 ]", "é".encode())]),
            (configservice.platform_config([]),
             [(0, "SEQUENCE", None), (1, "cont [ 0 ]", None), (2, "cont [ 4 ]", None),
              (3, "cont [ 0 ]", b"platformsim"), (3, "cont [ 1 ]", None)]),
            (configservice.error_response(-300, "x"),
             [(0, "SEQUENCE", None), (1, "cont [ 0 ]", None), (2, "cont [ 5 ]", None),
              (3, "cont [ 0 ]", struct.pack(">h", -300)), (3, "cont [ 1 ]", b"x")]),
            (configservice.desktop_config(""),
             [(0, "SEQUENCE", None), (1, "cont [ 0 ]", None), (2, "cont [ 6 ]", None),
              (3, "cont [ 0 ]", b"")]),
        ]
        for response, expected in rows:
            for style in ("indefinite", "definite"):
                with self.subTest(response[0], style=style):
                    self.assertEqual(expected,
                                     openssl_tree(configservice.encode_ber(response, style)))

    def test_xml_responses_as_elementtree_reads_them(self):
        document = configservice.playlist_document(configservice.parse_groups(GROUPS))
        text = configservice.encode_xml(
            configservice.platform_config([("playlist.xml", document), ("n", "not <xml")]))
        self.assertTrue(text.startswith(b'<?xml version="1.0" encoding="UTF-8" ?>'))
        root = ElementTree.fromstring(text)
        self.assertEqual("Response", root.tag)
        self.assertEqual(["PlatformConfig"], [child.tag for child in root])
        config = root[0]
        self.assertEqual(["conf", "files", "files"], [child.tag for child in config])
        files = [(f.findtext("name"), f.findtext("body")) for f in config.findall("files")]
        self.assertEqual([("playlist.xml", document), ("n", "not <xml")], files)
        self.assertEqual(playlist_of(document)[1][0][0], "1")

        error = ElementTree.fromstring(configservice.encode_xml(
            configservice.error_response(5, "x")))
        self.assertEqual(["Error"], [child.tag for child in error])
        self.assertEqual([("errorCode", "5"), ("errorMsg", "x")],
                         [(child.tag, child.text) for child in error[0]])

    def test_bad_rules(self):
        for rule in ("1=playlist/a:1:1", "1=json/nofiles", "1=ber/bogus", "0=ber/nofiles",
                     "x=ber/nofiles", "1=ber/playlist/a:1", "1=ber/playlist/a:70000:1",
                     "1=ber/playlist/a:1:1@x", "1=ber/error/5", "1=ber/file/zz",
                     "1=ber/silent/1", "1=ber/error/4294967296/x"):
            with self.subTest(rule), self.assertRaises(configservice.RuleError):
                configservice.Settings().add_rule(rule)
        settings = configservice.Settings()
        settings.add_rule("1=ber/nofiles")
        with self.assertRaises(configservice.RuleError):
            settings.add_rule("1=xml/nofiles")


class AnswersTest(unittest.TestCase):
    def test_answers_by_request_number(self):
        with Simulator("--config", "1=ber/playlist/" + GROUPS,
                       "--config", "2=xml/error/5/x",
                       "--config", "3=ber/partial/h:1:1",
                       "--config", "4=ber/silent",
                       "--config", "*=xml/desktop") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            # A context id whose bytes read differently in either order.
            sock.sendall(config_request(0x01000080))
            answer = fields(read_packet(sock))
            self.assertEqual((962, 126, bytes.fromhex("01000080"), 2, 0, [(26, GUID)]),
                             answer[:6])
            tree = openssl_tree(answer[6])
            self.assertEqual((2, "cont [ 4 ]", None), tree[2])
            bodies = [content for depth, tag, content in tree if (depth, tag) == (5, "cont [ 1 ]")]
            self.assertEqual(2, len(bodies))
            self.assertEqual([("1", [("127.0.0.5", 8194, 2), ("127.0.0.6", 8194, 1)]),
                              (None, [("10.0.0.1", 8196, -3)])],
                             playlist_of(bodies[0])[1])

            sock.sendall(config_request(2, guid=False))
            answer = fields(read_packet(sock))
            self.assertEqual((962, 126, struct.pack(">I", 2), 1, 0, []), answer[:6])
            self.assertEqual("x", ElementTree.fromstring(answer[6]).findtext("Error/errorMsg"))

            sock.sendall(config_request(3))
            partial = fields(read_packet(sock))
            final = fields(read_packet(sock))
            self.assertEqual((1, 0), (partial[4], final[4]))
            self.assertEqual(partial[6], final[6])

            # The silent one: the next answer is the fifth request's.
            sock.sendall(config_request(4))
            sock.sendall(config_request(5))
            answer = fields(read_packet(sock))
            self.assertEqual((struct.pack(">I", 5), 1), (answer[2], answer[3]))
            self.assertEqual("DesktopConfig", ElementTree.fromstring(answer[6])[0].tag)
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())
            self.assertIn("configuration request 1, task qlxvlaneclient: playlist", sim.stderr())

    def test_malformed_payloads_are_no_response(self):
        with Simulator("--config", "1=ber/malformed", "--config", "2=xml/malformed") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(config_request(1))
            self.assertIsNone(asn1members.nodes(fields(read_packet(sock))[6]))
            sock.sendall(config_request(2))
            with self.assertRaises(ElementTree.ParseError):
                ElementTree.fromstring(fields(read_packet(sock))[6])
            finish(sock)
            self.assertEqual(0, sim.wait())

    def test_file_and_no_files(self):
        with Simulator("--config", "1=xml/file/" + b"<a>".hex(), "--config", "*=ber/nofiles") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(config_request(1, payload=b"garbage"))  # answered all the same
            root = ElementTree.fromstring(fields(read_packet(sock))[6])
            self.assertEqual(["<a>"], [f.findtext("body") for f in root.iter("files")])
            sock.sendall(config_request(2))
            self.assertEqual([(0, "SEQUENCE", None), (1, "cont [ 0 ]", None),
                              (2, "cont [ 4 ]", None), (3, "cont [ 0 ]", b"platformsim"),
                              (3, "cont [ 1 ]", None)],
                             openssl_tree(fields(read_packet(sock))[6]))
            finish(sock)
            self.assertEqual(0, sim.wait())
            self.assertIn("configuration request 1, task unreadable", sim.stderr())

    def test_clients_in_turn_share_the_numbering(self):
        with Simulator("--clients", "2", "--config", "1=ber/nofiles",
                       "--config", "2=xml/nofiles") as sim:
            encodings = []
            for _ in range(2):
                sock = sim.connect()
                negotiate(sim, sock)
                sock.sendall(config_request(1))
                encodings.append(fields(read_packet(sock))[3])
                finish(sock)
            self.assertEqual([2, 1], encodings)
            self.assertEqual(0, sim.wait())

    def test_bad_rule_is_a_bad_command_line(self):
        with Simulator("--config", "1=ber/bogus") as sim:
            self.assertEqual(2, sim.wait())


class HostTest(unittest.TestCase):
    ADDRESS = "127.84.0.77"

    def start(self, *args):
        process = subprocess.Popen([PYTHON, "-B", SIMULATOR, "--lifetime", str(PATIENCE)]
                                   + list(args), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.wait, PATIENCE)
        self.addCleanup(process.stderr.close)
        self.addCleanup(process.stdout.close)
        self.addCleanup(lambda: process.poll() is None and process.terminate())
        return process

    def test_listens_at_the_given_address_only(self):
        first = self.start("--host", self.ADDRESS, "--port", "0")
        port = int(first.stdout.readline())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=PATIENCE).close()
        sock = socket.create_connection((self.ADDRESS, port), timeout=PATIENCE)
        greeting = recv_exact(sock, 88)
        self.assertEqual(("Hi from %s:%d" % (self.ADDRESS, port)).encode(),
                         greeting[56:88].rstrip(b"\0"))
        # The same address and port again: in use.
        second = self.start("--host", self.ADDRESS, "--port", str(port))
        self.assertEqual(4, second.wait(PATIENCE))
        self.assertEqual(b"", second.stdout.read())
        self.assertIn(b"cannot listen at %s:%d" % (self.ADDRESS.encode(), port),
                      second.stderr.read())
        sock.close()

    def test_refuses_addresses_that_are_not_loopback(self):
        for address in ("10.0.0.1", "localhost", "127.0.0.256"):
            with self.subTest(address):
                self.assertEqual(2, self.start("--host", address).wait(PATIENCE))


if __name__ == "__main__":
    unittest.main()
