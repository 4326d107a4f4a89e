#!/usr/bin/python3
"""Judges leasedline_c.c's run by the simulator's record of what it read
(record.txt, psim/record.py).

    python3 leasedline_c_judge.py SCRATCH

The application asked for the leased-line options twice (the call with
the setting empty sends nothing): the simulator must have served two
clients, each of which sent one configuration request (CLIENTREQUEST 950
to service code 126) naming the task of remote
8194, "qlxvlaneclient", and closed its conversation (status 0).

Exits 0 when that holds, 1 with a line per mismatch otherwise.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "platformsim"))
import judging  # noqa: E402

CALLS = 2


def main(scratch):
    record = os.path.join(scratch, "record.txt")
    requests = [b"qlxvlaneclient" in payload for payload in judging.messages(record, 950, 126)]
    ends = [fields["status"] for kind, fields in judging.records(record) if kind == "end"]
    problems = []
    if requests != [True] * CALLS:
        problems.append("configuration requests to 126 (naming the task) %s, expected %s"
                        % (requests, [True] * CALLS))
    if ends != ["0"] * CALLS:
        problems.append("conversations ended with %s, expected %s" % (ends, ["0"] * CALLS))
    return judging.report(problems)


if __name__ == "__main__":
    judging.run(main, "leasedline_c_judge.py")
