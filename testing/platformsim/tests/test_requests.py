"""Requests answered by rule: final and partial responses, ERRORCOMM,
holding, DISCONNECT, and the record of CANCELs and the unanswered peak."""

import json
import os
import struct
import tempfile
import unittest

from .simclient import Simulator, finish, negotiate, prolog, recv_exact

GUID = bytes(range(16))


def read_packet(sock):
    head = recv_exact(sock, 8)
    return head + recv_exact(sock, struct.unpack(">I", head[4:8])[0] - 8)


def request(context, message_type=1214, service_code=77, guid=True):
    options = [(26, GUID)] if guid else []
    return prolog(message_type, service_code=service_code, context=(context,), options=options,
                  payload=b"abc")


def fields(packet):
    """(type, service code, context-id words, flags, options, payload) of a
    long prolog packet."""
    (_, _, message_type, packet_bytes, prolog_words, context_byte, header_words,
     service_code, _, _, flags) = struct.unpack(">BBHIHBBIBBH", packet[:20])
    context_words = context_byte & 0x3F
    start = header_words * 4
    context = packet[start:start + context_words * 4]
    position = start + context_words * 4
    options = []
    while position < prolog_words * 4:
        option_type, length = struct.unpack(">HH", packet[position:position + 4])
        options.append((option_type, packet[position + 4:position + length * 4]))
        position += length * 4
    padding = context_byte >> 6
    payload = packet[prolog_words * 4:packet_bytes - padding]
    return message_type, service_code, context, flags, options, payload


class RequestRulesTest(unittest.TestCase):
    def setUp(self):
        handle, self.record = tempfile.mkstemp()
        os.close(handle)

    def tearDown(self):
        os.unlink(self.record)

    def read_record(self):
        with open(self.record) as record:
            return json.load(record)

    def test_answers_carry_the_context_id_word_as_sent(self):
        with Simulator("--request", "1=partial:0x2005,final",
                       "--request", "2=errorcomm:-2189:1/1+113/7",
                       "--request", "*=final:5") as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            # A context id whose bytes read differently in either order.
            sock.sendall(request(0x01000080))
            partial = fields(read_packet(sock))
            self.assertEqual((1215, 0x2005, bytes.fromhex("01000080"), 1), partial[:4])
            self.assertEqual([(26, GUID)], partial[4])
            final = fields(read_packet(sock))
            self.assertEqual((1215, 77, bytes.fromhex("01000080"), 0), final[:4])

            sock.sendall(request(0x00800002, guid=False))
            errorcomm = fields(read_packet(sock))
            self.assertEqual((956, 9, bytes.fromhex("00800002"), 0), errorcomm[:4])
            self.assertEqual([(2049, struct.pack(">i", -2189))], errorcomm[4])
            self.assertEqual(struct.pack(">III", 0, 0, 2) + struct.pack(">IIQ", 1, 1, 0)
                             + struct.pack(">IIQ", 113, 7, 0), errorcomm[5])

            sock.sendall(request(3, message_type=1290))
            self.assertEqual((1291, 5), fields(read_packet(sock))[:2])
            self.assertEqual(b"", finish(sock))
            self.assertEqual(0, sim.wait())

    def test_record_counts_the_peak_and_keeps_the_cancels(self):
        with Simulator("--request", "1=hold", "--request", "2=partial:5",
                       "--request", "*=final", "--request-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(request(1))
            sock.sendall(request(2))
            self.assertEqual(1, fields(read_packet(sock))[3])  # the partial
            cancel = prolog(1226, context=(1,))
            sock.sendall(cancel)
            sock.sendall(request(3))
            read_packet(sock)  # its final answer: everything before it was read
            record = self.read_record()
            self.assertEqual({"requests": 3, "unanswered": 1, "unanswered_peak": 2,
                              "cancels": [cancel.hex()], "disconnects": 0}, record)
            finish(sock)
            self.assertEqual(0, sim.wait())

    def test_disconnect_follows_the_given_request(self):
        with Simulator("--request", "*=final", "--disconnect-after", "2",
                       "--request-record", self.record) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            sock.sendall(request(1))
            self.assertEqual(1215, fields(read_packet(sock))[0])
            sock.sendall(request(2))
            self.assertEqual(1215, fields(read_packet(sock))[0])
            disconnect = read_packet(sock)
            self.assertEqual(prolog(953, service_code=9).hex(), disconnect.hex())
            finish(sock)
            self.assertEqual(0, sim.wait())
            self.assertEqual(1, self.read_record()["disconnects"])

    def test_bad_rules_are_refused(self):
        for rule in ("0=final", "x=final", "1=bogus", "1=partial", "1=errorcomm:1:2",
                     "1=final,,hold"):
            with self.subTest(rule), Simulator("--request", rule) as sim:
                self.assertEqual(2, sim.wait())
                self.assertIn("--request", sim.stderr())


if __name__ == "__main__":
    unittest.main()
