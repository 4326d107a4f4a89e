#!/usr/bin/python3
"""A short run of the publisher benchmark into the feeder, judged.

    python3 publisher_test.py FEEDER PUBLISHER DEFINITION

Runs `FEEDER publish --topics 2 --expect 1000 --verify --record FILE` and
`PUBLISHER 127.0.0.1 PORT --topics 2 --ticks 1000 --batch 7` (the C
application over the library: a provider session that registers, takes
the feeder's subscriptions and publishes), each bounded in time, then
judges the whole conversation the feeder recorded with the platform
simulator's own decoders (testing/platformsim/psim), independent of the
C++ code, and with `openssl asn1parse` for every BER payload the feeder
sent:

- the feeder exits 0 (every tick arrived, its own check found no fault)
  and says RECEIVED ticks=1000 faults=0;
- every message the feeder sent is framed as the simulator frames it
  (psim/wire.py reads its prolog; the encoding is BER);
- the metadata answers: the resolve names the definition's name and
  version (DEFINITION, read with ElementTree) and the checksum of the BER
  the download serves; that BER reads as the same tree as the simulator's
  own encoding of DEFINITION (psim/servicedefs.py);
- the registration answer is the simulator's (result 0), with the
  request's context-id words;
- the SUBSCRIPTION_REQUEST asks for the two topics T0 and T1 of the
  service (psim/routable.py), and once every tick arrived one
  UNSUBSCRIPTION_REQUEST drops every handle the publisher answered;
- the published data: each of the 1,000 ticks read by psim/subscribers.py
  (event ids, stream ids, sequence numbers) and its fields by their tick
  types with `tick_value`, each compared with the values that the ticks'
  layout (publishedticks.h) gives, computed here again.

Exits 0 when everything holds, 1 with a line per problem otherwise.
"""

import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "platformsim"))

from psim import ber, registration, routable, servicedefs, subscribers, wire  # noqa: E402

SERVICE = "//zelqor/tickpub"
TOPICS = 2
TICKS = 1000
TIMEOUT = 60
FIELDS = [(15, 14, "long64Value"), (5, 4, "longValue"), (3, 4, "shortValue"),
          (6, 14, "ulongValue"), (7, 6, "floatValue"), (8, 7, "doubleValue"),
          (9, 8, "dateValue"), (10, 9, "timeValue"), (12, 11, "text"), (14, 13, "flag")]


def expected_values(k):
    """The field values of tick number k but the send time, by id."""
    return {5: k - (1 << 32) if k >= 1 << 31 else k, 3: k % 30000, 6: (3 * k) % (1 << 32),
            7: (k % 1000) / 4, 8: k / 8, 9: 20261218, 10: k % 86400,
            12: "tick %d" % (k % 1000), 14: k % 2 == 1}


def read_port(process):
    """The port of the feeder's first line "port P"."""
    ready, _, _ = select.select([process.stdout], [], [], TIMEOUT)
    line = process.stdout.readline() if ready else ""
    if not line.startswith("port "):
        raise SystemExit("publisher_test: the feeder said %r" % line)
    return int(line.split()[1])


def asn1parse(payload, what, problems):
    with tempfile.NamedTemporaryFile() as scratch:
        scratch.write(payload)
        scratch.flush()
        result = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", scratch.name],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=TIMEOUT)
    if result.returncode != 0:
        problems.append("openssl asn1parse refuses %s: %s" % (what, result.stdout.strip()))


def prolog_of(message, problems):
    """The recorded message's prolog read by the simulator's wire reader;
    its lengths checked against the payload."""
    image = bytes.fromhex(message["prolog"])
    payload = bytes.fromhex(message["payload"])
    wire.check_long_header(image[:20])
    prolog = wire.parse_long_prolog(image)
    padding = wire.padding_for(len(payload))
    if prolog.payload_bytes != len(payload) or prolog.padding != padding:
        problems.append("a %d of %d payload bytes framed for %d, padding %d"
                        % (message["type"], len(payload), prolog.payload_bytes, prolog.padding))
    return prolog


def context_of(prolog):
    return prolog.image[prolog.header_words * 4:(prolog.header_words + prolog.context_words) * 4]


def tree(node):
    """A BER node as nested tuples, whatever its length forms; an empty
    constructed member (a list without elements) reads as absent."""
    if node.children is not None:
        return (node.tag_class, node.tag_number,
                tuple(tree(child) for child in node.children if child.children != []))
    return (node.tag_class, node.tag_number, bytes(node.content))


def judge_sent(record, definition_path, problems):
    """The messages the feeder sent; the stream of each topic, from the
    publisher's SUBSCRIPTION_RESPONSE."""
    root = ElementTree.parse(definition_path).getroot()
    served = None
    received_types = [m["type"] for m in record if m["direction"] == "received"]
    registrations = [m for m in record if m["direction"] == "received" and m["type"] == 1274]
    unsubscribed = []
    for message in (m for m in record if m["direction"] == "sent"):
        payload = bytes.fromhex(message["payload"])
        prolog = prolog_of(message, problems)
        if prolog.message_type != message["type"] or prolog.image[16] & 0x0F != 2:
            problems.append("a sent %d framed as %d, encoding %d"
                            % (message["type"], prolog.message_type, prolog.image[16] & 0x0F))
        if payload:
            asn1parse(payload, "the payload of a %d" % message["type"], problems)
        value = ber.decode(payload) if payload else None
        if message["type"] == 1215:
            answer = value.child(0).children[0]
            if answer.tag_number == 0:  # the download
                file_data = answer.child(3)
                served = bytes(file_data.child(4).content)
                own = servicedefs.Definition(definition_path).ber()
                if tree(ber.decode(served)) != tree(ber.decode(own)):
                    problems.append("the served definition reads otherwise than the "
                                    "simulator's encoding of it")
            elif answer.tag_number == 1:  # the resolve
                information = answer.child(0).children[0]
                resolved = (ber.text_of(information.child(0)), ber.text_of(information.child(1)),
                            ber.integer_value(information.child(2).content))
                if resolved[:2] != (root.get("name"), root.get("version")):
                    problems.append("resolved as %s %s" % resolved[:2])
                message["checksum"] = resolved[2]
            else:
                problems.append("a metadata error answer")
        elif message["type"] == 1275:
            own = registration.answer_payload(registration.REGISTER_SUBSCRIPTION, {}, "ok", 0, "")
            if tree(value) != tree(ber.decode(own)):
                problems.append("registration answer %s" % payload.hex())
            if not registrations or \
                    context_of(prolog) != context_of(prolog_of(registrations[0], problems)):
                problems.append("the registration answer lost the request's context id")
        elif message["type"] == 1208:
            request = routable.read_payload("SubscriptionRequest", payload)
            wanted = ["%s/T%d" % (SERVICE, n) for n in range(TOPICS)]
            if request["topicStringList"] != wanted:
                problems.append("subscribed %s" % request["topicStringList"])
        elif message["type"] == 1210:
            unsubscribed.append(routable.read_payload("DesubscriptionRequest", payload)
                                ["subscriptionHandle"])
    for message in record:
        if "checksum" in message and served is not None and \
                message["checksum"] != zlib.crc32(served) & 0x7FFFFFFF:
            problems.append("the resolve's checksum is not the served BER's")
    if served is None or 1274 not in received_types or 1209 not in received_types:
        problems.append("no download, registration or subscription answer: %s" % received_types)
    streams = {}
    handles = []
    for message in record:
        if message["direction"] == "received" and message["type"] == 1209:
            answer = routable.read_payload("SubscriptionResponse",
                                           bytes.fromhex(message["payload"]))
            for result in answer["subscriptionResult"]:
                streams[result["subscriptionStreamId"] & ((1 << 64) - 1)] = \
                    int(result["uts"].rsplit("/T", 1)[1])
                handles.append(result["subscriptionHandle"])
    # Once every tick arrived, one unsubscription of every handle answered.
    if unsubscribed != [handles]:
        problems.append("unsubscribed %s, subscribed %s" % (unsubscribed, handles))
    return streams


def judge_data(record, streams, problems):
    sequences = [0] * TOPICS
    count = 0
    for message in record:
        if message["direction"] != "received" or message["type"] != 1213:
            continue
        for event in subscribers.read_events(bytes.fromhex(message["payload"])):
            count += 1
            topic = streams.get((event["idHigh"] << 32) | event["idLow"])
            if topic is None or event["eventId"] != 1 or event["format"] != 0:
                problems.append("event %d: stream %x:%x, id %d, format %d" % (
                    count, event["idHigh"], event["idLow"], event["eventId"], event["format"]))
                continue
            sequences[topic] += 1
            if event["number"] != sequences[topic]:
                problems.append("topic %d: sequence number %s for %d"
                                % (topic, event["number"], sequences[topic]))
            k = (sequences[topic] - 1) * TOPICS + topic
            layout = [(field_id, code) for field_id, code, _ in FIELDS]
            got = [(field_id, code) for code, field_id, _, _ in event["ticks"]]
            if got != layout:
                problems.append("tick %d: fields %s" % (k, got))
                continue
            values = {field_id: subscribers.tick_value(code, null, bytes.fromhex(data))
                      for code, field_id, null, data in event["ticks"]}
            sent = values.pop(15)
            if not isinstance(sent, int) or sent <= 0:
                problems.append("tick %d: send time %r" % (k, sent))
            if values != expected_values(k):
                problems.append("tick %d: %s, expected %s" % (k, values, expected_values(k)))
    if count != TICKS:
        problems.append("%d ticks published, %d expected" % (count, TICKS))


def main(feeder_path, publisher_path, definition_path):
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        record_path = os.path.join(scratch, "conversation.json")
        feeder = subprocess.Popen(
            [feeder_path, "publish", "--topics", str(TOPICS), "--expect", str(TICKS), "--verify",
             "--definition", definition_path, "--timeout", str(TIMEOUT), "--record",
             record_path], stdout=subprocess.PIPE, universal_newlines=True)
        try:
            port = read_port(feeder)
            publisher = subprocess.run(
                [publisher_path, "127.0.0.1", str(port), "--topics", str(TOPICS), "--ticks",
                 str(TICKS), "--batch", "7"], timeout=TIMEOUT)
            output, _ = feeder.communicate(timeout=TIMEOUT)
        finally:
            if feeder.poll() is None:
                feeder.kill()
                feeder.wait()
        if publisher.returncode != 0:
            problems.append("the publisher exited with %d" % publisher.returncode)
        if feeder.returncode != 0:
            problems.append("the feeder exited with %d" % feeder.returncode)
        if "RECEIVED ticks=%d faults=0 " % TICKS not in output:
            problems.append("the feeder said %r" % output)
        if os.path.exists(record_path):
            with open(record_path) as source:
                record = json.load(source)
            streams = judge_sent(record, definition_path, problems)
            judge_data(record, streams, problems)
        else:
            problems.append("the feeder wrote no record")
    for problem in problems[:40]:
        print("publisher_test: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print("usage: publisher_test.py FEEDER PUBLISHER DEFINITION", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
