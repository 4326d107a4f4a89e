"""Element trees in BER by a served schema: the simulator's own reader and
writer of the values that clients build from a service's schema (requests)
and read back (responses).

A value follows the served definition's types (psim/servicedefs.py's
folder files):
  sequence     a dict of its members by name; each member is written as a
               context-specific node tagged with the element's id (the `id`
               given, else one more than the element before, from 0), in
               the type's element order, a member missing from the dict
               left out; reading accepts any order, and an unknown tag
               gives a member "[N]" holding the node's hexadecimal bytes
  choice       a dict of its one selection by name (empty: nothing
               selected), written as the node holding a context-specific
               [0] wrapper that holds the selection under its id
  array        an element whose maxOccurs is not 1: a list of its values,
               written as a constructed node holding each value under its
               universal tag (SEQUENCE for records, INTEGER for Int32,
               Int64 and Char, BOOLEAN, REAL for floats, UTF8String for
               texts, VisibleString for dates and times, ENUMERATED for
               enumerations)
  Boolean, Int32, Int64, Char
               Python booleans and integers
  String, Date, Time, Datetime
               texts
  enumeration  its integer
  Float32, Float64
               numbers when writing; when reading, hexadecimal text of the
               REAL's contents, or the number itself for a schema made with
               `reals=True`
  anything else
               hexadecimal text (read only)
Every constructed node is written with the indefinite length, as the
client writes them; reading takes either length form.
"""

from . import ber, servicedefs

MAX_DEPTH = 32

UNIVERSAL_TAGS = {"Boolean": 1, "Int32": 2, "Int64": 2, "Char": 2, "Float32": 9, "Float64": 9,
                  "String": 12, "Date": 26, "Time": 26, "Datetime": 26}


class DecodeError(Exception):
    pass


class EncodeError(Exception):
    pass


def children(element, name):
    return [child for child in element if servicedefs.local_name(child.tag) == name]


def value(element, name):
    """An attribute or the text of the first child of that name, or None."""
    if name in element.attrib:
        return element.attrib[name]
    found = children(element, name)
    return (found[0].text or "").strip() if found else None


class Schema:
    """The types of one served definition's schema, by name."""

    def __init__(self, definition, reals=False):
        self.reals = reals
        self.types = {}
        for schema in children(definition.root, "schema"):
            for kind in ("sequenceType", "choiceType", "simpleType", "enumerationType"):
                for element in children(schema, kind):
                    self.types[element.attrib.get("name", "")] = (kind, element)

    def members(self, type_name):
        """(id, name, type, repeated) of a sequence's or choice's elements."""
        _, element = self.types[type_name]
        members = []
        next_id = 0
        for child in children(element, "element"):
            given = value(child, "id")
            member_id = int(given) if given else next_id
            next_id = member_id + 1
            repeated = (value(child, "maxOccurs") or "1") != "1"
            members.append((member_id, child.attrib.get("name", ""),
                            value(child, "type") or "", repeated))
        return members

    # ---- reading ------------------------------------------------------------

    def decode(self, node, type_name, depth=0):
        """The value of `node` (its tag already accepted) as `type_name`."""
        if depth > MAX_DEPTH:
            raise DecodeError("nested too deeply")
        kind, element = self.types.get(type_name, ("builtin", None))
        if kind == "simpleType":
            return self.decode(node, value(element, "type") or "", depth + 1)
        if kind == "enumerationType":
            return _primitive(node, "Int64")
        if kind == "builtin":
            if self.reals and type_name in ("Float32", "Float64"):
                if node.constructed:
                    raise DecodeError("a %s value is constructed" % type_name)
                try:
                    return ber.real_value(node.content)
                except ber.BerError as error:
                    raise DecodeError(str(error)) from None
            return _primitive(node, type_name)
        if not node.constructed:
            raise DecodeError("%s is not constructed" % type_name)
        by_id = {member[0]: member for member in self.members(type_name)}
        if kind == "choiceType":
            wrapper = node.child(0)
            if wrapper is None or not wrapper.constructed or len(wrapper.children) > 1:
                raise DecodeError("the choice %s has no single [0] wrapper" % type_name)
            return self._members(wrapper.children, by_id, depth)
        return self._members(node.children, by_id, depth)

    def decode_payload(self, payload, type_name):
        """The value of a whole payload: one universal SEQUENCE of the type."""
        try:
            root = ber.decode(payload)
        except ber.BerError as error:
            raise DecodeError(str(error)) from None
        if root.tag_class != ber.UNIVERSAL or root.tag_number != ber.TAG_SEQUENCE:
            raise DecodeError("the payload is not a universal SEQUENCE")
        return self.decode(root, type_name)

    def _members(self, nodes, by_id, depth):
        result = {}
        for node in nodes:
            member = by_id.get(node.tag_number) if node.tag_class == ber.CONTEXT else None
            if member is None:
                result["[%d]" % node.tag_number] = ber.encode(node).hex()
                continue
            _, name, type_name, repeated = member
            if repeated:
                if not node.constructed:
                    raise DecodeError("the array %s is not constructed" % name)
                result[name] = [self.decode(item, type_name, depth + 1) for item in node.children]
            else:
                result[name] = self.decode(node, type_name, depth + 1)
        return result

    # ---- writing ------------------------------------------------------------

    def encode(self, data, type_name, tag_class=ber.UNIVERSAL, tag_number=ber.TAG_SEQUENCE,
               depth=0):
        """The node of `data` as `type_name` under that tag."""
        if depth > MAX_DEPTH:
            raise EncodeError("nested too deeply")
        kind, element = self.types.get(type_name, ("builtin", None))
        if kind == "simpleType":
            return self.encode(data, value(element, "type") or "", tag_class, tag_number, depth + 1)
        if kind == "enumerationType":
            return ber.prim(tag_class, tag_number, ber.integer_octets(int(data)))
        if kind == "builtin":
            return ber.prim(tag_class, tag_number, _octets(data, type_name))
        members = self.members(type_name)
        if kind == "choiceType":
            chosen = []
            for member_id, name, member_type, repeated in members:
                if name in data:
                    chosen.append(self._member(data[name], member_id, member_type, repeated,
                                               depth))
            if len(chosen) > 1:
                raise EncodeError("the choice %s selects %d members" % (type_name, len(chosen)))
            return ber.seq(tag_class, tag_number, [ber.seq(ber.CONTEXT, 0, chosen)])
        nodes = [self._member(data[name], member_id, member_type, repeated, depth)
                 for member_id, name, member_type, repeated in members if name in data]
        return ber.seq(tag_class, tag_number, nodes)

    def encode_payload(self, data, type_name):
        """The bytes of a whole payload: one universal SEQUENCE of the type."""
        return ber.encode(self.encode(data, type_name))

    def _member(self, data, member_id, type_name, repeated, depth):
        if not repeated:
            return self.encode(data, type_name, ber.CONTEXT, member_id, depth + 1)
        items = [self.encode(item, type_name, ber.UNIVERSAL, self._universal_tag(type_name),
                             depth + 1) for item in data]
        return ber.seq(ber.CONTEXT, member_id, items)

    def _universal_tag(self, type_name):
        kind, element = self.types.get(type_name, ("builtin", None))
        if kind == "simpleType":
            return self._universal_tag(value(element, "type") or "")
        if kind == "enumerationType":
            return 10
        if kind in ("sequenceType", "choiceType"):
            return ber.TAG_SEQUENCE
        if type_name not in UNIVERSAL_TAGS:
            raise EncodeError("no universal tag for %s" % type_name)
        return UNIVERSAL_TAGS[type_name]


def _primitive(node, type_name):
    if node.constructed:
        raise DecodeError("a %s value is constructed" % type_name)
    if type_name == "Boolean":
        if len(node.content) != 1:
            raise DecodeError("a Boolean of %d octets" % len(node.content))
        return node.content != b"\x00"
    if type_name in ("Int32", "Int64", "Char"):
        return ber.integer_value(node.content)
    if type_name in ("String", "Date", "Time", "Datetime"):
        return node.content.decode("utf-8")
    return node.content.hex()


def _octets(data, type_name):
    if type_name == "Boolean":
        return ber.bool_octets(data)
    if type_name in ("Int32", "Int64", "Char"):
        return ber.integer_octets(int(data))
    if type_name in ("Float32", "Float64"):
        return ber.real_octets(float(data))
    if type_name in ("String", "Date", "Time", "Datetime"):
        return str(data).encode("utf-8")
    raise EncodeError("cannot write a %s" % type_name)
