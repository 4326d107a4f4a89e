#!/usr/bin/python3
"""Members of the BER payloads that a platform simulator recorded, found by
`openssl asn1parse` (an independent judge of the BER).

Usage: asn1members.py RECORD MESSAGE_TYPE SERVICE_CODE PATH...

RECORD is a simulator record (`--record FILE`, testing/platformsim/psim/
record.py). For every recorded message of that type and service code, one
line: for each PATH, the content octets in hexadecimal of the node it
names, or "-" when there is none. A PATH is context tag numbers joined by
"/", read from the outermost value down: 0/2/1 is the [1] inside the [2]
inside the [0] inside the top-level value. A payload that openssl refuses
gives the line "unreadable".
"""

import os
import re
import struct
import subprocess
import sys
import tempfile

_LINE = re.compile(r"^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+|inf)\s+(prim|cons):\s*(.*?)\s*$")


def nodes(data):
    """(offset, depth, header length, length or None, tag text) of every
    node, in order, as openssl reads them."""
    with tempfile.NamedTemporaryFile(suffix=".der", delete=False) as out:
        out.write(data)
    try:
        judged = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", out.name],
                                capture_output=True, text=True, timeout=20)
    finally:
        os.unlink(out.name)
    if judged.returncode != 0:
        return None
    found = []
    for line in judged.stdout.splitlines():
        match = _LINE.match(line)
        if match:
            offset, depth, header, length, _, tag = match.groups()
            found.append((int(offset), int(depth), int(header),
                          None if length == "inf" else int(length), tag))
    return found


def member(found, data, path):
    """The content octets at `path` (tag numbers), or None."""
    index = 0
    for number in path:
        depth = found[index][1]
        child = None
        for later in range(index + 1, len(found)):
            if found[later][1] <= depth:
                break
            if found[later][1] == depth + 1 and found[later][4] == "cont [ %d ]" % number:
                child = later
                break
        if child is None:
            return None
        index = child
    offset, _, header, length, _ = found[index]
    if length is None:
        return None
    return data[offset + header:offset + header + length]


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__)
        return 2
    record, message_type, service_code = argv[1], int(argv[2]), int(argv[3])
    paths = [[int(part) for part in text.split("/")] for text in argv[4:]]
    with open(record, encoding="ascii") as lines:
        for line in lines:
            fields = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
            if not line.startswith("message ") or "prolog" not in fields:
                continue
            prolog = bytes.fromhex(fields["prolog"])
            if len(prolog) < 16 or struct.unpack(">H", prolog[2:4])[0] != message_type \
                    or struct.unpack(">I", prolog[12:16])[0] != service_code:
                continue
            data = bytes.fromhex(fields.get("data", ""))
            found = nodes(data)
            if not found:
                print("unreadable")
                continue
            values = [member(found, data, path) for path in paths]
            print(" ".join("-" if value is None else value.hex() for value in values))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
