#!/usr/bin/python3
"""Judges a run of connections_c.c by the simulator's record of what it
read (record.txt, psim/record.py), in whichever way the connection was
made (plain, zlib, TLS; after a first address that refused).

    python3 connections_c_judge.py SCRATCH

The simulator must have had one client, whose CONNECTASK offered zlib
(bit 1 of option 10's mask: the client always offers it) and whose one
REQUEST to the Lookup operation (service code 7001) asked for the item
"X" (read by the served schema with psim/elementtree.py), and whose
conversation ended as the client closed it (status 0).

Exits 0 when that holds, 1 with a line per mismatch otherwise.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "testing", "platformsim"))

import judging  # noqa: E402
from psim import elementtree, servicedefs  # noqa: E402

REFDATA = os.path.join(ROOT, "testing", "servicedefinitions", "refdata")
ZLIB_BIT = 1 << 1


def main(scratch):
    path = os.path.join(scratch, "record.txt")
    records = judging.records(path)
    problems = []
    clients = [fields for kind, fields in records if kind == "client"]
    if len(clients) != 1:
        problems.append("%d clients, expected 1" % len(clients))
    asks = [fields for kind, fields in records if kind == "connectask"]
    masks = [fields["compression-mask"] for fields in asks]
    if len(masks) != 1 or not masks[0].isdigit() or not int(masks[0]) & ZLIB_BIT:
        problems.append("CONNECTASK compression masks %s, expected one with zlib" % masks)
    schema = elementtree.Schema(servicedefs.load_folder(REFDATA)["//zelqor/refdata"])
    lookups = [schema.decode_payload(payload, "LookupRequest")
               for payload in judging.messages(path, 1214, 7001)]
    if lookups != [{"items": ["X"]}]:
        problems.append("Lookup requests %s, expected [{'items': ['X']}]" % lookups)
    ends = [fields["status"] for kind, fields in records if kind == "end"]
    if ends != ["0"]:
        problems.append("conversations ended with %s, expected ['0']" % ends)
    return judging.report(problems)


if __name__ == "__main__":
    judging.run(main, "connections_c_judge.py")
