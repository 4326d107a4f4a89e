"""Service definitions served by the simulator's metadata service.

Each XML file of the definitions folder holds one `ServiceDefinition`
document; its services are served by name.  A definition is written in BER
from the record tables below: every record a constructed value whose
members are context-specific values tagged with their ids (attributes first,
then elements, in the tables' order), an optional member left out when
absent, a member that must be there written with its default when the
document leaves it out, every array written (an empty one as an empty
constructed value) with its items as universal values (records SEQUENCE,
64-bit integers INTEGER, texts UTF8String), and the constant's value as a
choice wrapped in a context-specific [0] holding the alternative under its
selection id.  Dates and times are written as ISO 8601 text with three
fractional-second digits.
"""

import os
import re
import xml.etree.ElementTree as ElementTree

from . import ber

# Member kinds: "text", "bool", "int", "status", "datatype", "value" (the
# constant's choice), a record name, or ("list", kind).
OPTIONAL = "optional"

DATA_TYPES = ("Boolean", "Char", "Date", "Datetime", "Decimal", "Float32", "Float64", "Int32",
              "Int64", "String", "Time", "Bytearray")
STATUSES = ("Active", "Deprecated", "Inactive", "PendingDeprecation")
ALTERNATIVES = ("Boolean", "Char", "Date", "Datetime", "Float32", "Float64", "Int32", "Int64",
                "String", "Time")


def _m(name, kind, optional=False, default=None):
    return (name, kind, optional, default)


RECORDS = {
    "ServiceDefinition": [
        _m("name", "text"), _m("version", "text"), _m("service", ("list", "Service")),
        _m("schema", "Schema"), _m("deprecated_dont_use", "bool", True)],
    "Service": [
        _m("name", "text"), _m("version", "text", True), _m("authorizationService", "text", True),
        _m("description", "text", True), _m("operation", ("list", "Operation")),
        _m("event", ("list", "Event")), _m("property", ("list", "Property")),
        _m("defaultServiceId", "int", True), _m("resolutionService", "text", True),
        _m("initialValueSupported", "bool", True),
        _m("subscriptionDataCachingScheme", "text", True), _m("recapEventId", "int", True),
        _m("wildCardSubscriptionSupport", "text", True), _m("serviceVisibility", "text", True),
        _m("publisherType", "text", True), _m("contributionPricingSource", "text", True),
        _m("publisherSupportsRecap", "bool"),
        _m("authoritativeSourceSupportsRecap", "bool", default=True),
        _m("SubscriberResolutionServiceId", "int", True), _m("publisherSubType", "text", True),
        _m("PublisherResolutionServiceId", "int", True), _m("isInfrastructureService", "bool"),
        _m("isMetered", "bool"), _m("appendMtrId", "bool"), _m("persistentLastValueCache", "bool")],
    "Operation": [
        _m("name", "text"), _m("status", "status", True), _m("serviceId", "int", True),
        _m("description", "text", True), _m("request", "text"),
        _m("requestSelection", "text", True), _m("response", "text", True),
        _m("responseSelection", ("list", "text")), _m("isAuthorizationRequest", "bool", True),
        _m("pivotElementName", "text", True), _m("maxPivotElementsPerRequest", "int", True),
        _m("timeout", "int", True)],
    "Event": [
        _m("name", "text"), _m("status", "status", True), _m("eventType", "text"),
        _m("description", "text", True), _m("eventId", ("list", "int")),
        _m("property", ("list", "Property")), _m("cacheable", "bool", default=True)],
    "Property": [_m("name", "text"), _m("value", "text")],
    "Schema": [
        _m("name", "text", True), _m("version", "text", True),
        _m("simpleType", ("list", "SimpleType")), _m("sequenceType", ("list", "SequenceType")),
        _m("choiceType", ("list", "ChoiceType")),
        _m("enumerationType", ("list", "EnumerationType"))],
    "SimpleType": [
        _m("name", "text"), _m("status", "status", True), _m("type", "datatype"),
        _m("description", "text"), _m("property", ("list", "Property")),
        _m("constraint", "ConstraintsList", True)],
    "SequenceType": [
        _m("name", "text"), _m("status", "status", True), _m("description", "text"),
        _m("property", ("list", "Property")), _m("element", ("list", "Element")),
        _m("constraint", "ConstraintsList", True)],
    "EnumerationType": [
        _m("name", "text"), _m("status", "status", True), _m("type", "datatype"),
        _m("description", "text"), _m("enumerator", ("list", "Constant"))],
    "Element": [
        _m("name", "text"), _m("id", "int", True), _m("type", "text"),
        _m("minOccurs", "text", True), _m("maxOccurs", "text", True),
        _m("status", "status", True), _m("description", "text"),
        _m("alternateId", ("list", "int")), _m("alternateName", ("list", "text")),
        _m("property", ("list", "Property")), _m("deprecated_dont_use", "bool", True),
        _m("nillable", "bool", True), _m("fieldset", ("list", "ElementFieldset")),
        _m("cacheable", "bool", default=True), _m("cachedOnlyOnInitialPaint", "bool")],
    "ElementFieldset": [_m("tag", "text"), _m("name", "text")],
    "ConstantsList": [
        _m("name", "text"), _m("status", "status", True), _m("type", "datatype"),
        _m("description", "text"), _m("constant", ("list", "Constant"))],
    "Constant": [
        _m("name", "text"), _m("status", "status", True), _m("description", "text"),
        _m("value", "value")],
    "ConstraintsList": [_m("constraint", ("list", "Constraint"))],
    "Constraint": [_m("type", "text"), _m("value", "ConstantsList")],
}
RECORDS["ChoiceType"] = RECORDS["SequenceType"]


class DefinitionError(Exception):
    pass


def local_name(tag):
    """An element's tag without its namespace."""
    return tag.rsplit("}", 1)[-1]


_local = local_name


def _children(element, name):
    return [child for child in element if _local(child.tag) == name]


def _texts(element, name):
    """The values of an attribute or of the child elements of that name."""
    if element is None:
        return []
    if name in element.attrib:
        return [element.attrib[name]]
    return [(child.text or "").strip() for child in _children(element, name)]


def _bool(text):
    if text in ("true", "1"):
        return True
    if text in ("false", "0"):
        return False
    raise DefinitionError("not a boolean: %r" % text)


_FRACTION = re.compile(r"^([^.]*?)(?:\.([0-9]+))?(Z|[+-][0-9]{2}:[0-9]{2})?$")


def _time_text(text, with_time):
    """Three fractional-second digits on a time; a date stays as it is."""
    if not with_time:
        return text
    match = _FRACTION.match(text)
    if not match:
        raise DefinitionError("not a time: %r" % text)
    whole, fraction, zone = match.group(1), match.group(2) or "", match.group(3) or ""
    return "%s.%s%s" % (whole, (fraction + "000")[:3], zone)


def _alternative(element):
    chosen = [child for child in element]
    if len(chosen) != 1:
        return None
    child = chosen[0]
    name = _local(child.tag)
    if name not in ALTERNATIVES:
        raise DefinitionError("unknown constant alternative %r" % name)
    text = (child.text or "").strip()
    if name == "Boolean":
        content = ber.bool_octets(_bool(text))
    elif name == "Char":
        content = bytes([int(text) & 0xFF])
    elif name in ("Float32", "Float64"):
        content = ber.real_octets(float(text))
    elif name in ("Int32", "Int64"):
        content = ber.integer_octets(int(text))
    elif name in ("Date", "Datetime", "Time"):
        content = _time_text(text, name != "Date").encode("utf-8")
    else:
        content = (child.text or "").encode("utf-8")
    return ber.prim(ber.CONTEXT, ALTERNATIVES.index(name), content)


def _scalar(kind, text):
    if kind == "text":
        return text.encode("utf-8")
    if kind == "bool":
        return ber.bool_octets(_bool(text))
    if kind == "int":
        return ber.integer_octets(int(text))
    if kind == "status":
        return ber.integer_octets(STATUSES.index(text))
    if kind == "datatype":
        return ber.integer_octets(DATA_TYPES.index(text))
    raise DefinitionError("unknown kind %r" % kind)


def _default(kind, default):
    return {"text": "", "bool": "true" if default else "false", "int": "0",
            "status": STATUSES[0], "datatype": DATA_TYPES[0]}[kind]


def record_node(record, element, tag_class, tag_number):
    """The BER tree of one record read from `element` (None: defaults)."""
    members = []
    for member_id, (name, kind, optional, default) in enumerate(RECORDS[record]):
        if isinstance(kind, tuple):
            item_kind = kind[1]
            if item_kind in RECORDS:
                items = [record_node(item_kind, child, ber.UNIVERSAL, ber.TAG_SEQUENCE)
                         for child in ([] if element is None else _children(element, name))]
            elif item_kind == "int":
                items = [ber.prim(ber.UNIVERSAL, ber.TAG_INTEGER, ber.integer_octets(int(t)))
                         for t in _texts(element, name)]
            else:
                items = [ber.prim(ber.UNIVERSAL, ber.TAG_UTF8_STRING, t.encode("utf-8"))
                         for t in _texts(element, name)]
            members.append(ber.seq(ber.CONTEXT, member_id, items))
        elif kind in RECORDS:
            found = [] if element is None else _children(element, name)
            if not found and optional:
                continue
            members.append(record_node(kind, found[-1] if found else None, ber.CONTEXT, member_id))
        elif kind == "value":
            found = [] if element is None else _children(element, name)
            alternative = _alternative(found[-1]) if found else None
            members.append(ber.seq(ber.CONTEXT, member_id,
                                   [ber.seq(ber.CONTEXT, 0, [alternative])]))
        else:
            texts = _texts(element, name)
            if not texts:
                if optional:
                    continue
                texts = [_default(kind, default)]
            members.append(ber.prim(ber.CONTEXT, member_id, _scalar(kind, texts[-1])))
    return ber.seq(tag_class, tag_number, members)


class Definition:
    def __init__(self, path):
        try:
            self.root = ElementTree.parse(path).getroot()
        except ElementTree.ParseError as error:
            raise DefinitionError("%s: %s" % (path, error)) from None
        if _local(self.root.tag) != "ServiceDefinition":
            raise DefinitionError("%s: the root is not a ServiceDefinition" % path)
        self.path = path
        self.name = self.root.attrib.get("name", "")
        self.version = self.root.attrib.get("version", "")
        self.services = [s.attrib.get("name", "") for s in _children(self.root, "service")]

    def ber(self, style="indefinite"):
        return ber.encode(record_node("ServiceDefinition", self.root, ber.UNIVERSAL,
                                      ber.TAG_SEQUENCE), style)


def load_folder(folder):
    """Every definition of the folder's XML files, by service name."""
    by_service = {}
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".xml"):
            continue
        definition = Definition(os.path.join(folder, entry))
        for service in definition.services:
            by_service[service] = definition
    return by_service
