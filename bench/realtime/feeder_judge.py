#!/usr/bin/python3
"""Judges the real-time feeder's bytes with the platform simulator's own
readers, and runs the C consumer against the feeder.

    feeder_judge.py bytes FEEDER DEFINITION
    feeder_judge.py consumer FEEDER CONSUMER

`bytes` plays a client in Python over loopback: in the session mode it
reads the greeting, sends a CONNECTASK, reads the grant and the ALIVE,
asks for an ALIVE_RESPONSE, resolves and downloads the service definition
and subscribes to three topics, checking every answer with psim/wire.py,
psim/ber.py and `openssl asn1parse` (the downloaded definition against the
simulator's own encoding of DEFINITION); then it reads every
SUBSCRIPTION_DATA message with testing/eventpayload.py and checks each
tick's ten values (bench/realtime/ticklayout.h). The raw mode (no
handshake) is read and checked the same way, self-describing and
schema-based (each body read with the simulator's schema reader).

`consumer` runs qv_consumer_bench against the feeder for 2 topics and
1,000 ticks, taking events with nextEvent and then through a handler, and
checks that it read every tick in order (its RESULT line: ticks=1000,
lost=0) and that both programs exit with 0.

Every wait is bounded; exits 0 when everything holds, 1 at the first
mismatch (printed).
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "testing"))
sys.path.insert(0, os.path.join(ROOT, "testing", "platformsim"))

import eventpayload  # noqa: E402
from psim import ber, elementtree, servicedefs, wire  # noqa: E402

TIMEOUT = 30.0
SUBSCRIPTION_REQUEST, SUBSCRIPTION_RESPONSE, SUBSCRIPTION_DATA = 1208, 1209, 1213
REQUEST, RESPONSE = 1214, 1215
METADATA_SERVICE_CODE = 90
OPTION_GUID = 26
GUID = bytes(range(16))
SERVICE = "//zelqor/ticks"


class Mismatch(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Mismatch(text)


def start_feeder(feeder, *arguments):
    process = subprocess.Popen([feeder, "consume", "--timeout", "30"] + list(arguments),
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    expect(line.startswith("port "), "the feeder's first line is %r" % line)
    return process, int(line.split()[1])


def finish(process, what):
    try:
        status = process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Mismatch("%s did not end" % what) from None
    expect(status == 0, "%s exited with %d" % (what, status))


class Peer:
    """The client's end: exact reads bounded by the time-out."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)

    def read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            expect(chunk, "the feeder closed after %d of %d bytes" % (len(data), count))
            data += chunk
        return data

    def message(self):
        """(prolog, payload) of the next prolog-framed message."""
        head = self.read(wire.PROLOG_HEADER_BYTES)
        try:
            prolog_bytes = wire.check_long_header(head)
            image = head + self.read(prolog_bytes - wire.PROLOG_HEADER_BYTES)
            prolog = wire.parse_long_prolog(image)
        except wire.WireError as error:
            raise Mismatch("a prolog that does not hold together: %s" % error) from None
        rest = self.read(prolog.packet_bytes - prolog.prolog_bytes)
        expect(not any(rest[prolog.payload_bytes:]), "non-zero padding")
        return prolog, rest[:prolog.payload_bytes]

    def send(self, data):
        self.sock.sendall(data)


def asn1parse(payload, what):
    """openssl asn1parse reads the BER whole."""
    with tempfile.NamedTemporaryFile(suffix=".ber") as source:
        source.write(payload)
        source.flush()
        result = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", source.name],
                                capture_output=True, text=True, timeout=TIMEOUT)
    expect(result.returncode == 0 and "Error" not in result.stdout + result.stderr,
           "openssl asn1parse refuses the %s: %s" % (what, result.stderr.strip()))


def request(message_type, service_code, body, context=7):
    """A request with one context-id word, the GUID option and a BER body."""
    option = struct.pack(">HH", OPTION_GUID, 1 + len(GUID) // 4) + GUID
    prolog_words = 5 + 1 + len(option) // 4
    padding = wire.padding_for(len(body))
    header = struct.pack(">BBHIHBBIBBH", 1, 6, message_type,
                         prolog_words * 4 + len(body) + padding, prolog_words, (padding << 6) | 1,
                         5, service_code, 2, 0, 0)
    return header + struct.pack(">I", context) + option + body + bytes(padding)


def check_answer(prolog, message_type, context=7):
    expect(prolog.message_type == message_type,
           "type %d where %d was expected" % (prolog.message_type, message_type))
    words = prolog.image[prolog.header_words * 4:(prolog.header_words + 1) * 4]
    expect(struct.unpack(">I", words)[0] == context, "the context id is not the request's")
    expect(prolog.option(OPTION_GUID) == GUID, "the GUID option is not the request's")
    expect(prolog.image[16] & 0x0F == 2, "the answer is not marked BER")


def text(tag, value):
    return ber.prim(ber.CONTEXT, tag, value.encode("utf-8"))


def metadata_request(selection, members):
    return ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE,
                              [ber.seq(ber.CONTEXT, 0, [ber.seq(ber.CONTEXT, selection, members)])]))


def int_of(node):
    expect(node is not None and not node.constructed, "an integer member is missing")
    return ber.integer_value(node.content)


def same_tree(left, right, path="root"):
    """The two BER trees hold the same tags and contents."""
    expect((left.tag_class, left.tag_number, left.constructed)
           == (right.tag_class, right.tag_number, right.constructed),
           "the definition differs at %s" % path)
    if not left.constructed:
        expect(left.content == right.content, "the definition's value differs at %s" % path)
        return
    expect(len(left.children) == len(right.children),
           "the definition's member count differs at %s" % path)
    for index, (a, b) in enumerate(zip(left.children, right.children)):
        same_tree(a, b, "%s/%d" % (path, index))


# ---- the ticks ---------------------------------------------------------------

def tick_fields(k):
    """(type code, id, data) of tick k's ten records, send time left out."""
    return [
        (4, 5, struct.pack(">i", k)),
        (2, 3, struct.pack(">h", k % 30000) + b"\0\0"),
        (5, 6, struct.pack(">I", (3 * k) % 2**32)),
        (6, 7, struct.pack(">f", (k % 1000) / 4.0)),
        (7, 8, struct.pack(">d", k / 8.0)),
        (8, 9, struct.pack(">i", 20261218)),
        (9, 10, struct.pack(">i", k % 86400)),
        (11, 12, wire_padded(("tick %d" % (k % 1000)).encode("ascii") + b"\0")),
        (13, 14, wire_padded(b"\x01" if k % 2 else b"\x00")),
    ]


def wire_padded(data):
    return data + bytes(wire.padding_for(len(data)))


def check_ticks(peer, streams, count, batch, started):
    """Reads `count` ticks in SUBSCRIPTION_DATA messages of at most `batch`
    events; tick k goes to streams[k mod len(streams)]."""
    k = 0
    while k < count:
        prolog, payload = peer.message()
        expect(prolog.message_type == SUBSCRIPTION_DATA,
               "type %d where SUBSCRIPTION_DATA was expected" % prolog.message_type)
        try:
            events = eventpayload.read_plain(payload)
        except eventpayload.PayloadError as error:
            raise Mismatch("a payload the reader refuses: %s" % error) from None
        expect(1 <= len(events) <= batch, "a message of %d events" % len(events))
        for event in events:
            expect(event["format"] == 0 and event["eventId"] == 1 and event["ext"] is None,
                   "tick %d is not a self-describing event of id 1" % k)
            expect(event["streamId"] == streams[k % len(streams)],
                   "tick %d on stream %d" % (k, event["streamId"]))
            kind, fields = event["body"]
            expect(len(fields) == 10, "tick %d has %d fields" % (k, len(fields)))
            send_type, send_id, send_null, send_data = fields[0]
            sent = struct.unpack(">q", bytes.fromhex(send_data))[0]
            expect((send_type, send_id, send_null) == (14, 15, False)
                   and started <= sent <= time.clock_gettime_ns(time.CLOCK_MONOTONIC),
                   "tick %d: the send time field %r" % (k, fields[0]))
            wanted = [(t, i, False, d.hex()) for t, i, d in tick_fields(k)]
            expect(fields[1:] == wanted, "tick %d: %r where %r was expected"
                   % (k, fields[1:], wanted))
            k += 1
    expect(k == count, "%d ticks where %d were sent" % (k, count))


# ---- the cases ------------------------------------------------------------------

def judge_session(feeder, definition_path):
    topics = ["T0", "T1", SERVICE + "/T2"]
    started = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    process, port = start_feeder(feeder, "--topics", "3", "--ticks", "40", "--batch", "4",
                                 "--definition", definition_path)
    peer = Peer(port)

    greeting = peer.read(wire.LEGACY_LONG_HEADER_BYTES)
    expect(struct.unpack(">II", greeting[:8]) == (wire.ALIVE, 88), "the greeting's header")
    expect(greeting[24:28] == b"\xbb\xbb\x01\x06", "the greeting's protocol mark")
    expect(struct.unpack(">I", greeting[52:56])[0] == wire.NEGOTIATION_SERVICE_CODE,
           "the greeting's service code")
    expect(greeting[56:88].rstrip(b"\0") == b"Hi from 127.0.0.1:%d" % port,
           "the greeting's service key %r" % greeting[56:88])

    connect = wire.encode_connect_msg(os.getpid(), wire.CONNECT_KIND_ASK, 5, 11, b"", False)
    peer.send(wire.build_prolog(1, 6, wire.CONNECTASK, wire.NEGOTIATION_SERVICE_CODE,
                                [(wire.OPTION_SERVICE_KEY, wire.version_key((3, 16, 0, 1)))],
                                len(connect)) + connect)
    grant, payload = peer.message()
    expect((grant.message_type, grant.service_code, grant.major, grant.minor)
           == (wire.CONNECTGRANT, 9, 1, 6), "the grant's prolog")
    expect(grant.option(wire.OPTION_SUPPORTED_ENCODINGS) is None, "compression was granted")
    expect(grant.option(wire.OPTION_SERVICE_KEY) == wire.version_key((1, 0, 0, 0)),
           "the grant's version text")
    result, granted = wire.decode_connect_msg(payload)
    expect(result == 0 and granted.kind == wire.CONNECT_KIND_GRANT
           and granted.product_type == 11 and granted.process_id == process.pid,
           "the grant's connect message")
    alive, payload = peer.message()
    expect((alive.message_type, alive.service_code, payload) == (wire.ALIVE, 9, b""),
           "the ALIVE after the grant")

    peer.send(request(wire.ALIVE_REQUEST, 0, b"", context=3))
    answer, payload = peer.message()
    expect(answer.message_type == wire.ALIVE_RESPONSE and payload == b"", "the ALIVE_RESPONSE")

    # The service definition: resolve, then download.
    peer.send(request(REQUEST, METADATA_SERVICE_CODE,
                      metadata_request(1, [text(0, SERVICE), text(1, "judge")])))
    answer, payload = peer.message()
    check_answer(answer, RESPONSE)
    asn1parse(payload, "resolve answer")
    selection = ber.top_selection(payload)
    expect(selection.tag_number == 1, "the resolve answer's selection")
    information = selection.child(0).children[0]
    name, version = ber.text_of(information.child(0)), ber.text_of(information.child(1))
    checksum = int_of(information.child(2))
    expect((name, version) == ("ticks-definitions", "1.0.0"),
           "resolved %r %r" % (name, version))

    peer.send(request(REQUEST, METADATA_SERVICE_CODE,
                      metadata_request(0, [text(0, name), text(2, version)])))
    answer, payload = peer.message()
    check_answer(answer, RESPONSE)
    expect(not answer.image[19] & 1, "the download answer is marked partial")
    asn1parse(payload, "download answer")
    selection = ber.top_selection(payload)
    expect(selection.tag_number == 0 and ber.text_of(selection.child(0)) == name
           and ber.text_of(selection.child(1)) == version, "the download answer's object")
    file_data = selection.child(3)
    expect([int_of(file_data.child(tag)) for tag in range(4)] == [1, 0, 1, 0],
           "the download answer's file and chunk numbers")
    data = file_data.child(4).content
    expect(checksum == zlib.crc32(data) & 0x7FFFFFFF, "the resolve checksum")
    asn1parse(data, "service definition")
    same_tree(ber.decode(data), ber.decode(servicedefs.Definition(definition_path).ber()))

    # The subscription: one result per topic, result 0, distinct streams.
    topic_list = ber.seq(ber.CONTEXT, 3, [ber.prim(ber.UNIVERSAL, ber.TAG_UTF8_STRING,
                                                   t.encode("utf-8")) for t in topics])
    body = ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE,
                              [ber.prim(ber.CONTEXT, 1, b"\0"), ber.prim(ber.CONTEXT, 2, b"\0"),
                               topic_list]))
    peer.send(request(SUBSCRIPTION_REQUEST, 0, body, context=11))
    answer, payload = peer.message()
    check_answer(answer, SUBSCRIPTION_RESPONSE, context=11)
    asn1parse(payload, "subscription answer")
    results = ber.decode(payload).child(0).children
    streams = []
    for topic, result in zip(topics, results):
        code = result.child(1)
        expect(ber.text_of(result.child(0)) == topic
               and (code.child(0) is None or int_of(code.child(0)) == 0),
               "the result of %s" % topic)
        streams.append(int_of(result.child(2)))
        expect(int_of(result.child(3)) > 0, "the handle of %s" % topic)
    expect(len(results) == 3 and len(set(streams)) == 3, "the streams %r" % streams)

    check_ticks(peer, streams, 40, 4, started)
    peer.sock.close()
    finish(process, "the feeder")


def judge_raw(feeder):
    started = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    process, port = start_feeder(feeder, "--raw", "--topics", "2", "--ticks", "25")
    peer = Peer(port)
    check_ticks(peer, [1, 2], 25, 8, started)
    peer.sock.close()
    finish(process, "the feeder")


def judge_raw_schema(feeder, definition_path):
    """The schema-based layout: each event's body, after its 1-byte prefix
    (encoding 2), is the "Ticks" record in BER, read with the simulator's
    schema reader."""
    schema = elementtree.Schema(servicedefs.Definition(definition_path), reals=True)
    started = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    process, port = start_feeder(feeder, "--raw", "--schema-based", "--topics", "2",
                                 "--ticks", "12", "--batch", "5")
    peer = Peer(port)
    k = 0
    while k < 12:
        prolog, payload = peer.message()
        expect(prolog.message_type == SUBSCRIPTION_DATA, "type %d" % prolog.message_type)
        for event in eventpayload.read_plain(payload):
            expect(event["format"] == 3 and event["eventId"] == 1
                   and event["streamId"] == 1 + k % 2, "tick %d's event header" % k)
            body = bytes.fromhex(event["body"][1])
            expect(body[0] == 2, "tick %d's body prefix %d" % (k, body[0]))
            node, end = ber.read_prefix(body[1:])
            expect(not any(body[1 + end:]) and len(body) % 4 == 0, "tick %d's padding" % k)
            asn1parse(body[1:1 + end], "schema-based body")
            values = schema.decode(node, "Ticks")
            sent = values.pop("long64Value")
            expect(started <= sent <= time.clock_gettime_ns(time.CLOCK_MONOTONIC),
                   "tick %d's send time %d" % (k, sent))
            date, clock = values.pop("dateValue"), values.pop("timeValue")
            expect(date.startswith("2026-12-18")
                   and clock.startswith("00:00:%02d" % k), "tick %d's date and time %r %r"
                   % (k, date, clock))
            wanted = {"shortValue": k % 30000, "longValue": k, "ulongValue": 3 * k,
                      "floatValue": (k % 1000) / 4.0, "doubleValue": k / 8.0,
                      "text": "tick %d" % k, "flag": bool(k % 2)}
            expect(values == wanted, "tick %d: %r where %r was expected" % (k, values, wanted))
            k += 1
    peer.sock.close()
    finish(process, "the feeder")


def judge_consumer(feeder, consumer):
    for mode in ([], ["--handler"]):
        process, port = start_feeder(feeder, "--topics", "2", "--ticks", "1000")
        try:
            run = subprocess.run([consumer, "127.0.0.1", str(port), "--topics", "2",
                                  "--ticks", "1000", "--timeout", "30"] + mode,
                                 capture_output=True, text=True, timeout=TIMEOUT + 10)
        except subprocess.TimeoutExpired:
            process.kill()
            raise Mismatch("the consumer did not end") from None
        finish(process, "the feeder")
        lines = [line for line in run.stdout.splitlines() if line.startswith("RESULT ")]
        expect(run.returncode == 0 and len(lines) == 1,
               "the consumer %s exited with %d: %s %s"
               % (mode, run.returncode, run.stdout, run.stderr[-2000:]))
        values = dict(item.split("=", 1) for item in lines[0].split()[2:])
        expect(values["ticks"] == "1000" and values["lost"] == "0" and values["topics"] == "2",
               "the consumer's result: %s" % lines[0])


def main():
    try:
        if len(sys.argv) == 4 and sys.argv[1] == "bytes":
            judge_session(sys.argv[2], sys.argv[3])
            judge_raw(sys.argv[2])
            judge_raw_schema(sys.argv[2], sys.argv[3])
        elif len(sys.argv) == 4 and sys.argv[1] == "consumer":
            judge_consumer(sys.argv[2], sys.argv[3])
        else:
            print(__doc__)
            return 2
    except (Mismatch, ber.BerError, socket.timeout, OSError) as error:
        print("mismatch: %s" % error)
        return 1
    print("feeder judged: %s" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
