"""Several clients one after another, the record of what they sent, a test
dropping a client, and paused reads."""

import os
import signal
import socket
import struct
import tempfile
import unittest

from .simclient import (PATIENCE, Simulator, connect_message, finish, legacy_connectask,
                        negotiate, prolog, recv_exact, recv_until_closed, version_option)

RESPONSE_TO_CONTEXT_7 = bytes.fromhex("01060501 00000018 00060105 00000000 00000000 00000007")


def answer_and_finish(test, sim, sock):
    """Sends an ALIVE_REQUEST, expects its answer, half-closes and expects
    the simulator to end with 0."""
    sock.sendall(prolog(1280, context=(7,)))
    test.assertEqual(RESPONSE_TO_CONTEXT_7.hex(), recv_exact(sock, 24).hex())
    finish(sock)
    test.assertEqual(0, sim.wait())


def read_record(path):
    """The record file as (kind, {key: value}) pairs, parsed here and not by
    the simulator's own reader."""
    records = []
    with open(path, encoding="ascii") as file:
        for line in file:
            kind, *tokens = line.rstrip("\n").split(" ")
            records.append((kind, dict(token.split("=", 1) for token in tokens)))
    return records


def features_of(client_sock, host_name, extra=b""):
    local = client_sock.getsockname()
    return (extra + ("HOSTIPPORT: %s:%d\r\n" % local).encode()
            + b"HOSTNAME: " + host_name + b"\r\n")


def connectask_with(text, mask=None, product=11, version=b"Version 3.16.0.1"):
    options = []
    if mask is not None:
        options.append((10, struct.pack(">II", 0, mask)))
    options.append(version_option(version))
    return prolog(951, major=1, minor=6, options=options,
                  payload=connect_message(product=product, text=text))


class RecordTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "record")

    def tearDown(self):
        self.directory.cleanup()

    def test_two_clients_are_served_and_recorded(self):
        host = socket.gethostname().encode()
        with Simulator("--clients", "2", "--record", self.path) as sim:
            # Client 1: the features a client sends, zlib alone asked for,
            # then two session messages and an ALIVE_REQUEST.
            first = sim.connect()
            recv_exact(first, 88)
            text = features_of(first, host, b"ALIVE_REQUEST_SUPPORTED:1\r\n")
            first.sendall(connectask_with(text, mask=2))
            head = recv_exact(first, 8)
            recv_exact(first, struct.unpack(">I", head[4:8])[0] - 8 + 24)  # grant, ALIVE
            messages = [prolog(1214, service_code=8, context=(1,), payload=bytes(50)),
                        bytes.fromhex("01e604bd 00000010 68656c6c 6f000000"),  # short form, 5 bytes
                        prolog(1280, context=(7,))]
            first.sendall(b"".join(messages))
            self.assertEqual(RESPONSE_TO_CONTEXT_7.hex(), recv_exact(first, 24).hex())
            finish(first)

            # Client 2: wrong HOSTIPPORT and HOSTNAME, no compression option,
            # product type 9, a legacy-looking version.
            second = sim.connect()
            recv_exact(second, 88)
            second.sendall(connectask_with(b"HOSTIPPORT: 10.9.9.9:1\r\nHOSTNAME: elsewhere\r\n",
                                           product=9, version=b"Version 1.2.3.4"))
            finish(second)
            self.assertEqual(0, sim.wait())

        records = read_record(self.path)
        kinds = [kind for kind, _ in records]
        self.assertEqual(["client", "connectask", "check", "check", "message", "message", "message",
                          "end", "client", "connectask", "check", "check", "end"], kinds)
        self.assertEqual("1", records[0][1]["number"])
        self.assertTrue(records[0][1]["peer"].startswith("127.0.0.1:"))
        self.assertEqual({"framing": "prolog", "protocol": "1.6", "version": "3.16.0.1",
                          "client-type": "11", "compression-mask": "2", "features": text.hex()},
                         records[1][1])
        peer = records[0][1]["peer"].encode()
        self.assertEqual({"feature": "HOSTIPPORT", "result": "pass", "value": peer.hex(),
                          "expected": peer.hex()}, records[2][1])
        self.assertEqual({"feature": "HOSTNAME", "result": "pass", "value": host.hex(),
                          "expected": host.hex()}, records[3][1])
        self.assertEqual([(messages[0][:24].hex(), "50", bytes(50).hex()),
                          ("01e604bd00000010", "5", b"hello".hex()),
                          (messages[2].hex(), "0", "")],
                         [(fields["prolog"], fields["payload"], fields["data"])
                          for _, fields in records[4:7]])
        self.assertEqual({"number": "1", "status": "0"}, records[7][1])

        self.assertEqual("2", records[8][1]["number"])
        self.assertNotEqual(records[0][1]["peer"], records[8][1]["peer"])
        self.assertEqual("absent", records[9][1]["compression-mask"])
        self.assertEqual("9", records[9][1]["client-type"])
        self.assertEqual("1.2.3.4", records[9][1]["version"])
        self.assertEqual(("fail", b"10.9.9.9:1".hex()), (records[10][1]["result"], records[10][1]["value"]))
        self.assertEqual(records[8][1]["peer"].encode().hex(), records[10][1]["expected"])
        self.assertEqual(("fail", b"elsewhere".hex()), (records[11][1]["result"], records[11][1]["value"]))

    def test_feature_checks(self):
        # (feature text given a peer, expected (HOSTIPPORT, HOSTNAME) results)
        host = socket.gethostname().encode()
        cases = [
            (lambda peer: b"", ("missing", "missing")),
            (lambda peer: b"HOSTNAME: " + host + b"\r\n", ("missing", "pass")),
            # No blank after the colon is the same line.
            (lambda peer: b"HOSTIPPORT:" + peer + b"\r\nHOSTNAME:" + host + b"\r\n", ("pass", "pass")),
            (lambda peer: b"HOSTIPPORT: " + peer + b"\r\nHOSTIPPORT: " + peer + b"\r\n",
             ("fail", "missing")),
            (lambda peer: b"HOSTIPPORT: " + peer + b"0\r\nHOSTNAME: " + host + b"x\r\n", ("fail", "fail")),
        ]
        for text, results in cases:
            with self.subTest(results=results), Simulator("--record", self.path) as sim:
                sock = sim.connect()
                recv_exact(sock, 88)
                sock.sendall(connectask_with(text(("%s:%d" % sock.getsockname()).encode())))
                finish(sock)
                self.assertEqual(0, sim.wait())
                checks = [fields for kind, fields in read_record(self.path) if kind == "check"]
                self.assertEqual([("HOSTIPPORT",) + results[:1], ("HOSTNAME",) + results[1:]],
                                 [(c["feature"], c["result"]) for c in checks])

    def test_legacy_connectask_is_recorded(self):
        with Simulator("--record", self.path) as sim:
            sock = sim.connect()
            recv_exact(sock, 88)
            sock.sendall(legacy_connectask(text=b"A:1\r\n", product=11))
            finish(sock)
            self.assertEqual(0, sim.wait())
        fields = read_record(self.path)[1][1]
        self.assertEqual({"framing": "legacy", "protocol": "0.0", "version": "3.16.0.1",
                          "client-type": "11", "compression-mask": "absent",
                          "features": b"A:1\r\n".hex()}, fields)

    def test_a_refused_client_does_not_end_the_service(self):
        with Simulator("--clients", "2", "--record", self.path) as sim:
            first = sim.connect()
            negotiate(sim, first)
            first.sendall(prolog(2000))
            self.assertEqual(b"", recv_until_closed(first))
            first.close()
            second = sim.connect()
            negotiate(sim, second)
            finish(second)
            # The first status that was not 0.
            self.assertEqual(1, sim.wait())
        ends = [fields["status"] for kind, fields in read_record(self.path) if kind == "end"]
        self.assertEqual(["1", "0"], ends)


class DropAndPauseTest(unittest.TestCase):
    def test_a_dropped_client_is_closed_and_the_next_one_served(self):
        with Simulator("--clients", "2") as sim:
            first = sim.connect()
            negotiate(sim, first)
            os.kill(sim.pid, signal.SIGUSR2)
            self.assertEqual(b"", recv_until_closed(first))
            first.close()
            second = sim.connect()
            negotiate(sim, second)
            answer_and_finish(self, sim, second)
            self.assertIn("dropping the client on request", sim.stderr())

    def test_a_paused_reader_backs_the_client_up_and_then_reads_everything(self):
        directory = tempfile.TemporaryDirectory()
        path = os.path.join(directory.name, "record")
        try:
            with Simulator("--at", "session=pause", "--record", path) as sim:
                sock = sim.connect()
                negotiate(sim, sock)
                # Send until the simulator's and the client's socket buffers
                # are full: at most 4,096 messages of 16 KiB.
                sock.setblocking(False)
                payload = bytes(16384)
                sent = 0
                pending = b""
                backed_up = False
                for _ in range(4096):
                    pending = prolog(1214, context=(sent,), payload=payload)
                    try:
                        count = sock.send(pending)
                    except BlockingIOError:
                        backed_up = True
                        break
                    if count < len(pending):
                        pending = pending[count:]
                        backed_up = True
                        break
                    sent += 1
                    pending = b""
                self.assertTrue(backed_up)
                self.assertEqual([], [kind for kind, _ in read_record(path) if kind == "message"])
                os.kill(sim.pid, signal.SIGUSR1)
                sock.setblocking(True)
                sock.settimeout(PATIENCE)
                if pending:
                    sock.sendall(pending)
                    sent += 1
                sock.sendall(prolog(1280, context=(7,)))
                self.assertEqual(RESPONSE_TO_CONTEXT_7.hex(), recv_exact(sock, 24).hex())
                finish(sock)
                self.assertEqual(0, sim.wait())
                self.assertIn("step session: reading again (resumed)", sim.stderr())
            contexts = [struct.unpack(">I", bytes.fromhex(fields["prolog"])[20:24])[0]
                        for kind, fields in read_record(path) if kind == "message"]
            self.assertEqual(list(range(sent)) + [7], contexts)
        finally:
            directory.cleanup()

    def test_pauses_that_end_without_a_signal_after_them(self):
        # (script, signal sent before the client connects, text on standard
        # error); the ALIVE_REQUEST is answered either way
        cases = [
            (["alive-response/1=pause:0.2"], False, "step alive-response/1: reading again (pause over)"),
            (["session=pause"], True, "step session: reading again (resumed)"),
        ]
        for script, resume_first, text in cases:
            with self.subTest(script=script), Simulator(*["--at", script[0]]) as sim:
                if resume_first:
                    os.kill(sim.pid, signal.SIGUSR1)
                sock = sim.connect()
                negotiate(sim, sock)
                answer_and_finish(self, sim, sock)
                self.assertIn(text, sim.stderr())


class ClientsLifetimeTest(unittest.TestCase):
    def test_lifetime_waiting_for_the_second_client(self):
        with Simulator("--clients", "2", lifetime=1) as sim:
            sock = sim.connect()
            negotiate(sim, sock)
            finish(sock)
            self.assertEqual(3, sim.wait())
            self.assertIn("no client within the lifetime", sim.stderr())


if __name__ == "__main__":
    unittest.main()
