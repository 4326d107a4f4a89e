#!/usr/bin/python3
"""Judges what the two simulators of routedfailover_c were asked, from
their records in the scratch folder given as the only argument: A resolved,
routed and opened the stream, then was asked to close it (its first
handle, 5001); B was asked to route the stream and opened it. Exits 1
with the differences on stderr when any record differs."""

import json
import os
import sys


def _load(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as stream:
        return json.load(stream)


def main(folder):
    seen = {
        "A requests": [q["type"] for q in _load(folder, "A-routable.json")["requests"]],
        "B requests": [q["type"] for q in _load(folder, "B-routable.json")["requests"]],
        "A closes": [c["closes"] for c in _load(folder, "A-streams.json")["clients"]],
    }
    expected = {
        "A requests": [1288, 1290],
        "B requests": [1286, 1290],
        "A closes": [[[5001]]],
    }
    wrong = [name for name in expected if seen[name] != expected[name]]
    for name in wrong:
        print("routedfailover_judge: %s: %r, expected %r" % (name, seen[name], expected[name]),
              file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
