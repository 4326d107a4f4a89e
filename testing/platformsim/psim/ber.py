"""A small BER (ITU-T X.690) reader and writer of the simulator's own.

Values are trees of `Node`s: a constructed node holds its children, a
primitive node its content octets.  The reader accepts definite and
indefinite lengths at any level; the writer writes every constructed node in
one of three styles:

  indefinite  the length octet 0x80 and two end-of-contents octets
  definite    the length of the contents in front of them
  mixed       definite at even depths (the outermost is depth 0),
              indefinite at odd ones
Primitive values always have a definite length.
"""

import math

UNIVERSAL = 0x00
CONTEXT = 0x80
CONSTRUCTED = 0x20

TAG_INTEGER = 2
TAG_OCTET_STRING = 4
TAG_UTF8_STRING = 12
TAG_SEQUENCE = 16

STYLES = ("indefinite", "definite", "mixed")
MAX_DEPTH = 64


class BerError(Exception):
    pass


class Node:
    def __init__(self, tag_class, tag_number, children=None, content=None):
        self.tag_class = tag_class
        self.tag_number = tag_number
        self.children = children          # list for a constructed node
        self.content = content            # bytes for a primitive node

    @property
    def constructed(self):
        return self.children is not None

    def child(self, tag_number):
        """The first context-specific child of that tag number, or None."""
        for node in self.children or ():
            if node.tag_class == CONTEXT and node.tag_number == tag_number:
                return node
        return None


def seq(tag_class, tag_number, children):
    return Node(tag_class, tag_number, children=[c for c in children if c is not None])


def prim(tag_class, tag_number, content):
    return Node(tag_class, tag_number, content=bytes(content))


# ---- contents ---------------------------------------------------------------

def integer_octets(value):
    """Two's complement in the fewest octets (at least one)."""
    length = 1
    while not -(1 << (8 * length - 1)) <= value < (1 << (8 * length - 1)):
        length += 1
    return (value & ((1 << (8 * length)) - 1)).to_bytes(length, "big")


def integer_value(octets):
    if not 1 <= len(octets) <= 8:
        raise BerError("integer of %d octets" % len(octets))
    return int.from_bytes(octets, "big", signed=True)


def real_octets(value):
    """A double in base 2 with an odd mantissa; zero has no contents."""
    if value == 0.0 and math.copysign(1.0, value) > 0:
        return b""
    if math.isinf(value):
        return b"\x40" if value > 0 else b"\x41"
    if math.isnan(value):
        return b"\x42"
    if value == 0.0:
        return b"\x43"
    sign = 0x40 if value < 0 else 0
    mantissa, exponent = math.frexp(abs(value))
    # Scale the fraction to a whole number, then make it odd.
    mantissa = int(mantissa * (1 << 53))
    exponent -= 53
    while mantissa % 2 == 0:
        mantissa //= 2
        exponent += 1
    exponent_bytes = integer_octets(exponent)
    if len(exponent_bytes) > 3:
        raise BerError("exponent out of range")
    mantissa_bytes = mantissa.to_bytes((mantissa.bit_length() + 7) // 8, "big")
    return bytes([0x80 | sign | (len(exponent_bytes) - 1)]) + exponent_bytes + mantissa_bytes


def real_value(octets):
    """The number of a REAL's contents (X.690 8.5): none for 0, one of the
    four special octets, a decimal text (first octet 1-3) or the binary form
    (sign, base 2, 8 or 16, scale factor, exponent octets, mantissa)."""
    if not octets:
        return 0.0
    first = octets[0]
    if first & 0x80:
        base_bits = (first >> 4) & 0x03
        if base_bits == 3:
            raise BerError("REAL with the reserved base")
        scale = (first >> 2) & 0x03
        exponent_form = first & 0x03
        start = 1
        if exponent_form == 3:
            if len(octets) < 2:
                raise BerError("REAL exponent length cut off")
            exponent_length, start = octets[1], 2
        else:
            exponent_length = exponent_form + 1
        if exponent_length == 0 or start + exponent_length > len(octets):
            raise BerError("REAL exponent cut off")
        exponent = int.from_bytes(octets[start:start + exponent_length], "big", signed=True)
        mantissa = int.from_bytes(octets[start + exponent_length:], "big")
        try:
            value = math.ldexp(float(mantissa << scale), exponent * (1, 3, 4)[base_bits])
        except OverflowError:
            raise BerError("REAL out of range") from None
        return -value if first & 0x40 else value
    if first & 0x40:
        specials = {0x40: math.inf, 0x41: -math.inf, 0x42: math.nan, 0x43: -0.0}
        if len(octets) != 1 or first not in specials:
            raise BerError("unknown special REAL %02x" % first)
        return specials[first]
    if first not in (1, 2, 3):
        raise BerError("unknown decimal REAL form %d" % first)
    try:
        return float(bytes(octets[1:]).decode("ascii").strip().replace(",", "."))
    except (UnicodeDecodeError, ValueError):
        raise BerError("unreadable decimal REAL") from None


# ---- writing ----------------------------------------------------------------

def _identifier(node):
    form = CONSTRUCTED if node.constructed else 0
    if node.tag_number < 31:
        return bytes([node.tag_class | form | node.tag_number])
    groups = []
    number = node.tag_number
    while True:
        groups.insert(0, number & 0x7F)
        number >>= 7
        if not number:
            break
    return bytes([node.tag_class | form | 0x1F]) + bytes(
        [g | 0x80 for g in groups[:-1]] + [groups[-1]])


def _length(length):
    if length < 128:
        return bytes([length])
    octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def encode(node, style="indefinite", depth=0):
    if style not in STYLES:
        raise ValueError("unknown style %r" % style)
    if not node.constructed:
        return _identifier(node) + _length(len(node.content)) + node.content
    body = b"".join(encode(child, style, depth + 1) for child in node.children)
    definite = style == "definite" or (style == "mixed" and depth % 2 == 0)
    if definite:
        return _identifier(node) + _length(len(body)) + body
    return _identifier(node) + b"\x80" + body + b"\x00\x00"


# ---- reading ----------------------------------------------------------------

def decode(data):
    """The one value that fills `data` exactly."""
    node, end = _read(memoryview(bytes(data)), 0, 0)
    if end != len(data):
        raise BerError("%d octets after the value" % (len(data) - end))
    return node


def read_prefix(data):
    """(the value at the start of `data`, the octet where it ends)."""
    return _read(memoryview(bytes(data)), 0, 0)


def _read(data, position, depth):
    if depth > MAX_DEPTH:
        raise BerError("nested too deeply")
    if position >= len(data):
        raise BerError("value cut off at octet %d" % position)
    first = data[position]
    position += 1
    tag_class = first & 0xC0
    constructed = bool(first & CONSTRUCTED)
    tag_number = first & 0x1F
    if tag_number == 0x1F:
        tag_number = 0
        while True:
            if position >= len(data):
                raise BerError("tag cut off")
            octet = data[position]
            position += 1
            tag_number = (tag_number << 7) | (octet & 0x7F)
            if not octet & 0x80:
                break
            if tag_number > 0xFFFFFF:
                raise BerError("tag number too large")
    if position >= len(data):
        raise BerError("length cut off")
    octet = data[position]
    position += 1
    if octet == 0x80:
        length = None
    elif octet & 0x80:
        count = octet & 0x7F
        if count > 4 or position + count > len(data):
            raise BerError("bad length octets")
        length = int.from_bytes(data[position:position + count], "big")
        position += count
    else:
        length = octet
    if not constructed:
        if length is None:
            raise BerError("primitive value with indefinite length")
        if position + length > len(data):
            raise BerError("primitive value runs past the input")
        return Node(tag_class, tag_number, content=bytes(data[position:position + length])), \
            position + length
    children = []
    if length is None:
        while True:
            if position + 2 > len(data):
                raise BerError("missing end-of-contents")
            if data[position] == 0 and data[position + 1] == 0:
                return Node(tag_class, tag_number, children=children), position + 2
            child, position = _read(data, position, depth + 1)
            children.append(child)
    end = position + length
    if end > len(data):
        raise BerError("constructed value runs past the input")
    while position < end:
        child, position = _read(data[:end], position, depth + 1)
        children.append(child)
    return Node(tag_class, tag_number, children=children), end


def top_selection(payload):
    """The selected record of a top-level choice: the payload is one
    universal SEQUENCE holding the [0] wrapper, which holds exactly one
    constructed context-specific node; raises BerError otherwise."""
    root = decode(payload)
    if root.tag_class != UNIVERSAL or root.tag_number != TAG_SEQUENCE or not root.constructed:
        raise BerError("the request is not a SEQUENCE")
    wrapper = root.child(0)
    if wrapper is None or not wrapper.constructed or len(wrapper.children) != 1:
        raise BerError("the request holds no selection")
    selection = wrapper.children[0]
    if selection.tag_class != CONTEXT or not selection.constructed:
        raise BerError("the selection is not a context-specific record")
    return selection


def text_of(node):
    if node is None:
        return ""
    if node.constructed:
        raise BerError("text member is constructed")
    return node.content.decode("utf-8")


def bool_octets(value):
    return b"\x01" if value else b"\x00"
