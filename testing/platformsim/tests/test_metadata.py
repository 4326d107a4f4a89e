"""The metadata service: resolve and download of the served definitions,
the reply prologs, the chunking and the scripted steps."""

import os
import struct
import unittest

from psim import ber, servicedefs
from .simclient import Simulator, negotiate, prolog, recv_exact, recv_until_closed

DEFINITIONS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "servicedefinitions")
GUID = bytes(range(16))

# Request written by hand: SEQUENCE { [0] { [1] resolveRequest { [0] name, [1] "ua" } } }.
def resolve_request(name):
    body = b"\x80" + bytes([len(name)]) + name + b"\x81\x02ua"
    return b"\x30\x80\xa0\x80\xa1\x80" + body + b"\x00\x00\x00\x00\x00\x00"


def download_request(name, version):
    body = (b"\x80" + bytes([len(name)]) + name + b"\x82" + bytes([len(version)]) + version
            + b"\x83\x01\x00")
    return b"\x30\x80\xa0\x80\xa0\x80" + body + b"\x00\x00\x00\x00\x00\x00"


def request_packet(payload, context=0x11223344, guid=True, options=()):
    options = list(options) + ([(26, GUID)] if guid else [])
    packet = bytearray(prolog(1214, service_code=90, context=(context,), options=options,
                              payload=payload))
    packet[16] = 2
    return bytes(packet)


def read_packet(sock):
    head = recv_exact(sock, 8)
    (length,) = struct.unpack(">I", head[4:8])
    return head + recv_exact(sock, length - 8)


def split_reply(packet):
    """(fields, payload) of a RESPONSE."""
    (message_type, length, prolog_words, byte10, header_words, service_code, encoding, _,
     flags) = struct.unpack(">HIHBBIBBH", packet[2:20])
    padding = byte10 >> 6
    prolog_bytes = prolog_words * 4
    fields = {
        "type": message_type, "service code": service_code, "encoding": encoding,
        "flags": flags, "context words": byte10 & 0x3F,
        "context": packet[header_words * 4:header_words * 4 + 4],
        "options": packet[(header_words + 1) * 4:prolog_bytes], "length": length,
    }
    return fields, packet[prolog_bytes:length - padding]


def selection(payload):
    root = ber.decode(payload)
    chosen = root.child(0).children[0]
    return chosen.tag_number, chosen


def integer(node, number):
    return ber.integer_value(node.child(number).content)


class MetadataServiceTest(unittest.TestCase):
    def converse(self, args, requests, replies):
        with Simulator("--definitions", DEFINITIONS, *args) as sim:
            sock = sim.connect()
            try:
                negotiate(sim, sock)
                received = []
                for request, count in zip(requests, replies):
                    sock.sendall(request)
                    received.append([read_packet(sock) for _ in range(count)])
                return received
            finally:
                sock.close()

    def check_prolog(self, fields, flags=0, guid=True, message_type=1215):
        self.assertEqual(message_type, fields["type"])
        self.assertEqual(90, fields["service code"])
        self.assertEqual(2, fields["encoding"])
        self.assertEqual(flags, fields["flags"])
        self.assertEqual(1, fields["context words"])
        self.assertEqual(bytes.fromhex("11223344"), fields["context"])
        self.assertEqual(struct.pack(">HH", 26, 5) + GUID if guid else b"", fields["options"])

    def test_resolve(self):
        (known,), (unknown,) = self.converse(
            ["--catalog-id", "77"],
            [request_packet(resolve_request(b"//zelqor/mktdata")),
             request_packet(resolve_request(b"//zelqor/nothing"), guid=False)], [1, 1])
        fields, payload = split_reply(known)
        self.check_prolog(fields)
        self.assertEqual(0, fields["length"] % 4)
        number, response = selection(payload)
        self.assertEqual(1, number)
        information = response.child(0).children
        self.assertEqual(1, len(information))
        self.assertEqual(b"mktdata-definitions", information[0].child(0).content)
        self.assertEqual(b"4.12.0", information[0].child(1).content)
        self.assertEqual(77, integer(information[0], 3))

        fields, payload = split_reply(unknown)
        self.check_prolog(fields, guid=False)
        number, response = selection(payload)
        self.assertEqual(2, number)
        self.assertIn(b"//zelqor/nothing", response.child(1).content)

    def test_download_in_chunks(self):
        definition = servicedefs.Definition(os.path.join(DEFINITIONS, "zelqor_mktdata.xml"))
        whole = definition.ber()
        chunks = (len(whole) + 999) // 1000
        (packets,) = self.converse(
            ["--chunk-bytes", "1000"],
            [request_packet(download_request(b"mktdata-definitions", b"4.12.0"))], [chunks])
        data = b""
        for number, packet in enumerate(packets):
            fields, payload = split_reply(packet)
            self.check_prolog(fields, flags=1 if number + 1 < chunks else 0)
            selected, response = selection(payload)
            self.assertEqual(0, selected)
            file_data = response.child(3)
            self.assertEqual(chunks, integer(file_data, 2))
            self.assertEqual(number, integer(file_data, 3))
            data += file_data.child(4).content
        self.assertEqual(whole, data)

    def test_scripted_download_step(self):
        with Simulator("--definitions", DEFINITIONS, "--chunk-bytes", "1000",
                       "--at", "download/2=close") as sim:
            sock = sim.connect()
            try:
                negotiate(sim, sock)
                sock.sendall(request_packet(download_request(b"mktdata-definitions", b"4.12.0")))
                first = read_packet(sock)
                self.assertEqual(1, split_reply(first)[0]["flags"])
                self.assertEqual(b"", recv_until_closed(sock))
            finally:
                sock.close()
            self.assertEqual(0, sim.wait())

    def download_answers(self, args, count, version=b"4.12.0"):
        """(chunkNumber, data, partial flag) of the `count` answers to one
        download request."""
        (packets,) = self.converse(
            ["--chunk-bytes", "1000"] + args,
            [request_packet(download_request(b"mktdata-definitions", version))], [count])
        answers = []
        for packet in packets:
            fields, payload = split_reply(packet)
            selected, response = selection(payload)
            self.assertEqual(0, selected)
            file_data = response.child(3)
            answers.append((integer(file_data, 3), file_data.child(4).content, fields["flags"]))
        return answers

    def test_download_restarts_at_chunk_zero(self):
        definition = servicedefs.Definition(os.path.join(DEFINITIONS, "zelqor_mktdata.xml"))
        whole = definition.ber()
        chunks = (len(whole) + 999) // 1000
        self.assertGreater(chunks, 2)
        answers = self.download_answers(["--restart-after", "2"], chunks + 2)
        self.assertEqual([0, 1] + list(range(chunks)), [number for number, _, _ in answers])
        self.assertEqual([1] * (chunks + 1) + [0], [flags for _, _, flags in answers])
        self.assertEqual(whole[:2000], answers[0][1] + answers[1][1])
        self.assertEqual(whole, b"".join(data for _, data, _ in answers[2:]))

    def test_empty_chunk(self):
        definition = servicedefs.Definition(os.path.join(DEFINITIONS, "zelqor_mktdata.xml"))
        whole = definition.ber()
        chunks = (len(whole) + 999) // 1000
        answers = self.download_answers(["--empty-chunk", "1"], chunks)
        self.assertEqual(whole[:1000], answers[0][1])
        self.assertEqual(b"", answers[1][1])
        self.assertEqual(whole[2000:3000], answers[2][1])

    def test_resolve_version_in_place_of_the_definitions(self):
        definition = servicedefs.Definition(os.path.join(DEFINITIONS, "zelqor_mktdata.xml"))
        (resolved,), (served,), (refused,) = self.converse(
            ["--resolve-version", "0.0.0.0", "--chunk-bytes", "1000000"],
            [request_packet(resolve_request(b"//zelqor/mktdata")),
             request_packet(download_request(b"mktdata-definitions", b"0.0.0.0")),
             request_packet(download_request(b"mktdata-definitions", b"4.12.0"))], [1, 1, 1])
        information = selection(split_reply(resolved)[1])[1].child(0).children[0]
        self.assertEqual(b"0.0.0.0", information.child(1).content)
        number, response = selection(split_reply(served)[1])
        self.assertEqual(0, number)
        self.assertEqual(b"0.0.0.0", response.child(1).content)
        self.assertEqual(definition.ber(), response.child(3).child(4).content)
        self.assertEqual(2, selection(split_reply(refused)[1])[0])

    def test_resubmit_carries_the_request_back_once(self):
        timeout = (2, bytes.fromhex("0000ea60"))
        cases = [("resolve", resolve_request(b"//zelqor/mktdata"), 1),
                 ("download", download_request(b"mktdata-definitions", b"4.12.0"), 0)]
        for kind, payload, answer in cases:
            with self.subTest(kind=kind):
                first = request_packet(payload, options=[timeout])
                again = request_packet(payload, options=[(8, bytes.fromhex("00010001"))])
                (resubmit,), (answered,) = self.converse(
                    ["--resubmit", kind, "--chunk-bytes", "1000000"], [first, again], [1, 1])
                fields, returned = split_reply(resubmit)
                self.assertEqual(1225, fields["type"])
                self.assertEqual(90, fields["service code"])
                self.assertEqual(2, fields["encoding"])
                self.assertEqual(0, fields["flags"])
                self.assertEqual(bytes.fromhex("11223344"), fields["context"])
                self.assertEqual(struct.pack(">HH", 2, 2) + timeout[1]
                                 + struct.pack(">HH", 26, 5) + GUID, fields["options"])
                self.assertEqual(payload, returned)
                fields, reply = split_reply(answered)
                self.check_prolog(fields)
                self.assertEqual(answer, selection(reply)[0])

    def test_unreadable_request_gets_an_error(self):
        ((reply,),) = self.converse([], [request_packet(bytes.fromhex("31800000"))], [1])
        fields, payload = split_reply(reply)
        self.check_prolog(fields)
        self.assertEqual(2, selection(payload)[0])


class BerWriterTest(unittest.TestCase):
    def test_styles_and_reals(self):
        tree = ber.seq(ber.UNIVERSAL, 16, [ber.seq(ber.CONTEXT, 1, [ber.prim(ber.CONTEXT, 0, b"a")])])
        self.assertEqual("3080a180800161" + "0000" + "0000", ber.encode(tree).hex())
        self.assertEqual("3005a103800161", ber.encode(tree, "definite").hex())
        self.assertEqual("3007a180800161" + "0000", ber.encode(tree, "mixed").hex())
        for style in ber.STYLES:
            again = ber.decode(ber.encode(tree, style))
            self.assertEqual(b"a", again.child(1).child(0).content)
        # 0.15625 = 5 x 2^-5; 1.0 = 1 x 2^0; -3.0 = -(3 x 2^0)
        self.assertEqual("80fb05", ber.real_octets(0.15625).hex())
        self.assertEqual("800001", ber.real_octets(1.0).hex())
        self.assertEqual("c00003", ber.real_octets(-3.0).hex())
        self.assertEqual("", ber.real_octets(0.0).hex())
        self.assertEqual("ff7f", ber.integer_octets(-129).hex())
        self.assertEqual("0080", ber.integer_octets(128).hex())


if __name__ == "__main__":
    unittest.main()
