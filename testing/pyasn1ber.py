"""BER payloads of generated message types written by pyasn1, apart from the
C++ encoders, for tests that feed them to the decoders.

A value is described with the classes below (their layout follows the
member tables of the message types):

  Seq((id, value), ...)    a record: each member under the CONTEXT tag of
                           its id, in the order given; at the top level and
                           as a list element a UNIVERSAL SEQUENCE
  List(value, ...)         a list member: its elements under their
                           UNIVERSAL tags
  Choice(selection, value) a choice member: the CONTEXT [0] wrapper holding
                           the selection under the CONTEXT tag of its id
  Untagged(selection, value)
                           an untagged choice member: the selection
                           directly inside the member's element
  int, float, bool, str    INTEGER, REAL (binary), BOOLEAN, UTF8String
  bytes                    an OCTET STRING: the contents octets exactly as
                           given (an integer or boolean in a form no
                           encoder writes, too long or padded, say)

`forms(value)` gives the definite and the indefinite encoding.
"""

import math

from pyasn1.codec.ber import encoder
from pyasn1.type import char, namedtype, tag, univ


class Seq:
    def __init__(self, *members):
        self.members = members


class List:
    def __init__(self, *items):
        self.items = items


class Choice:
    def __init__(self, selection, value):
        self.selection = selection
        self.value = value


class Untagged:
    def __init__(self, selection, value):
        self.selection = selection
        self.value = value


def _context(number, constructed):
    form = tag.tagFormatConstructed if constructed else tag.tagFormatSimple
    return tag.Tag(tag.tagClassContext, form, number)


def _build(node, number, definite):
    """The pyasn1 object of `node`, under CONTEXT `number` unless None."""

    def tagged(value, constructed):
        if number is None:
            return value
        return value.subtype(implicitTag=_context(number, constructed))

    if isinstance(node, bool):
        return tagged(univ.Boolean(node), False)
    if isinstance(node, int):
        return tagged(univ.Integer(node), False)
    if isinstance(node, float):
        # Base 2, so that the encoding is binary as BER writers use.
        mantissa, exponent = math.frexp(node)
        while mantissa != int(mantissa):
            mantissa *= 2
            exponent -= 1
        return tagged(univ.Real((int(mantissa), 2, exponent)), False)
    if isinstance(node, str):
        return tagged(char.UTF8String(node), False)
    if isinstance(node, bytes):
        return tagged(univ.OctetString(node), False)
    if isinstance(node, Choice):
        return _build(Seq((0, Seq((node.selection, node.value)))), number, definite)
    if isinstance(node, Untagged):
        return _build(Seq((node.selection, node.value)), number, definite)
    if isinstance(node, Seq):
        children = [_build(value, member, definite) for member, value in node.members]
        record = univ.Sequence(componentType=namedtype.NamedTypes(*[
            namedtype.NamedType("m%d" % index, child) for index, child in enumerate(children)]))
        record = tagged(record, True)
        for index, child in enumerate(children):
            record.setComponentByPosition(index, child)
        return record
    if isinstance(node, List):
        items = univ.SequenceOf(componentType=univ.Any())
        items = tagged(items, True)
        for index, item in enumerate(node.items):
            octets = encoder.encode(_build(item, None, definite), defMode=definite)
            items.setComponentByPosition(index, univ.Any(octets))
        return items
    raise TypeError("no BER form for %r" % (node,))


def forms(value):
    """(definite octets, indefinite octets) of a top-level value."""
    return tuple(encoder.encode(_build(value, None, definite), defMode=definite)
                 for definite in (True, False))
