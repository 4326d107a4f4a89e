#!/usr/bin/python3
"""Judges subscriptions_c.c's run by the simulator's record of the
routable requests it read (routable.json, psim/routable.py).

    python3 subscriptions_c_judge.py SCRATCH

The application subscribed IBM (completed to the default service's ticker
topic, with fields, an empty field left out, and an option), then MSFT
with a request label, resubscribed MSFT with a field, unsubscribed IBM and
cancelled MSFT.  The simulator answered the subscriptions with handles
5001 (IBM) and 5002 (MSFT), so the record must hold, in order:

- a subscription request of the IBM string built from the topic, the
  fields joined by "," after "?fields=" and the option after "&";
- a subscription request of MSFT carrying the label's feature usage;
- a resubscription of the new MSFT string on MSFT's handle;
- a desubscription of each handle, IBM's first.

Exits 0 when it does, 1 with a line per mismatch otherwise.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "platformsim"))
import judging  # noqa: E402

IBM = ("//zelqor/ticks/ticker/IBM"
       "?fields=longValue,text,level,doubleValue,dateValue&interval=1.0")
EXPECTED = [
    {"type": 1208, "entries": [IBM], "feature_usage": None},
    {"type": 1208, "entries": ["//zelqor/ticks/MSFT"], "feature_usage": "c99"},
    {"type": 1216, "entries": [["//zelqor/ticks/MSFT?fields=flag", 5002]], "feature_usage": None},
    {"type": 1210, "entries": [5001], "feature_usage": None},
    {"type": 1210, "entries": [5002], "feature_usage": None},
]


def main(scratch):
    with open(os.path.join(scratch, "routable.json")) as source:
        requests = json.load(source)["requests"]
    got = [{key: request.get(key) for key in ("type", "entries", "feature_usage")}
           for request in requests]
    if got == EXPECTED:
        return 0
    print("judge: the routable requests were")
    for request in got:
        print("judge:   %s" % json.dumps(request))
    print("judge: expected")
    for request in EXPECTED:
        print("judge:   %s" % json.dumps(request))
    return 1


if __name__ == "__main__":
    judging.run(main, "subscriptions_c_judge.py")
