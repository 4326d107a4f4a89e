#!/usr/bin/python3
"""Judges what the two simulators of servicefailover_c were asked, from
their records in the scratch folder given as the only argument. On the
routed road (records A-*.json and B-*.json) A resolved, routed and opened
the stream, then was asked to close it (its first handle, 5001), and B was
asked to route the stream and opened it; on the direct road (records
C-*.json and D-*.json) C answered the subscription request, then was asked
to desubscribe its stream (5001), and D answered the subscription request
that followed. Exits 1 with the differences on stderr when any record
differs."""

import json
import os
import sys

# The first simulator's name, then what each record holds.
EXPECTED = {
    "A": {
        "A requests": [1288, 1290],
        "B requests": [1286, 1290],
        "A closes": [[[5001]]],
    },
    "C": {
        "C requests": [1208, 1210],
        "C entries": [["//zelqor/mktdata/ticker/QV1"], [5001]],
        "D requests": [1208],
    },
}


def _load(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as stream:
        return json.load(stream)


def _seen(folder, first):
    if first == "A":
        return {
            "A requests": [q["type"] for q in _load(folder, "A-routable.json")["requests"]],
            "B requests": [q["type"] for q in _load(folder, "B-routable.json")["requests"]],
            "A closes": [c["closes"] for c in _load(folder, "A-streams.json")["clients"]],
        }
    return {
        "C requests": [q["type"] for q in _load(folder, "C-routable.json")["requests"]],
        "C entries": [q["entries"] for q in _load(folder, "C-routable.json")["requests"]],
        "D requests": [q["type"] for q in _load(folder, "D-routable.json")["requests"]],
    }


def main(folder):
    first = "A" if os.path.exists(os.path.join(folder, "A-routable.json")) else "C"
    seen = _seen(folder, first)
    expected = EXPECTED[first]
    wrong = [name for name in expected if seen[name] != expected[name]]
    for name in wrong:
        print("servicefailover_judge: %s: %r, expected %r" % (name, seen[name], expected[name]),
              file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
