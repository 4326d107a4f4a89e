#!/usr/bin/python3
"""Generates the C++ message value types of one service grouping from its
XML schema (XSD).

Usage:
    typegen.py --schema FILE.xsd --schema-name SHOWN_PATH
               --header OUT.h --source OUT.cpp [--source OUT2.cpp ...]
               --include INCLUDE_PATH

The schema has no target namespace; its root carries two attributes of the
generator's namespace (urn:qvlink:typegen, prefix "gen" below):
    gen:namespace    the C++ namespace of the grouping under `api`; empty
                     for records that stand in `api` itself (those of the
                     message layer that every grouping shares)
    gen:printLayout  "standard" (default) or "older" (the metadata layout)
    gen:codecRules   "generic" (default), "platform" (the decoding rules
                     of the platform protocol's messages), "definition"
                     (those of the service-definition records) or
                     "permission" (those of the permission service) for every
                     sequence and choice of the grouping; an xs:complexType
                     may carry the attribute too, for itself and its inline
                     choice, and there also "platformAttributeLists": the
                     platform rules, and a list member given as an XML
                     attribute is read as a white-space separated list

What the generator reads (anything else is an error, so that nothing in a
schema is silently dropped):

  xs:complexType name=T with
    xs:sequence   -> a sequence; each xs:element is an attribute, ids 0, 1,
                     ... in order; one anonymous xs:choice among them is the
                     inline choice: an attribute named "Choice" (formatting
                     0x10000) of the generated choice type "TChoice";
                     an empty or absent content model is a sequence without
                     attributes
    xs:choice     -> a choice; each xs:element is a selection
    xs:attribute  -> (after the content model of a sequence) a member
                     written as an XML attribute: formatting IS_ATTRIBUTE
                     (0x20000) plus the text kind of its type; its id comes
                     before those of the elements, in document order;
                     use="required" makes it a single value, otherwise it
                     is optional; its type is a built-in simple type, an
                     enumeration or a customized type
  xs:simpleType name=T with xs:restriction base=B
    B xs:string with xs:enumeration facets -> an enumeration; values 0, 1,
                     ... in order unless an enumeration carries gen:value;
                     the text of an enumerator is also its C++ name unless
                     it carries gen:name (the C++ name; the text is then
                     what descriptors, prints and XML show)
    B xs:int       -> a customized type over int; minInclusive and
                     maxInclusive restrict it
    B xs:string    -> a customized type over a string; length, minLength and
                     maxLength restrict it
  top-level xs:element: roots of XML messages; only checked to name a type
  xs:annotation/xs:documentation of a type: the comment of its class

  On an xs:element of a sequence or choice:
    minOccurs="0"            optional (sequence attributes)
    maxOccurs="unbounded"    list
    default="..."            the schema default of a single simple value
    gen:formatting="0x.."    the descriptor's formatting mode, when it is not
                             the one of the type (see BUILTINS, user types:
                             sequences, choices and enumerations 0x0,
                             customized types over int 0x1, over strings
                             0x4)
    gen:secret="true"        a token or key: printed as "****"
    gen:printName="name"     the member's printed label and the stem of its
                             accessors, in place of the element name with
                             its first letter in lower case (the element
                             name stays what descriptors and codecs use)

Generated code: one header per schema and one or more sources, in the build
tree. Given several --source files, the generator spreads the types'
definitions over them in order, in parts of about the same size, so that no
single translation unit of a large schema is slow to compile.
Each type derives from the protocol layer's generic bases and presents
itself through the codec traversal contract, so that the codecs need no
code per type.
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

XS = "{http://www.w3.org/2001/XMLSchema}"
GEN = "{urn:qvlink:typegen}"


class SchemaError(Exception):
    pass


# XSD type -> (C++ type, default formatting mode, takes an allocator,
#              kind of default literal, header needed)
BUILTINS = {
    "xs:boolean": ("bool", 0x4, False, "bool", None),
    "xs:int": ("int", 0x1, False, "int", None),
    "xs:long": ("std::int64_t", 0x1, False, "int64", None),
    "xs:unsignedLong": ("std::uint64_t", 0x1, False, "uint64", None),
    "xs:unsignedInt": ("std::uint32_t", 0x1, False, "uint32", None),
    "xs:unsignedShort": ("std::uint16_t", 0x1, False, "uint16", None),
    "xs:double": ("double", 0x1, False, "double", None),
    "xs:string": ("api::String", 0x4, True, "string", None),
    "xs:hexBinary": ("api::ByteArray", 0x2, True, None, None),
    "xs:base64Binary": ("api::ByteArray", 0x3, True, None, None),
    "xs:dateTime": ("foundation::DatetimeTz", 0x0, False, None,
                    "foundation/time/datetimetz.h"),
    "xs:date": ("foundation::DateTz", 0x0, False, None, "foundation/time/datetimetz.h"),
    "xs:time": ("foundation::TimeTz", 0x0, False, None, "foundation/time/datetimetz.h"),
    # A signed 8-bit character, written as its number.
    "xs:byte": ("char", 0x1, False, None, None),
}

SCALAR_TYPES = {"xs:boolean", "xs:int", "xs:long", "xs:unsignedLong", "xs:unsignedInt",
                "xs:unsignedShort", "xs:double", "xs:byte"}

MODE_NAMES = [
    (0x10000, "UNTAGGED"),
    (0x20000, "IS_ATTRIBUTE"),
    (0x40000, "SIMPLE_CONTENT"),
    (0x80000, "NILLABLE"),
    (0x100000, "LIST"),
]
FORM_NAMES = {0: "DEFAULT", 1: "DEC", 2: "HEX", 3: "BASE64", 4: "TEXT"}

# Names that the generic bases or the generated classes already use.
RESERVED_ACCESSORS = {
    "reset", "print", "selectionId", "makeSelection", "lookupAttributeInfo",
    "lookupSelectionInfo", "findMemberInfo", "manipulateAttributes",
    "manipulateAttribute", "accessAttributes", "accessAttribute",
    "manipulateSelection", "accessSelection", "visitMembers", "visitMember",
    "readMembers", "readMember", "visitSelection", "readSelection",
    "forEachMember", "forSelection", "fromBaseValue", "toBaseValue",
    "checkRestrictions", "toString", "fromString", "fromInt", "toInt",
}

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr
constinit const_cast continue co_await co_return co_yield decltype default
delete do double dynamic_cast else enum explicit export extern false float
for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast
requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename
union unsigned using virtual void volatile wchar_t while xor xor_eq NULL
""".split())

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


# ---------------------------------------------------------------- model

class Member:
    """An attribute of a sequence or a selection of a choice."""

    def __init__(self, name, type_name, multiplicity, default, mode, secret):
        self.name = name
        self.type_name = type_name      # "xs:..." or a type of the schema
        self.multiplicity = multiplicity  # "one", "optional" or "list"
        self.default = default
        self.mode = mode                # None: the type's own mode
        self.secret = secret
        self.untagged = False
        self.attribute = False          # written as an XML attribute
        self.print_name = None          # gen:printName; None: the rule


class Type:
    def __init__(self, kind, name, doc):
        self.kind = kind   # "sequence", "choice", "enumeration", "customized"
        self.name = name
        self.doc = doc
        self.members = []      # sequence attributes or choice selections
        self.enumerators = []  # (C++ name, value, text)
        self.base = None       # customized: "int" or "string"
        self.codec_rules = None  # a gen:codecRules value; None: the schema's
        self.facets = {}       # customized restriction facets
        self.untagged = None   # sequence: the inline choice member


class Schema:
    def __init__(self, namespace, layout, codec_rules="generic"):
        self.namespace = namespace
        self.layout = layout
        self.codec_rules = codec_rules
        self.types = {}
        self.order = []
        self.roots = []


# ---------------------------------------------------------------- reading

def fail(message):
    raise SchemaError(message)


def documentation(node):
    texts = []
    for annotation in node.findall(XS + "annotation"):
        for doc in annotation.findall(XS + "documentation"):
            text = " ".join((doc.text or "").split())
            if text:
                texts.append(text)
    return " ".join(texts)


def check_identifier(name, what, keyword_allowed=False):
    if not name or not IDENTIFIER.match(name):
        fail("%s: '%s' is not a valid name" % (what, name))
    if name in CPP_KEYWORDS and not keyword_allowed:
        fail("%s: '%s' is a C++ keyword" % (what, name))


def parse_mode(text, what):
    try:
        mode = int(text, 0)
    except ValueError:
        fail("%s: gen:formatting '%s' is not a number" % (what, text))
    if mode & 7 > 4 or mode & ~(7 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000):
        fail("%s: gen:formatting '%s' is not a formatting mode" % (what, text))
    return mode


def read_member_node(node, what, kind, allowed, where=""):
    """The name, the type and the text that names the member in messages,
    of an xs:element or xs:attribute that carries only the `allowed`
    attributes and nothing but annotations."""
    for key in node.attrib:
        if key not in allowed:
            fail("%s: unsupported attribute '%s'%s" % (what, key, where))
    for child in node:
        if child.tag != XS + "annotation":
            fail("%s: unsupported content <%s>%s" % (what, child.tag, where))
    name = node.get("name")
    # A member named like a C++ keyword gets the accessor <name>Value.
    check_identifier(name, what if kind == "element" else what + ", " + kind, True)
    what = "%s, %s '%s'" % (what, kind, name)
    type_name = node.get("type")
    if not type_name:
        fail("%s: no type" % what)
    return name, type_name, what


def read_element(node, what, in_choice):
    allowed = {"name", "type", "minOccurs", "maxOccurs", "default",
               GEN + "formatting", GEN + "secret", GEN + "printName"}
    name, type_name, what = read_member_node(node, what, "element", allowed)
    min_occurs = node.get("minOccurs", "1")
    max_occurs = node.get("maxOccurs", "1")
    if max_occurs == "unbounded":
        multiplicity = "list"
    elif max_occurs == "1" and min_occurs == "0":
        multiplicity = "optional"
    elif max_occurs == "1" and min_occurs == "1":
        multiplicity = "one"
    else:
        fail("%s: unsupported occurrence minOccurs=%s maxOccurs=%s"
             % (what, min_occurs, max_occurs))
    if in_choice and multiplicity == "optional":
        fail("%s: a selection cannot be optional" % what)
    default = node.get("default")
    if default is not None and multiplicity != "one":
        fail("%s: only a single value can have a default" % what)
    mode = node.get(GEN + "formatting")
    mode = parse_mode(mode, what) if mode is not None else None
    secret = node.get(GEN + "secret", "false")
    if secret not in ("true", "false"):
        fail("%s: gen:secret must be true or false" % what)
    member = Member(name, type_name, multiplicity, default, mode, secret == "true")
    print_name = node.get(GEN + "printName")
    if print_name is not None:
        if not print_name:
            fail("%s: gen:printName is empty" % what)
        check_identifier(print_name, what + ", gen:printName")
        member.print_name = print_name
    return member


def read_attribute(node, what):
    allowed = {"name", "type", "use", GEN + "formatting"}
    name, type_name, what = read_member_node(node, what, "attribute", allowed,
                                             " on xs:attribute")
    use = node.get("use", "optional")
    if use not in ("required", "optional"):
        fail("%s: unsupported use '%s'" % (what, use))
    mode = node.get(GEN + "formatting")
    mode = parse_mode(mode, what) | 0x20000 if mode is not None else None
    member = Member(name, type_name, "one" if use == "required" else "optional", None, mode,
                    False)
    member.attribute = True
    return member


def read_choice_elements(node, what):
    for key in node.attrib:
        fail("%s: unsupported attribute '%s' on xs:choice" % (what, key))
    members = []
    for child in node:
        if child.tag == XS + "annotation":
            continue
        if child.tag != XS + "element":
            fail("%s: unsupported content <%s> in xs:choice" % (what, child.tag))
        members.append(read_element(child, what, True))
    if not members:
        fail("%s: a choice needs at least one selection" % what)
    return members


def read_codec_rules(node, what, inherited, per_type=False):
    rules = node.get(GEN + "codecRules", inherited)
    allowed = ("generic", "platform", "definition", "permission")
    if per_type:
        allowed += ("platformAttributeLists",)
    if rules not in allowed:
        fail("%s: gen:codecRules must be %s" % (what, ", ".join("'%s'" % a for a in allowed)))
    return rules


def read_complex_type(schema, node):
    name = node.get("name")
    check_identifier(name, "complexType")
    what = "type '%s'" % name
    for key in node.attrib:
        if key not in ("name", GEN + "codecRules"):
            fail("%s: unsupported attribute '%s'" % (what, key))
    codec_rules = read_codec_rules(node, what, schema.codec_rules, per_type=True)
    models = [c for c in node if c.tag not in (XS + "annotation", XS + "attribute")]
    if len(models) > 1:
        fail("%s: more than one content model" % what)
    attributes = [read_attribute(c, what) for c in node if c.tag == XS + "attribute"]
    if attributes and models and models[0].tag != XS + "sequence":
        fail("%s: only a sequence can have attributes" % what)
    doc = documentation(node)
    if not models or models[0].tag == XS + "sequence":
        result = Type("sequence", name, doc)
        result.codec_rules = codec_rules
        # The attributes' ids come first.
        result.members.extend(attributes)
        if models:
            for key in models[0].attrib:
                fail("%s: unsupported attribute '%s' on xs:sequence" % (what, key))
            for child in models[0]:
                if child.tag == XS + "annotation":
                    continue
                if child.tag == XS + "element":
                    result.members.append(read_element(child, what, False))
                elif child.tag == XS + "choice":
                    if result.untagged:
                        fail("%s: more than one inline choice" % what)
                    choice = Type("choice", name + "Choice", "")
                    choice.codec_rules = codec_rules
                    choice.members = read_choice_elements(child, what)
                    add_type(schema, choice)
                    member = Member("Choice", choice.name, "one", None, None, False)
                    member.untagged = True
                    result.untagged = member
                    result.members.append(member)
                else:
                    fail("%s: unsupported content <%s> in xs:sequence" % (what, child.tag))
        add_type(schema, result)
    elif models[0].tag == XS + "choice":
        result = Type("choice", name, doc)
        result.codec_rules = codec_rules
        result.members = read_choice_elements(models[0], what)
        add_type(schema, result)
    else:
        fail("%s: unsupported content model <%s>" % (what, models[0].tag))


def read_simple_type(schema, node):
    name = node.get("name")
    check_identifier(name, "simpleType")
    what = "type '%s'" % name
    restrictions = [c for c in node if c.tag != XS + "annotation"]
    if len(restrictions) != 1 or restrictions[0].tag != XS + "restriction":
        fail("%s: a simple type must be one xs:restriction" % what)
    restriction = restrictions[0]
    base = restriction.get("base")
    facets = [c for c in restriction if c.tag != XS + "annotation"]
    enumerations = [f for f in facets if f.tag == XS + "enumeration"]
    doc = documentation(node)
    if enumerations:
        if base != "xs:string" or len(enumerations) != len(facets):
            fail("%s: an enumeration is a restriction of xs:string by xs:enumeration "
                 "facets only" % what)
        result = Type("enumeration", name, doc)
        for index, facet in enumerate(enumerations):
            for key in facet.attrib:
                if key not in ("value", GEN + "value", GEN + "name"):
                    fail("%s: unsupported attribute '%s' on xs:enumeration" % (what, key))
            text = facet.get("value")
            enumerator = facet.get(GEN + "name", text)
            check_identifier(enumerator, what + ", enumerator")
            if not text:
                fail("%s: enumerator '%s' has an empty text" % (what, enumerator))
            value = facet.get(GEN + "value", str(index))
            try:
                value = int(value, 0)
            except ValueError:
                fail("%s: enumerator '%s' has no integer gen:value" % (what, enumerator))
            if not -2**31 <= value < 2**31:
                fail("%s: enumerator '%s' is out of the int32 range" % (what, enumerator))
            result.enumerators.append((enumerator, value, text))
        names = [e[0] for e in result.enumerators]
        values = [e[1] for e in result.enumerators]
        texts = [e[2] for e in result.enumerators]
        if len(set(names)) != len(names) or len(set(values)) != len(values):
            fail("%s: enumerator names and values must be unique" % what)
        if len(set(texts)) != len(texts):
            fail("%s: enumerator texts must be unique" % what)
        add_type(schema, result)
        return
    result = Type("customized", name, doc)
    if base == "xs:int":
        result.base = "int"
        allowed = ("minInclusive", "maxInclusive")
    elif base == "xs:string":
        result.base = "string"
        allowed = ("length", "minLength", "maxLength")
    else:
        fail("%s: unsupported restriction base '%s'" % (what, base))
    for facet in facets:
        facet_name = facet.tag[len(XS):] if facet.tag.startswith(XS) else facet.tag
        if facet_name not in allowed:
            fail("%s: unsupported facet '%s'" % (what, facet_name))
        try:
            result.facets[facet_name] = int(facet.get("value"))
        except (TypeError, ValueError):
            fail("%s: facet '%s' needs an integer value" % (what, facet_name))
    add_type(schema, result)


def add_type(schema, type_):
    if type_.name in schema.types:
        fail("type '%s' is defined twice" % type_.name)
    schema.types[type_.name] = type_
    schema.order.append(type_.name)


def read_schema(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as error:
        fail("not well-formed XML: %s" % error)
    if root.tag != XS + "schema":
        fail("the root element is not xs:schema")
    if root.get("targetNamespace"):
        fail("the schema must not have a target namespace")
    namespace = root.get(GEN + "namespace")
    if namespace is None:
        fail("the schema has no gen:namespace")
    if namespace:
        check_identifier(namespace, "gen:namespace")
    layout = root.get(GEN + "printLayout", "standard")
    if layout not in ("standard", "older"):
        fail("gen:printLayout must be 'standard' or 'older'")
    codec_rules = read_codec_rules(root, "the schema", "generic")
    schema = Schema(namespace, layout, codec_rules)
    for node in root:
        if node.tag == XS + "complexType":
            read_complex_type(schema, node)
        elif node.tag == XS + "simpleType":
            read_simple_type(schema, node)
        elif node.tag == XS + "element":
            schema.roots.append((node.get("name"), node.get("type")))
        elif node.tag == XS + "annotation" or not isinstance(node.tag, str):
            continue
        else:
            fail("unsupported top-level <%s>" % node.tag)
    check_schema(schema)
    return schema


# ---------------------------------------------------------------- checks

def accessor_name(name):
    result = name[0].lower() + name[1:]
    if result in CPP_KEYWORDS:
        result += "Value"
    return result


def member_accessor(member):
    """The accessor stem of a member: its gen:printName, else the rule."""
    return member.print_name or accessor_name(member.name)


def constant_name(name):
    words = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    words = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", words)
    return words.upper()


def member_type(schema, member, what):
    if member.type_name in BUILTINS:
        return None
    if member.type_name.startswith("xs:"):
        fail("%s: unsupported type '%s'" % (what, member.type_name))
    type_ = schema.types.get(member.type_name)
    if type_ is None:
        fail("%s: unknown type '%s'" % (what, member.type_name))
    return type_


def check_schema(schema):
    for name in schema.order:
        type_ = schema.types[name]
        what = "type '%s'" % name
        if type_.kind not in ("sequence", "choice"):
            continue
        seen_names, seen_accessors, seen_constants = set(), set(), set()
        for index, member in enumerate(type_.members):
            mwhat = "%s, %s '%s'" % (what, "attribute" if member.attribute else "element",
                                     member.name)
            if member.name in seen_names:
                fail("%s: the name is used twice" % mwhat)
            seen_names.add(member.name)
            accessor = member_accessor(member)
            if accessor in RESERVED_ACCESSORS:
                fail("%s: the accessor '%s' is reserved" % (mwhat, accessor))
            if accessor in seen_accessors:
                fail("%s: two names give the accessor '%s'" % (mwhat, accessor))
            seen_accessors.add(accessor)
            constant = constant_name(member.name)
            if constant in seen_constants:
                fail("%s: two names give the constant '%s'" % (mwhat, constant))
            seen_constants.add(constant)
            target = member_type(schema, member, mwhat)
            if member.attribute and target is not None and \
                    target.kind not in ("enumeration", "customized"):
                fail("%s: an attribute must have a simple type" % mwhat)
            if member.attribute and member.type_name in ("xs:hexBinary", "xs:base64Binary"):
                fail("%s: an attribute cannot hold a byte array" % mwhat)
            if member.secret:
                if member.type_name not in ("xs:string", "xs:hexBinary", "xs:base64Binary"):
                    fail("%s: only strings and byte arrays can be secret" % mwhat)
                if index >= 64:
                    fail("%s: a secret member needs an id below 64" % mwhat)
            if member.default is not None:
                default_literal(schema, member, target, mwhat)
        if type_.kind == "choice" and "UNDEFINED" in seen_constants:
            fail("%s: a selection cannot be named 'Undefined'" % what)
    for root_name, root_type in schema.roots:
        if root_type not in schema.types:
            fail("top-level element '%s': unknown type '%s'" % (root_name, root_type))
    schema.sorted = dependency_order(schema)


def dependency_order(schema):
    """Types in schema order, each after the types it holds by value."""
    result, state = [], {}

    def visit(name, path):
        if state.get(name) == "done":
            return
        if state.get(name) == "active":
            fail("types hold each other by value: %s" % " -> ".join(path + [name]))
        state[name] = "active"
        for member in schema.types[name].members:
            if member.type_name in schema.types:
                visit(member.type_name, path + [name])
        state[name] = "done"
        result.append(name)

    for name in schema.order:
        visit(name, [])
    return result


# ---------------------------------------------------------------- C++ text

def cpp_string(text):
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in "\\\"":
            out.append("\\" + char)
        elif 32 <= byte < 127 and char != "?":
            out.append(char)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def default_literal(schema, member, target, what):
    text = member.default
    if target is not None:
        if target.kind == "enumeration":
            # A schema default is an enumerator's text.
            for enumerator, _, enumerator_text in target.enumerators:
                if text == enumerator_text:
                    return "%s::%s" % (target.name, enumerator)
            fail("%s: default '%s' is no enumerator of '%s'" % (what, text, target.name))
        fail("%s: a default is supported for simple types and enumerations only" % what)
    kind = BUILTINS[member.type_name][3]
    try:
        if kind == "bool":
            if text not in ("true", "false", "1", "0"):
                raise ValueError
            return "true" if text in ("true", "1") else "false"
        if kind == "int":
            value = int(text)
            if not -2**31 <= value < 2**31:
                raise ValueError
            return str(value) if value > -2**31 else "(-2147483647 - 1)"
        if kind == "int64":
            value = int(text)
            if not -2**63 <= value < 2**63:
                raise ValueError
            return "std::int64_t(%dLL)" % value if value > -2**63 else "INT64_MIN"
        if kind == "uint64":
            value = int(text)
            if not 0 <= value < 2**64:
                raise ValueError
            return "std::uint64_t(%dULL)" % value
        if kind in ("uint32", "uint16"):
            bits = 32 if kind == "uint32" else 16
            value = int(text)
            if not 0 <= value < 2**bits:
                raise ValueError
            return "std::uint%d_t(%dU)" % (bits, value)
        if kind == "double":
            return repr(float(text))
        if kind == "string":
            return cpp_string(text)
    except ValueError:
        pass
    fail("%s: default '%s' does not fit the type %s" % (what, text, member.type_name))


def mode_text(mode):
    parts = ["FormattingMode::" + FORM_NAMES[mode & 7]]
    for bit, name in MODE_NAMES:
        if mode & bit:
            parts.append("FormattingMode::" + name)
    if mode & 7 == 0 and len(parts) > 1:
        parts = parts[1:]
    return " | ".join(parts)


SCALAR_ZERO = {"bool": "false", "int": "0", "std::int64_t": "0", "std::uint64_t": "0",
               "std::uint32_t": "0", "std::uint16_t": "0", "double": "0.0"}


def inline_function(w, signature, body):
    """An inline member function: on one line when it fits in 99 columns."""
    line = "    %s { %s }" % (signature, body)
    if len(line) <= 99:
        w(line)
    else:
        w("    " + signature)
        w("    {")
        w("        " + body)
        w("    }")


def wrapped_call(w, indent, head, arguments, tail):
    """`head(arguments)tail`, the arguments aligned under the first one when
    the line does not fit in 99 columns."""
    line = "%s%s(%s)%s" % (indent, head, ", ".join(arguments), tail)
    if len(line) <= 99 or len(arguments) < 2:
        w(line)
        return
    opening = "%s%s(" % (indent, head)
    for index, argument in enumerate(arguments):
        last = index == len(arguments) - 1
        w("%s%s%s" % (opening if index == 0 else " " * len(opening), argument,
                      ")" + tail if last else ","))


class Generator:
    def __init__(self, schema):
        self.schema = schema

    # -- facts about members

    def target(self, member):
        return self.schema.types.get(member.type_name)

    def value_type(self, member):
        """The C++ type of one value of the member."""
        if member.type_name in BUILTINS:
            return BUILTINS[member.type_name][0]
        target = self.target(member)
        if target.kind == "enumeration":
            return target.name + "::Value"
        return target.name

    def value_allocates(self, member):
        if member.type_name in BUILTINS:
            return BUILTINS[member.type_name][2]
        target = self.target(member)
        if target.kind == "enumeration":
            return False
        if target.kind == "customized":
            return target.base == "string"
        return True

    def cpp_type(self, member):
        value = self.value_type(member)
        if member.multiplicity == "optional":
            return "api::Optional<%s>" % value
        if member.multiplicity == "list":
            return "api::List<%s>" % value
        return value

    def allocates(self, member):
        return member.multiplicity != "one" or self.value_allocates(member)

    def mode(self, member):
        if member.mode is not None:
            return member.mode
        if member.untagged:
            return 0x10000
        flags = 0x20000 if member.attribute else 0
        if member.type_name in BUILTINS:
            return BUILTINS[member.type_name][1] | flags
        target = self.target(member)
        if target.kind == "customized":
            return (0x1 if target.base == "int" else 0x4) | flags
        return flags

    def default(self, member):
        if member.default is not None:
            return default_literal(self.schema, member, self.target(member), "")
        target = self.target(member)
        if target is not None and target.kind == "enumeration":
            return "%s::%s" % (target.name, target.enumerators[0][0])
        return None

    def headers(self):
        needed = set()
        for type_ in self.schema.types.values():
            for member in type_.members:
                if member.type_name in BUILTINS and BUILTINS[member.type_name][4]:
                    needed.add(BUILTINS[member.type_name][4])
        return sorted(needed)

    # -- namespaces

    def what(self):
        if self.schema.namespace:
            return "%s message types" % self.schema.namespace
        return "message layer records"

    def open_namespace(self, w):
        w("namespace qvlink::api {")
        if self.schema.namespace:
            w("namespace %s {" % self.schema.namespace)

    def close_namespace(self, w):
        if self.schema.namespace:
            w("}  // namespace %s" % self.schema.namespace)
        w("}  // namespace qvlink::api")

    # -- header

    def comment(self, type_, what):
        text = "%s: %s." % (type_.name, type_.doc.rstrip(".")) if type_.doc else \
            "%s: %s." % (type_.name, what)
        lines, line = [], "//"
        for word in text.split():
            if len(line) + 1 + len(word) > 79:
                lines.append(line)
                line = "//"
            line += " " + word
        lines.append(line)
        return lines

    def header(self, schema_name, include_guard):
        out = []
        w = out.append
        w("#ifndef %s" % include_guard)
        w("#define %s" % include_guard)
        w("")
        w("// The %s, generated from %s" % (self.what(), schema_name))
        w("// by groups/api/generator/typegen.py. Do not edit: change the schema.")
        w("")
        w("#include <cstdint>")
        w("#include <ostream>")
        w("")
        for header in self.headers():
            w('#include "%s"' % header)
        w('#include "groups/api/types/generatedtypes.h"')
        w("")
        self.open_namespace(w)
        for name in self.schema.sorted:
            type_ = self.schema.types[name]
            w("")
            getattr(self, "declare_" + type_.kind)(type_, w)
        w("")
        for name in self.schema.sorted:
            type_ = self.schema.types[name]
            if type_.kind in ("sequence", "choice"):
                getattr(self, "template_" + type_.kind)(type_, w)
        self.close_namespace(w)
        w("")
        w("#endif")
        return "\n".join(out) + "\n"

    def declare_enumeration(self, type_, w):
        for line in self.comment(type_, "an enumeration"):
            w(line)
        w("struct %s : api::GeneratedEnumeration<%s> {" % (type_.name, type_.name))
        w('    static constexpr char TYPE_NAME[] = "%s";' % type_.name)
        w("    enum Value : int {")
        for name, value, _ in type_.enumerators:
            w("        %s = %d," % (name, value))
        w("    };")
        w("    static constexpr int NUM_ENUMERATORS = %d;" % len(type_.enumerators))
        w("    static constexpr int NUM_ENUM_VALUES = NUM_ENUMERATORS;")
        w("    static const api::EnumeratorInfo ENUM_VALUE_INFO[NUM_ENUM_VALUES];")
        w("")
        w("    friend %s codecEnumerationOf(Value);" % type_.name)
        w("};")

    def declare_customized(self, type_, w):
        for line in self.comment(type_, "a customized type"):
            w(line)
        base = "int" if type_.base == "int" else "api::String"
        w("class %s : public api::GeneratedCustomized<%s, %s> {" % (type_.name, type_.name, base))
        w("  public:")
        w('    static constexpr char TYPE_NAME[] = "%s";' % type_.name)
        w("")
        w("    using GeneratedCustomized::GeneratedCustomized;")
        w("")
        conditions, words = [], []
        facets = type_.facets
        if type_.base == "int":
            if "minInclusive" in facets:
                conditions.append("value >= %d" % facets["minInclusive"])
                words.append("at least %d" % facets["minInclusive"])
            if "maxInclusive" in facets:
                conditions.append("value <= %d" % facets["maxInclusive"])
                words.append("at most %d" % facets["maxInclusive"])
        else:
            if "length" in facets:
                conditions.append("value.size() == %du" % facets["length"])
                words.append("of exactly %d bytes" % facets["length"])
            if "minLength" in facets:
                conditions.append("value.size() >= %du" % facets["minLength"])
                words.append("of at least %d bytes" % facets["minLength"])
            if "maxLength" in facets:
                conditions.append("value.size() <= %du" % facets["maxLength"])
                words.append("of at most %d bytes" % facets["maxLength"])
        if conditions:
            w("    // 0 for a value %s, else -1." % " and ".join(words))
            w("    static int checkRestrictions(const %s& value)" % base)
            w("    {")
            w("        return %s ? 0 : -1;" % " && ".join(conditions))
            w("    }")
        else:
            w("    // Every value is accepted.")
            w("    static int checkRestrictions(const %s&) { return 0; }" % base)
        w("};")

    def declare_sequence(self, type_, w):
        name = type_.name
        members = type_.members
        for line in self.comment(type_, "a sequence"):
            w(line)
        w("class %s : public api::GeneratedSequence<%s> {" % (name, name))
        w("  public:")
        w('    static constexpr char TYPE_NAME[] = "%s";' % name)
        self.declare_codec_rules(type_, w)
        if members:
            w("    enum {")
            for index, member in enumerate(members):
                w("        ATTRIBUTE_ID_%s = %d," % (constant_name(member.name), index))
            w("    };")
        w("    static constexpr int NUM_ATTRIBUTES = %d;" % len(members))
        w("    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;")
        if members:
            w("    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];")
            self.declare_print_names(type_, "NUM_MEMBERS", w)
        else:
            w("    static constexpr const api::AttributeInfo* MEMBER_INFO = nullptr;")
        if type_.untagged:
            w("")
            w("    // The inline choice: its selections are looked up by name through")
            w("    // this sequence.")
            w("    using UntaggedChoice = %s;" % type_.untagged.type_name)
            w("    static constexpr int UNTAGGED_CHOICE_ID = ATTRIBUTE_ID_%s;"
              % constant_name(type_.untagged.name))
        w("")
        self.declare_special_members(name, w)
        w("")
        w("    template <class Self, class F>")
        w("    static int forEachMember(Self& self, F&& f);")
        if members:
            w("")
        for member in members:
            accessor = member_accessor(member)
            cpp = self.cpp_type(member)
            inline_function(w, "%s& %s()" % (cpp, accessor), "return d_%s;" % accessor)
            if self.is_scalar(member):
                inline_function(w, "%s %s() const" % (cpp, accessor), "return d_%s;" % accessor)
            else:
                inline_function(w, "const %s& %s() const" % (cpp, accessor),
                                "return d_%s;" % accessor)
        w("")
        w("    friend bool operator==(const %s&, const %s&) = default;" % (name, name))
        if members:
            w("")
            w("  private:")
            for member in members:
                w("    %s d_%s;" % (self.cpp_type(member), member_accessor(member)))
        w("};")

    def declare_special_members(self, name, w):
        w("    explicit %s(foundation::Allocator* allocator = nullptr);" % name)
        wrapped_call(w, "    ", name, ["const %s& original" % name,
                                       "foundation::Allocator* allocator = nullptr"], ";")
        w("    %s& operator=(const %s& rhs);" % (name, name))
        w("")
        w("    // A move takes the source's members with their allocator; given an")
        w("    // allocator, the members are taken over where the allocators agree,")
        w("    // else copied. A move assignment keeps this object's allocator.")
        w("    %s(%s&& original) noexcept;" % (name, name))
        wrapped_call(w, "    ", name, ["%s&& original" % name,
                                       "foundation::Allocator* allocator"], ";")
        w("    %s& operator=(%s&& rhs) noexcept;" % (name, name))
        w("")
        w("    void reset();")
        w("    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;")
        w("")

    def is_scalar(self, member):
        if member.multiplicity != "one":
            return False
        if member.type_name in BUILTINS:
            return member.type_name in SCALAR_TYPES
        return self.target(member).kind == "enumeration"

    def selection_types(self, type_):
        return ", ".join(self.cpp_type(m) for m in type_.members)

    def declare_codec_rules(self, type_, w):
        rules = type_.codec_rules or self.schema.codec_rules
        if rules in ("platform", "platformAttributeLists"):
            w("    static constexpr bool PLATFORM_CODEC_RULES = true;")
        if rules == "platformAttributeLists":
            w("    static constexpr bool ATTRIBUTE_LIST_CODEC_RULES = true;")
        elif rules == "definition":
            w("    static constexpr bool DEFINITION_CODEC_RULES = true;")
        elif rules == "permission":
            w("    static constexpr bool PERMISSION_CODEC_RULES = true;")

    def declare_print_names(self, type_, count, w):
        """The printed labels given by gen:printName, by id (null: the
        print layout's rule); nothing when the type has none."""
        if not any(m.print_name for m in type_.members):
            return
        w("    static constexpr const char* PRINT_NAMES[%s] = {" % count)
        for member in type_.members:
            w("        %s," % (cpp_string(member.print_name) if member.print_name else "nullptr"))
        w("    };")

    def declare_choice(self, type_, w):
        name = type_.name
        for line in self.comment(type_, "a choice"):
            w(line)
        w("class %s : public api::GeneratedChoice<%s> {" % (name, name))
        w("  public:")
        w('    static constexpr char TYPE_NAME[] = "%s";' % name)
        self.declare_codec_rules(type_, w)
        w("    enum {")
        for index, member in enumerate(type_.members):
            w("        SELECTION_ID_%s = %d," % (constant_name(member.name), index))
        w("    };")
        w("    static constexpr int NUM_SELECTIONS = %d;" % len(type_.members))
        w("    static const api::SelectionInfo SELECTION_INFO[NUM_SELECTIONS];")
        self.declare_print_names(type_, "NUM_SELECTIONS", w)
        w("")
        self.declare_special_members(name, w)
        w("    int selectionId() const { return d_selection.id(); }")
        w("    using GeneratedChoice::makeSelection;")
        w("    int makeSelection(int selectionId);")
        w("")
        w("    template <class Self, class F>")
        w("    static int forSelection(Self& self, F&& f);")
        for index, member in enumerate(type_.members):
            accessor = member_accessor(member)
            upper = accessor[0].upper() + accessor[1:]
            constant = "SELECTION_ID_" + constant_name(member.name)
            cpp = self.cpp_type(member)
            w("")
            inline_function(w, "%s& make%s()" % (cpp, upper),
                            "return d_selection.makeDefault<%s>();" % constant)
            inline_function(w, "%s& make%s(const %s& value)" % (cpp, upper, cpp),
                            "return d_selection.makeFrom<%s>(value);" % constant)
            inline_function(w, "%s& %s()" % (cpp, accessor),
                            "return d_selection.get<%s>();" % constant)
            inline_function(w, "const %s& %s() const" % (cpp, accessor),
                            "return d_selection.get<%s>();" % constant)
            inline_function(w, "bool is%sValue() const" % upper,
                            "return d_selection.id() == %s;" % constant)
        w("")
        inline_function(w, "bool isUndefinedValue() const",
                        "return d_selection.id() == SELECTION_ID_UNDEFINED;")
        w("")
        w("    friend bool operator==(const %s&, const %s&) = default;" % (name, name))
        w("")
        w("  private:")
        w("    api::SelectionHolder<%s> d_selection;" % self.selection_types(type_))
        w("};")

    def template_sequence(self, type_, w):
        name = type_.name
        w("template <class Self, class F>")
        w("int %s::forEachMember(Self& self, F&& f)" % name)
        w("{")
        if not type_.members:
            w("    (void)self;")
            w("    (void)f;")
        else:
            w("    int rc = 0;")
            for index, member in enumerate(type_.members):
                w("    if ((rc = f(self.d_%s, MEMBER_INFO[%d])) != 0) {"
                  % (member_accessor(member), index))
                w("        return rc;")
                w("    }")
        w("    return 0;")
        w("}")
        w("")

    def template_choice(self, type_, w):
        name = type_.name
        w("template <class Self, class F>")
        w("int %s::forSelection(Self& self, F&& f)" % name)
        w("{")
        w("    switch (self.d_selection.id()) {")
        for index, member in enumerate(type_.members):
            w("    case SELECTION_ID_%s:" % constant_name(member.name))
            w("        return f(self.d_selection.template get<%d>(), SELECTION_INFO[%d]);"
              % (index, index))
        w("    default:")
        w("        return -1;")
        w("    }")
        w("}")
        w("")

    # -- source

    def sources(self, schema_name, include, count):
        """The definitions as `count` source texts: each type's definitions
        in one of them, in order, the texts of about the same length."""
        definitions = []
        for name in self.schema.sorted:
            type_ = self.schema.types[name]
            if type_.kind == "customized":
                continue  # entirely in the header
            lines = ["", "// ---- %s ----" % name, ""]
            getattr(self, "define_" + type_.kind)(type_, lines.append)
            definitions.append(lines)
        total = sum(len(lines) for lines in definitions)
        parts, done = [[] for _ in range(count)], 0
        for lines in definitions:
            # The part in which the middle of this definition falls.
            index = min(count - 1, (done + len(lines) // 2) * count // max(total, 1))
            parts[index].extend(lines)
            done += len(lines)
        return [self.source(schema_name, include, part) for part in parts]

    def source(self, schema_name, include, definitions):
        out = []
        w = out.append
        w("// The %s, generated from %s" % (self.what(), schema_name))
        w("// by groups/api/generator/typegen.py. Do not edit: change the schema.")
        w("")
        w('#include "%s"' % include)
        w("")
        w('#include "foundation/codec/formattingmode.h"')
        w('#include "groups/api/types/printlayout.h"')
        w("")
        self.open_namespace(w)
        w("")
        w("using foundation::FormattingMode;")
        out.extend(definitions)
        self.close_namespace(w)
        return "\n".join(out) + "\n"

    def define_enumeration(self, type_, w):
        w("const api::EnumeratorInfo %s::ENUM_VALUE_INFO[%s::NUM_ENUM_VALUES] = {"
          % (type_.name, type_.name))
        for name, value, text in type_.enumerators:
            w('    {%s, %s, %d, ""},' % (name, cpp_string(text), len(text.encode("utf-8"))))
        w("};")

    def descriptor_table(self, type_, table, kind, w):
        w("const api::%s %s::%s[%s] = {"
          % (kind, type_.name, table,
             "NUM_MEMBERS" if table == "MEMBER_INFO" else "NUM_SELECTIONS"))
        prefix = "ATTRIBUTE_ID_" if table == "MEMBER_INFO" else "SELECTION_ID_"
        for member in type_.members:
            w('    {%s%s, "%s", %d, "", %s},'
              % (prefix, constant_name(member.name), member.name, len(member.name),
                 mode_text(self.mode(member))))
        w("};")
        w("")

    def secret_mask(self, type_, prefix):
        ids = ["(std::uint64_t(1) << %s%s)" % (prefix, constant_name(m.name))
               for m in type_.members if m.secret]
        return " | ".join(ids)

    def print_body(self, type_, kind, prefix, w):
        layout = "api::PrintLayout" if self.schema.layout == "standard" else "api::OlderPrintLayout"
        wrapped_call(w, "", "std::ostream& %s::print" % type_.name,
                     ["std::ostream& stream", "int level", "int spacesPerLevel"], " const")
        w("{")
        mask = self.secret_mask(type_, prefix)
        if mask:
            w("    // Tokens and keys are printed as a mask.")
            w("    constexpr std::uint64_t k_SECRET = %s;" % mask)
            wrapped_call(w, "    ", "return %s::print%s" % (layout, kind),
                         ["stream", "*this", "level", "spacesPerLevel", "k_SECRET"], ";")
        else:
            wrapped_call(w, "    ", "return %s::print%s" % (layout, kind),
                         ["stream", "*this", "level", "spacesPerLevel"], ";")
        w("}")

    def define_sequence(self, type_, w):
        name = type_.name
        members = type_.members
        if members:
            self.descriptor_table(type_, "MEMBER_INFO", "AttributeInfo", w)
        w("%s::%s(foundation::Allocator* allocator)" % (name, name))
        inits = []
        for member in members:
            accessor = member_accessor(member)
            default = self.default(member) if member.multiplicity == "one" else None
            if self.allocates(member):
                if default is not None:
                    inits.append("d_%s(%s, allocator)" % (accessor, default))
                else:
                    inits.append("d_%s(allocator)" % accessor)
            else:
                inits.append("d_%s(%s)" % (accessor, default if default is not None else ""))
        self.init_list(inits, w)
        w("{")
        if not any(self.allocates(m) for m in members):
            w("    (void)allocator;")
        w("}")
        w("")
        self.define_allocator_copy(name, "const %s& original" % name, members, w,
                                   "original.d_%s")
        w("%s& %s::operator=(const %s& rhs) = default;" % (name, name, name))
        w("")
        self.define_moves(name, w)
        self.define_allocator_copy(name, "%s&& original" % name, members, w,
                                   "std::move(original.d_%s)")
        w("void %s::reset()" % name)
        w("{")
        for member in members:
            w("    %s" % self.reset_statement(member))
        w("}")
        w("")
        self.print_body(type_, "Sequence", "ATTRIBUTE_ID_", w)

    def define_allocator_copy(self, name, source, members, w, allocating_source):
        """A constructor from `source` and an allocator: each member from the
        original's (`allocating_source` for members that take the allocator)."""
        wrapped_call(w, "", "%s::%s" % (name, name),
                     [source, "foundation::Allocator* allocator"], "")
        inits = []
        for member in members:
            accessor = member_accessor(member)
            if self.allocates(member):
                inits.append("d_%s(%s, allocator)" % (accessor, allocating_source % accessor))
            else:
                inits.append("d_%s(original.d_%s)" % (accessor, accessor))
        self.init_list(inits, w)
        w("{")
        if not members:
            w("    (void)original;")
        if not any(self.allocates(m) for m in members):
            w("    (void)allocator;")
        w("}")
        w("")

    def define_moves(self, name, w):
        w("%s::%s(%s&& original) noexcept = default;" % (name, name, name))
        w("")
        w("%s& %s::operator=(%s&& rhs) noexcept = default;" % (name, name, name))
        w("")

    def reset_statement(self, member):
        accessor = member_accessor(member)
        target = self.target(member)
        if member.multiplicity == "optional":
            return "d_%s.reset();" % accessor
        if member.multiplicity == "list":
            return "d_%s.clear();" % accessor
        default = self.default(member)
        if default is not None:
            return "d_%s = %s;" % (accessor, default)
        if target is not None:
            return "d_%s.reset();" % accessor
        if self.value_allocates(member):
            return "d_%s.clear();" % accessor
        value_type = self.value_type(member)
        return "d_%s = %s;" % (accessor, SCALAR_ZERO.get(value_type, value_type + "()"))

    def init_list(self, inits, w):
        for index, init in enumerate(inits):
            w("%s %s" % (":" if index == 0 else ",", init))

    def define_choice(self, type_, w):
        name = type_.name
        self.descriptor_table(type_, "SELECTION_INFO", "SelectionInfo", w)
        w("%s::%s(foundation::Allocator* allocator)" % (name, name))
        w(": d_selection(allocator)")
        w("{")
        w("}")
        w("")
        wrapped_call(w, "", "%s::%s" % (name, name),
                     ["const %s& original" % name, "foundation::Allocator* allocator"], "")
        w(": d_selection(original.d_selection, allocator)")
        w("{")
        w("}")
        w("")
        w("%s& %s::operator=(const %s& rhs) = default;" % (name, name, name))
        w("")
        self.define_moves(name, w)
        wrapped_call(w, "", "%s::%s" % (name, name),
                     ["%s&& original" % name, "foundation::Allocator* allocator"], "")
        w(": d_selection(std::move(original.d_selection), allocator)")
        w("{")
        w("}")
        w("")
        w("void %s::reset()" % name)
        w("{")
        w("    d_selection.reset();")
        w("}")
        w("")
        w("int %s::makeSelection(int selectionId)" % name)
        w("{")
        w("    switch (selectionId) {")
        for member in type_.members:
            accessor = member_accessor(member)
            w("    case SELECTION_ID_%s:" % constant_name(member.name))
            w("        make%s();" % (accessor[0].upper() + accessor[1:]))
            w("        return 0;")
        w("    case SELECTION_ID_UNDEFINED:")
        w("        reset();")
        w("        return 0;")
        w("    default:")
        w("        return -1;")
        w("    }")
        w("}")
        w("")
        self.print_body(type_, "Choice", "SELECTION_ID_", w)


def write_file(path, text):
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--schema-name")
    parser.add_argument("--header", required=True)
    parser.add_argument("--source", required=True, action="append")
    parser.add_argument("--include", required=True)
    args = parser.parse_args(argv)
    schema_name = args.schema_name or args.schema
    try:
        schema = read_schema(args.schema)
    except SchemaError as error:
        sys.stderr.write("typegen: %s: error: %s\n" % (schema_name, error))
        return 1
    except OSError as error:
        sys.stderr.write("typegen: %s: error: %s\n" % (schema_name, error))
        return 1
    generator = Generator(schema)
    guard = re.sub(r"[^A-Za-z0-9]", "_", args.include).upper()
    write_file(args.header, generator.header(schema_name, guard))
    for path, text in zip(args.source,
                          generator.sources(schema_name, args.include, len(args.source))):
        write_file(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
