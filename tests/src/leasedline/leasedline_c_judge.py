#!/usr/bin/python3
"""Judges leasedline_c.c's run by the simulator's record of what it read
(record.txt, psim/record.py).

    python3 leasedline_c_judge.py SCRATCH

The application asked for the leased-line options twice (the call with
the setting empty sends nothing): the simulator must have served two
clients, each of which sent one configuration request (CLIENTREQUEST 950
to service code 126, read by Python's struct) naming the task of remote
8194, "qlxvlaneclient", and closed its conversation (status 0).

Exits 0 when that holds, 1 with a line per mismatch otherwise.
"""

import os
import struct
import sys

CALLS = 2


def main(scratch):
    requests = []
    ends = []
    with open(os.path.join(scratch, "record.txt")) as source:
        for line in source:
            words = line.split()
            if not words:
                continue
            fields = dict(word.split("=", 1) for word in words[1:])
            if words[0] == "end":
                ends.append(fields["status"])
            if words[0] != "message":
                continue
            prolog = bytes.fromhex(fields["prolog"])
            message_type, = struct.unpack(">H", prolog[2:4])
            service_code, = struct.unpack(">I", prolog[12:16])
            if message_type == 950:
                requests.append((service_code, b"qlxvlaneclient" in bytes.fromhex(fields["data"])))
    problems = []
    if requests != [(126, True)] * CALLS:
        problems.append("configuration requests (service code, names the task) %s, expected %s"
                        % (requests, [(126, True)] * CALLS))
    if ends != ["0"] * CALLS:
        problems.append("conversations ended with %s, expected %s" % (ends, ["0"] * CALLS))
    for problem in problems:
        print("judge: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: leasedline_c_judge.py SCRATCH", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
