#!/usr/bin/python3
"""Judges publishing_c.c's run: what the simulator read from the wire
against what the application says it published.

    python3 publishing_c_judge.py SCRATCH

SCRATCH holds the simulator's record of the subscribers' side
(subscribers.json, psim/subscribers.py) and the application's record of
its publishes (published.json: a list of events, each a list of messages
{topic, type, delivered, fields}).  The judge expects:

- the platform's requests answered in the plan's order, every answer with
  result 0: two subscriptions, two data messages, two unsubscriptions, a
  subscription, a data message, an unsubscription;
- one data message per published event, holding exactly the event's
  messages whose topic had a subscriber, in order;
- each of them on the stream its topic's subscription was answered with,
  under its type's event id in the served definition, numbered per topic
  from 1 (a message on a topic without subscriber takes its number too);
- the values as the simulator's tick reader gives them, computed here from
  the published ones: dates as YYYYMMDD numbers, date-times as UTC seconds
  with milliseconds and offset (datetime and calendar judge those), doubles
  bit for bit.

Exits 0 when everything matches, 1 with a line per mismatch otherwise.
"""

import calendar
import datetime
import json
import os
import sys
import xml.etree.ElementTree as ElementTree

DEFINITION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                          "testing", "servicedefinitions", "resolution", "zelqor_pubres.xml")
SERVICE = "//zelqor/pubres"
ANSWERS = [1209, 1209, 1213, 1213, 1211, 1211, 1209, 1213, 1211]


def event_ids():
    """The event id of each event type of the served service."""
    root = ElementTree.parse(DEFINITION).getroot()
    for service in root.iter("service"):
        if service.get("name") == SERVICE:
            return {event.get("eventType"): int(event.findtext("eventId"))
                    for event in service.iter("event")}
    raise SystemExit("judge: %s is not in %s" % (SERVICE, DEFINITION))


def wire_value(name, value):
    """What the simulator reads back for a published value."""
    if name == "TRADE_DATE":
        return int(datetime.date(value["year"], value["month"], value["day"]).strftime("%Y%m%d"))
    if name == "STAMP":
        local = datetime.datetime(value["year"], value["month"], value["day"], value["hours"],
                                  value["minutes"], value["seconds"])
        utc = local - datetime.timedelta(minutes=value["offset"])
        return {"seconds": calendar.timegm(utc.timetuple()),
                "milliseconds": value["milliseconds"], "offset": value["offset"]}
    return value


def main(scratch):
    with open(os.path.join(scratch, "subscribers.json")) as source:
        record = json.load(source)["messages"]
    with open(os.path.join(scratch, "published.json")) as source:
        published = json.load(source)
    ids = event_ids()
    problems = []

    received = [m for m in record if m["direction"] == "received"]
    order = [m["type"] for m in received]
    if order != ANSWERS:
        problems.append("answers %s, expected %s" % (order, ANSWERS))
    for message in received:
        value = message.get("value") or {}
        for result in (value.get("subscriptionResult", []) +
                       value.get("desubscriptionResult", [])):
            if result["resultCode"]["result"] != 0:
                problems.append("a %d answered %s" % (message["type"], result))

    streams = {}
    for message in received:
        if message["type"] == 1209:
            for result in message["value"]["subscriptionResult"]:
                streams.setdefault(result["uts"], set()).add(result["subscriptionStreamId"])

    frames = [m for m in received if m["type"] == 1213]
    sent = [[m for m in event if m["delivered"]] for event in published]
    sent = [event for event in sent if event]
    if len(frames) != len(sent):
        problems.append("%d data messages for %d events with subscribers"
                        % (len(frames), len(sent)))
    numbers = {}
    expected = []
    for event in published:
        delivered = []
        for message in event:
            numbers[message["topic"]] = numbers.get(message["topic"], 0) + 1
            if message["delivered"]:
                delivered.append({
                    "stream": sorted(streams.get(message["topic"], [])),
                    "eventId": ids[message["type"]],
                    "number": numbers[message["topic"]],
                    "fields": {name: wire_value(name, value)
                               for name, value in message["fields"].items()}})
        if delivered:
            expected.append(delivered)
    for index, (frame, wanted) in enumerate(zip(frames, expected)):
        got = []
        for event in frame["events"]:
            stream = (event["idHigh"] << 32) | event["idLow"]
            got.append({"stream": [stream - (1 << 64) if stream >= 1 << 63 else stream],
                        "eventId": event["eventId"], "number": event["number"],
                        "fields": event["fields"]})
        if got != wanted:
            problems.append("data message %d:\n  got      %s\n  expected %s"
                            % (index, json.dumps(got), json.dumps(wanted)))

    for problem in problems:
        print("judge: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: publishing_c_judge.py SCRATCH", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
