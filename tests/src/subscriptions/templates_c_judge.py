#!/usr/bin/python3
"""Judges templates_c.c's run by the simulator's records of the recap
requests (recaps.json, psim/recap.py) and of the streams closed
(streams.json, psim/streamrecord.py).

    python3 templates_c_judge.py SCRATCH

The application made a template (opened by the simulator as stream 1001,
handle 5001), sent two requests on it and released it, then made a second
one (1002, 5002), sent one request and released it.  Each template asks
for one recap of its handle when it becomes available and one for each
request, and closes its handle when released; so the record must hold
the recaps [5001] three times and [5002] twice, in that order, and the
closes [5001] and [5002].

Exits 0 when it does, 1 with a line per mismatch otherwise.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "platformsim"))
import judging  # noqa: E402

RECAPS = [[5001]] * 3 + [[5002]] * 2
CLOSES = [[5001], [5002]]


def client_record(path):
    with open(path) as source:
        clients = json.load(source)["clients"]
    return clients[0] if len(clients) == 1 else {}


def main(scratch):
    problems = []
    recaps = client_record(os.path.join(scratch, "recaps.json")).get("requests")
    if recaps != RECAPS:
        problems.append("recap requests %s, expected %s" % (recaps, RECAPS))
    closes = client_record(os.path.join(scratch, "streams.json")).get("closes")
    if closes != CLOSES:
        problems.append("closes %s, expected %s" % (closes, CLOSES))
    return judging.report(problems)


if __name__ == "__main__":
    judging.run(main, "templates_c_judge.py")
