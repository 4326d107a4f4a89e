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
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "testing", "platformsim"))

from psim import elementtree, servicedefs  # noqa: E402

REFDATA = os.path.join(ROOT, "testing", "servicedefinitions", "refdata")
ZLIB_BIT = 1 << 1


def main(scratch):
    lines = [line.split() for line in open(os.path.join(scratch, "record.txt")) if line.strip()]
    records = [(words[0], dict(word.split("=", 1) for word in words[1:])) for words in lines]
    problems = []
    clients = [fields for kind, fields in records if kind == "client"]
    if len(clients) != 1:
        problems.append("%d clients, expected 1" % len(clients))
    asks = [fields for kind, fields in records if kind == "connectask"]
    masks = [fields["compression-mask"] for fields in asks]
    if len(masks) != 1 or not masks[0].isdigit() or not int(masks[0]) & ZLIB_BIT:
        problems.append("CONNECTASK compression masks %s, expected one with zlib" % masks)
    schema = elementtree.Schema(servicedefs.load_folder(REFDATA)["//zelqor/refdata"])
    lookups = []
    for kind, fields in records:
        if kind != "message":
            continue
        prolog = bytes.fromhex(fields["prolog"])
        if struct.unpack(">H", prolog[2:4])[0] == 1214 and \
                struct.unpack(">I", prolog[12:16])[0] == 7001:
            lookups.append(schema.decode_payload(bytes.fromhex(fields["data"]), "LookupRequest"))
    if lookups != [{"items": ["X"]}]:
        problems.append("Lookup requests %s, expected [{'items': ['X']}]" % lookups)
    ends = [fields["status"] for kind, fields in records if kind == "end"]
    if ends != ["0"]:
        problems.append("conversations ended with %s, expected ['0']" % ends)
    for problem in problems:
        print("judge: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: connections_c_judge.py SCRATCH", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
