#!/usr/bin/python3
"""Judges messagebuilding_c.c's run by the simulator's record of what it
read (record.txt, psim/record.py): the PlaceOrder request, a REQUEST
(1214) to service code 7101, read by the served schema with the
simulator's own reader (psim/elementtree.py, floats as numbers).

    python3 messagebuilding_c_judge.py SCRATCH

The values must be those the application set: the texts, the integers
of both widths (2**53 + 1 whole), the doubles bit for bit, the float as
the nearest single-precision number to 0.1 (struct), the enumeration as
its constant's value, the date (written with the zero offset, as dates
travel with an offset: a date carries none of its own), the date-time as
the same instant and offset (datetime), the arrays in order and the
choice's alternative.

Exits 0 when exactly one such request was read and it matches, 1 with a
line per mismatch otherwise.
"""

import datetime
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "testing", "platformsim"))

import judging  # noqa: E402
from psim import elementtree, servicedefs  # noqa: E402

DEFINITIONS = os.path.join(ROOT, "testing", "servicedefinitions", "orders")
SERVICE_CODE = 7101
REQUEST = 1214

EXPECTED = {
    "account": "ACC-7 Z\u00fcrich",
    "quantity": -250,
    "notional": 2 ** 53 + 1,
    "price": 100.0 / 3,
    "ratio": struct.unpack(">f", struct.pack(">f", 0.1))[0],
    "urgent": True,
    "priority": 7,
    "tradeDate": (datetime.date(2024, 2, 29), datetime.timedelta(0)),
    "validUntil": datetime.datetime(2024, 3, 5, 14, 7, 9, 250000,
                                    datetime.timezone(datetime.timedelta(minutes=60))),
    "tags": ["a", "b"],
    "legs": [{"symbol": "IBM", "weight": 0.25}, {"symbol": "MSFT", "weight": 0.75}],
    "routing": {"algo": {"name": "TWAP", "aggressiveness": 3}},
}


def comparable(name, value):
    """The wire's value in the form of EXPECTED's."""
    if name == "tradeDate":
        match = re.fullmatch(r"(\d{4}-\d{2}-\d{2})([+-]\d{2}:\d{2})", value)
        if match is None:
            raise ValueError("not a date with an offset")
        zone = datetime.datetime.fromisoformat("2000-01-01T00:00:00" + match.group(2))
        return datetime.date.fromisoformat(match.group(1)), zone.utcoffset()
    if name == "validUntil":
        return datetime.datetime.fromisoformat(value)
    return value


def main(scratch):
    payloads = judging.messages(os.path.join(scratch, "record.txt"), REQUEST, SERVICE_CODE)
    if len(payloads) != 1:
        print("judge: %d PlaceOrder requests read, expected 1" % len(payloads))
        return 1
    definition = servicedefs.load_folder(DEFINITIONS)["//zelqor/orders"]
    schema = elementtree.Schema(definition, reals=True)
    got = schema.decode_payload(payloads[0], "OrderRequest")
    problems = []
    for name in sorted(set(got) | set(EXPECTED)):
        if name not in got:
            problems.append("%s: absent" % name)
            continue
        try:
            value = comparable(name, got[name])
        except ValueError as error:
            problems.append("%s: %r does not read: %s" % (name, got[name], error))
            continue
        wanted = EXPECTED.get(name)
        same = value == wanted
        if name == "validUntil" and same:
            same = value.utcoffset() == wanted.utcoffset()
        if not same:
            problems.append("%s: %r, expected %r" % (name, got[name], wanted))
    return judging.report(problems)


if __name__ == "__main__":
    judging.run(main, "messagebuilding_c_judge.py")
