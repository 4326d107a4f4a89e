#!/usr/bin/python3
"""Judges services_c.c's run against the served definition file
(testing/servicedefinitions/orders/zelqor_orders.xml, read with Python's
ElementTree).

    python3 services_c_judge.py SCRATCH

SCRATCH holds the application's walk of the service's model (walk.txt)
and the definition document the library wrote (document.xml).  The walk
must name the service, each operation with its request type and the types
of its response definitions (one for each response selection: the type
of the response type's element of that name; none without selections),
and every element of its request's type as the file declares it: name,
type, the data type's code in the C header's numbering (QVLINK_DATATYPE_),
minOccurs (0 when not given) and maxOccurs (1 when not given), each
element of a sequence or choice type followed by its type's elements,
indented.  The document must
be XML that declares the same service and operations (serviceId, request,
response) and, for every sequence, choice and enumeration type of the
file, a type of that kind and name with the same elements or enumerators
in order.

Exits 0 when both match, 1 with a line per mismatch otherwise.
"""

import os
import sys
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "testing", "platformsim"))
import judging  # noqa: E402

DEFINITION = os.path.join(ROOT, "testing", "servicedefinitions", "orders", "zelqor_orders.xml")
DATATYPES = {"Boolean": 1, "Char": 2, "Int32": 4, "Int64": 5, "Float32": 6, "Float64": 7,
             "String": 8, "Date": 10, "Time": 11, "Datetime": 13}
KINDS = {"enumerationType": 14, "sequenceType": 15, "choiceType": 16}


def local(tag):
    return tag.rsplit("}", 1)[-1]


def types_of(root):
    """kind and element of every named type of the document's schemas."""
    types = {}
    for schema in root.iter():
        if local(schema.tag) != "schema":
            continue
        for child in schema:
            if local(child.tag) in KINDS:
                types[child.get("name")] = (local(child.tag), child)
    return types


def members(element):
    """The names (and types) of a type's elements or enumerators."""
    return [(child.get("name"), child.get("type")) for child in element
            if local(child.tag) in ("element", "enumerator")]


def walk(types, type_name, indent):
    lines = []
    for name, element_type in members(types[type_name][1]):
        element = [child for child in types[type_name][1]
                   if local(child.tag) == "element" and child.get("name") == name][0]
        kind = types.get(element_type, ("", None))[0]
        code = KINDS.get(kind, DATATYPES.get(element_type))
        lines.append("%selement %s %s %s %s %s" % (indent, name, element_type, code,
                                                   element.get("minOccurs", "0"),
                                                   element.get("maxOccurs", "1")))
        if kind in ("sequenceType", "choiceType"):
            lines += walk(types, element_type, "  ")
    return lines


def main(scratch):
    served = ElementTree.parse(DEFINITION).getroot()
    types = types_of(served)
    service = [s for s in served.iter() if local(s.tag) == "service"][0]
    operations = [o for o in service if local(o.tag) == "operation"]
    expected = ["service " + service.get("name")]
    for operation in operations:
        request = operation.findtext("request")
        response = types[operation.findtext("response")][1]
        selected = [dict(members(response))[selection.text.strip()]
                    for selection in operation if local(selection.tag) == "responseSelection"]
        expected.append(" ".join(["operation", operation.get("name"), request] + selected))
        expected += walk(types, request, "")
    problems = []
    with open(os.path.join(scratch, "walk.txt")) as source:
        got = source.read().splitlines()
    if got != expected:
        problems.append("the walk:\n  " + "\n  ".join(got) +
                        "\nexpected:\n  " + "\n  ".join(expected))

    try:
        document = ElementTree.parse(os.path.join(scratch, "document.xml")).getroot()
    except ElementTree.ParseError as error:
        problems.append("the document is no XML: %s" % error)
        document = None
    if document is not None:
        written = [s for s in document.iter() if local(s.tag) == "service"]
        if [s.get("name") for s in written] != [service.get("name")]:
            problems.append("the document's services %s" % [s.get("name") for s in written])
        else:
            def described(holder):
                return [(o.get("name"), o.get("serviceId"), o.findtext("request"),
                         o.findtext("response"),
                         [r.text for r in o if local(r.tag) == "responseSelection"])
                        for o in holder if local(o.tag) == "operation"]
            if described(written[0]) != described(service):
                problems.append("the document's operations %s, expected %s"
                                % (described(written[0]), described(service)))
        written_types = types_of(document)
        for name, (kind, element) in sorted(types.items()):
            if name not in written_types:
                problems.append("the document has no type %s" % name)
            elif (written_types[name][0], members(written_types[name][1])) != \
                    (kind, members(element)):
                problems.append("the document's %s: %s %s, expected %s %s"
                                % (name, written_types[name][0],
                                   members(written_types[name][1]), kind, members(element)))
    return judging.report(problems)


if __name__ == "__main__":
    judging.run(main, "services_c_judge.py")
