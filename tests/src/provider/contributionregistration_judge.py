#!/usr/bin/python3
"""Judges contributionregistration_c's run from the simulator's records
in the scratch folder given as the only argument:

- authorization.jsonl: the two identities were authorized by the VC
  protocol, one after the other: an AUTHORIZATION_REQUEST (1227) to the
  operation's service code 56 with uuid 7, the permission request (1214 to
  service code 14871) that follows its answer, then the same with uuid 8;
- registrations.json: no registration message reached the simulator: a
  contribution service registers, and deregisters, in the client alone.

Exits 0 when both hold, 1 with the differences otherwise.
"""

import json
import os
import sys


def main(scratch):
    failures = []
    with open(os.path.join(scratch, "authorization.jsonl"), encoding="utf-8") as lines:
        entries = [json.loads(line) for line in lines if line.strip()]
    got = [(entry["message_type"], entry["service_code"],
            (entry.get("members") or {}).get("uuid") if entry["message_type"] == 1227 else None)
           for entry in entries]
    expected = [(1227, 56, 7), (1214, 14871, None), (1227, 56, 8), (1214, 14871, None)]
    if got != expected:
        failures.append("authorization record: %r, expected %r" % (got, expected))
    errors = [entry["error"] for entry in entries if entry.get("error")]
    if errors:
        failures.append("undecodable requests: %r" % errors)
    with open(os.path.join(scratch, "registrations.json"), encoding="utf-8") as record:
        registrations = json.load(record)
    if registrations:
        failures.append("registration messages sent: %r" % [r["type"] for r in registrations])
    for failure in failures:
        print("judge: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
