#!/usr/bin/python3
"""Realistic platform messages written apart from the C++ encoders.

Each message is described below as nested members (id, name, value), taken
from the member tables of the message types. For each one this script
writes:

  - the definite-length BER form, made by `openssl asn1parse -genconf`
    (members under CONTEXT tags equal to their ids, list elements and
    top-level values as UNIVERSAL SEQUENCEs, an untagged choice as the
    member's constructed tag holding the selection's tag);
  - the indefinite-length BER form, the definite one rewritten here: every
    constructed length becomes 0x80 and its contents end with 00 00;
  - the XML form, written with ElementTree (an untagged choice's selection
    element stands directly in its record), and checked with
    `xmllint --schema` against the protocol schema.

Output: one line per message, "<type> <definite hex> <indefinite hex>
<xml hex>". Exit status 1 when openssl or xmllint refuse something.

Usage: platformmessages.py SCHEMA.xsd
"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


class Seq:
    """A record: members (id, name, value) in id order."""

    def __init__(self, *members):
        self.members = members


class List:
    """A list member: its elements."""

    def __init__(self, *items):
        self.items = items


class Choice:
    """The untagged choice of a record: the selection's id, name and value."""

    def __init__(self, sel_id, name, value):
        self.sel_id = sel_id
        self.name = name
        self.value = value


class U64:
    def __init__(self, value):
        self.value = value


def error(code, message=None, category=None):
    members = [(0, "code", code)]
    if message is not None:
        members.append((1, "message", message))
    if category is not None:
        members.append((3, "category", category))
    return Seq(*members)


MESSAGES = [
    ("OpenRequest", Seq(
        (0, "openList", List(
            Seq((0, "id", 1), (1, "uts", "//blp/mktdata/IBM US Equity"),
                (2, "resumeFromList", List(Seq((0, "sourceId", 3), (1, "sequenceNumber", 44)),
                                           Seq((0, "sourceId", 4), (1, "sequenceNumber", 45))))),
            Seq((0, "id", 2), (1, "uts", "//blp/mktdata/VOD LN Equity")))),
        (1, "connectivity", Seq(
            (0, "multicastEndpointRangeList", List(
                Seq((0, "ipAddress", "239.1.1.1"), (1, "mask", "255.255.255.0"),
                    (2, "udpPortStart", 5000), (3, "udpPortEnd", 5010),
                    (4, "pgmPortStart", 6000), (5, "pgmPortEnd", 6010)))))))),
    ("OpenResponse", Seq(
        (0, "resultList", List(
            Seq((0, "openId", 1),
                (1, "Choice", Choice(0, "opened", Seq(
                    (0, "streamId", 1099511627776), (1, "streamHandle", -12),
                    (2, "multicastEndpoint", Seq((0, "ipAddress", "239.1.1.1"),
                                                 (1, "udpPort", 5001), (2, "pgmPort", 6001))))))),
            Seq((0, "openId", 2),
                (1, "Choice", Choice(1, "error", error(-3, "no such topic", "NOT_FOUND")))))))),
    ("ResolutionResponse", Seq(
        (0, "resultList", List(
            Seq((0, "resolveId", 7),
                (1, "Choice", Choice(0, "resolveSuccess", Seq(
                    (0, "dataSetList", List(
                        Seq((0, "uts", "//blp/mktdata/IBM US Equity"),
                            (1, "eventFilter", Seq((0, "permittedEventIds", List(1, 2, 3)))),
                            (2, "contentTransform", Seq(
                                (0, "fieldIdWhitelist", Seq(
                                    (0, "permittedFieldIds", List(10, 20, 300)))))),
                            (3, "permissionsList", List(
                                Seq((0, "service", "mktdata"),
                                    (1, "entitlementsList", List(100, 200)))))))))))),
            Seq((0, "resolveId", 8),
                (1, "Choice", Choice(1, "error", error(2, "unknown topic")))))))),
    ("SubServiceCodeStatus", Seq(
        (0, "list", List(
            Seq((0, "serviceCode", 42),
                (1, "goodRanges", List(
                    Seq((0, "range", Seq((0, "start", U64(0)), (1, "end", U64(999)))),
                        (1, "priority", U64(1))),
                    Seq((0, "range", Seq((0, "start", U64(1000)),
                                         (1, "end", U64(18446744073709551615)))),
                        (1, "priority", U64(9223372036854775808))))),
                (2, "badRanges", List(Seq((0, "start", U64(5)), (1, "end", U64(6)))))),
            Seq((0, "serviceCode", 43))))),),
    ("RouteRequest", Seq(
        (0, "routeList", List(
            Seq((0, "id", 1), (1, "uts", "//blp/mktdata/IBM US Equity")),
            Seq((0, "id", 2), (1, "uts", "//blp/refdata")))),
        (1, "connectivity", Seq(
            (0, "reachableList", List(
                Seq((0, "Choice", Choice(1, "routerId", "router-7"))),
                Seq((0, "Choice", Choice(0, "multicastEndpointRange", Seq(
                    (0, "ipAddress", "239.2.2.2"), (2, "udpPortStart", 7000),
                    (3, "udpPortEnd", 7001), (4, "pgmPortStart", 8000),
                    (5, "pgmPortEnd", 8001))))))))))),
    ("Close", Seq((0, "streamHandleList", List(7, -8, 1099511627776)))),
]


# ---- definite BER through openssl asn1parse -genconf

class GenConf:
    def __init__(self):
        self.sections = []

    def section(self, lines):
        name = "s%d" % len(self.sections)
        self.sections.append((name, lines))
        return name

    def value(self, value):
        """The genconf value of a universal element."""
        if isinstance(value, Seq):
            lines = [self.member(tag, v) for tag, _, v in value.members]
            return "SEQUENCE:" + self.section(lines)
        if isinstance(value, bool):
            return "BOOLEAN:" + ("TRUE" if value else "FALSE")
        if isinstance(value, U64):
            return "INTEGER:%d" % value.value
        if isinstance(value, int):
            return "INTEGER:%d" % value
        if isinstance(value, str):
            return "UTF8String:" + value
        raise TypeError(value)

    def member(self, tag, value):
        """A member under CONTEXT tag `tag`."""
        if isinstance(value, List):
            lines = [self.value(item) for item in value.items]
            return "IMPLICIT:%dC,SEQUENCE:%s" % (tag, self.section(lines))
        if isinstance(value, Choice):
            inner = self.member(value.sel_id, value.value)
            return "IMPLICIT:%dC,SEQUENCE:%s" % (tag, self.section([inner]))
        return "IMPLICIT:%dC,%s" % (tag, self.value(value))

    def text(self, top):
        root = self.value(top)
        out = ["asn1=" + root, ""]
        for name, lines in self.sections:
            out.append("[%s]" % name)
            for index, line in enumerate(lines):
                out.append("f%d=%s" % (index, line))
            out.append("")
        return "\n".join(out)


def definite_ber(top, folder):
    conf = GenConf()
    path = os.path.join(folder, "message.cnf")
    with open(path, "w") as f:
        f.write(conf.text(top))
    out = os.path.join(folder, "message.der")
    subprocess.run(["openssl", "asn1parse", "-genconf", path, "-out", out, "-noout"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


# ---- indefinite rewrite

def read_header(data, pos):
    tag = data[pos]
    pos += 1
    if tag & 0x1F == 0x1F:
        raise ValueError("multi-octet tags are not used here")
    first = data[pos]
    pos += 1
    if first < 0x80:
        return tag, first, pos
    count = first & 0x7F
    length = int.from_bytes(data[pos:pos + count], "big")
    return tag, length, pos + count


def indefinite(data, pos=0, end=None):
    end = len(data) if end is None else end
    out = bytearray()
    while pos < end:
        tag, length, body = read_header(data, pos)
        if tag & 0x20:
            out += bytes([tag, 0x80]) + indefinite(data, body, body + length) + b"\0\0"
        else:
            out += data[pos:body + length]
        pos = body + length
    return bytes(out)


# ---- XML through ElementTree

def xml_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, U64):
        return str(value.value)
    return str(value)


def add_members(element, record):
    for _, name, value in record.members:
        if isinstance(value, List):
            for item in value.items:
                add_value(ET.SubElement(element, name), item)
        elif isinstance(value, Choice):
            add_value(ET.SubElement(element, value.name), value.value)
        else:
            add_value(ET.SubElement(element, name), value)


def add_value(element, value):
    if isinstance(value, Seq):
        add_members(element, value)
    else:
        element.text = xml_text(value)


def xml_form(name, top, folder, schema):
    root = ET.Element(name)
    add_members(root, top)
    text = ET.tostring(root, encoding="utf-8", xml_declaration=True)
    path = os.path.join(folder, name + ".xml")
    with open(path, "wb") as f:
        f.write(text)
    subprocess.run(["xmllint", "--noout", "--schema", schema, path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return text


def main():
    schema = sys.argv[1]
    try:
        with tempfile.TemporaryDirectory() as folder:
            for name, top in MESSAGES:
                der = definite_ber(top, folder)
                print(name, der.hex(), indefinite(der).hex(),
                      xml_form(name, top, folder, schema).hex())
    except subprocess.CalledProcessError as failure:
        print("refused: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
