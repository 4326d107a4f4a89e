"""Subscription-data messages (type 1213) and admin data messages (type
1253): events written from a JSON list.

A JSON document:

  {"compacted": false, "messageType": 1213, "definition": PATH,
   "events": [EVENT, ...]}

EVENT, every member optional but `format`:

  format         0 SELF_DESCRIBING, 1 CLASSIC, 2 CLASSIC_HYBRID,
                 3 SCHEMA_BASED, 4 RAW, 5 CLASSIC64, 6 CLASSIC64_HYBRID
  streamId       64 bits (default 0)       eventTime   32 bits (default 0)
  eventId        32 bits (default 1)       traceFlag   bool
  longForm       bool: the long header even when not needed
  extension      {"seqno", "publisherId", "dataSourceId", "groupId": values
                 of the optional words present, "eventSubType",
                 "initpaintType": 0-3}; formats 0, 3 and 4 only
  value, size    formats 1, 2 (a float) and 5, 6 (a double)
  trailer        {"short": N, "long": N}; formats 1 and 5 may leave out
                 "long" (the short flags word alone)
  fields         formats 0, 2, 6: [{"id", "type", "data": HEX, "value",
                 "unit", "null": bool, "long": bool}]; data is padded with
                 zero bytes to whole words, and a null field or one longer
                 than 507 bytes takes the long record form; "value" is
                 written by the type code in place of "data" (VALUES below)
  encoding, prefix, body
                 format 3: the body's encoding code, the prefix size (1 or
                 4) and the body (HEX); with a 4-byte prefix `fields` may
                 follow the padded body (the prefix's length counts the
                 prefix, the body and the padding); with a 1-byte prefix
                 the padding ends the body
  ber            format 3, in place of "body": a BER value (BER below),
                 written in the style "berStyle" (psim/ber.py's styles,
                 default "indefinite")
  body           format 4 (and any other): HEX, padded to whole words

VALUES by type code (every integer range checked):
  0 CHAR, 1 UCHAR     a one-character text or a number 0-255: one byte
  2 SHORT, 3 USHORT, 4 LONG, 5 ULONG, 14 LONG64, 15 ULONG64
                      a number: 2, 4 or 8 bytes, signed or not
  6 IEEE_FLOAT, 7 IEEE_DOUBLE
                      a number: 4 or 8 bytes
  8 DATE              "YYYY-MM-DD": year x 10000 + month x 100 + day
  9 TIME              "HH:MM:SS": seconds since midnight
  10 DATETIME         either of the two texts
  8, 9, 10            or a number: the wire value itself (invalid ones too)
  11 STRING           a text (NULs allowed): its UTF-8 bytes and one NUL
  13 BOOLEAN          true or false: one byte
  16 DATETIME_TZ      "YYYY-MM-DDTHH:MM:SS[.mmm]+HH:MM" (an offset is
                      required): seconds since the epoch of the UTC instant,
                      the milliseconds and the offset in minutes; or
                      {"seconds", "milliseconds", "offset"}: those numbers
  18 HP_TIME          "HH:MM:SS[.fraction of up to 12 digits]" or a number
                      of the unit; "unit" "ps" (default): 8 bytes of
                      picoseconds since midnight, "ms": 4 bytes of
                      milliseconds (no finer fraction)
Other type codes take "data" only.

BER: a node {"class": "universal" (default), "context", "application" or
"private", "tag": N} with "children": [NODE, ...] (constructed) or one
content of "int", "text" (UTF-8), "bool", "real" or "hex"; or
{"type": NAME, "value": VALUE}: VALUE written as the schema type NAME of
the document's "definition" (a service-definition file, its path relative
to the document's folder) by psim/elementtree.py.

The document's "messageType" is 1213 (SUBSCRIPTION_DATA, the default) or
1253 (ADMIN_DATA, events of the session's admin stream in the same
layout).

All integers are big-endian. The plain payload is word 0 (zero), the
event count and the events; the compacted payload starts with the same two
words and then holds each event in its compacted form.
"""

import datetime
import json
import math
import os
import re
import struct

from . import ber, elementtree, servicedefs, wire

SUBSCRIPTION_DATA = 1213
ADMIN_DATA = 1253
MESSAGE_TYPES = (SUBSCRIPTION_DATA, ADMIN_DATA)

SELF_DESCRIBING, CLASSIC, CLASSIC_HYBRID, SCHEMA_BASED, RAW, CLASSIC64, CLASSIC64_HYBRID = range(7)
CLASSICS = (CLASSIC, CLASSIC64)
HYBRIDS = (CLASSIC_HYBRID, CLASSIC64_HYBRID)
_OPTIONAL = (("seqno", 0x10), ("publisherId", 0x20), ("dataSourceId", 0x40), ("groupId", 0x80))
ALL_ONES32 = 0xFFFFFFFF


class EventsError(ValueError):
    pass


def varint(value):
    """`value` in 7-bit groups, most significant first; every byte but the
    last with its top bit set."""
    if value < 0:
        raise EventsError("varints are unsigned: %r" % value)
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(value & 0x7F)
        value >>= 7
    groups.reverse()
    return bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


def _pad(data):
    return data + bytes(wire.padding_for(len(data)))


_INTEGERS = {2: ">h", 3: ">H", 4: ">i", 5: ">I", 14: ">q", 15: ">Q"}
_FLOATS = {6: ">f", 7: ">d"}
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_TIME_TEXT = re.compile(r"^([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]{1,12}))?$")
PICOSECONDS_PER_SECOND = 10**12


def _integer(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise EventsError("%s takes an integer: %r" % (what, value))
    return value


def _pack(layout, value, what):
    try:
        return struct.pack(layout, value)
    except (struct.error, OverflowError) as error:
        raise EventsError("%s value %r: %s" % (what, value, error)) from None


def _date_value(text):
    try:
        day = datetime.date.fromisoformat(text)
    except ValueError as error:
        raise EventsError("date %r: %s" % (text, error)) from None
    return day.year * 10000 + day.month * 100 + day.day


def _time_parts(text):
    """Hours, minutes, seconds and the fraction digits of a time text."""
    match = _TIME_TEXT.match(text) if isinstance(text, str) else None
    if match is None:
        raise EventsError("time %r is not HH:MM:SS[.fraction]" % (text,))
    hours, minutes, seconds = (int(match.group(i)) for i in (1, 2, 3))
    if hours > 23 or minutes > 59 or seconds > 59:
        raise EventsError("time %r is out of range" % text)
    return hours, minutes, seconds, match.group(4) or ""


def _time_value(text):
    hours, minutes, seconds, fraction = _time_parts(text)
    if fraction:
        raise EventsError("TIME %r takes whole seconds" % text)
    return hours * 3600 + minutes * 60 + seconds


def _datetime_tz(value):
    if isinstance(value, dict):
        return (_pack(">I", _integer(value.get("seconds", 0), "DATETIME_TZ seconds"), "DATETIME_TZ")
                + _pack(">H", _integer(value.get("milliseconds", 0), "DATETIME_TZ milliseconds"),
                        "DATETIME_TZ")
                + _pack(">h", _integer(value.get("offset", 0), "DATETIME_TZ offset"), "DATETIME_TZ"))
    try:
        moment = datetime.datetime.fromisoformat(value)
    except (TypeError, ValueError) as error:
        raise EventsError("DATETIME_TZ %r: %s" % (value, error)) from None
    if moment.tzinfo is None:
        raise EventsError("DATETIME_TZ %r has no offset" % value)
    if moment.microsecond % 1000:
        raise EventsError("DATETIME_TZ %r is finer than milliseconds" % value)
    offset = moment.utcoffset()
    if offset % datetime.timedelta(minutes=1):
        raise EventsError("DATETIME_TZ %r has an offset of part of a minute" % value)
    seconds = (moment.replace(microsecond=0) - _EPOCH) // datetime.timedelta(seconds=1)
    if not 0 <= seconds < 2**32:
        raise EventsError("DATETIME_TZ %r is outside 1970-01-01 to 2106-02-07T06:28:15Z" % value)
    return struct.pack(">IHh", seconds, moment.microsecond // 1000,
                       offset // datetime.timedelta(minutes=1))


def _hp_time(value, unit):
    if unit not in ("ps", "ms"):
        raise EventsError("HP_TIME unit %r is neither ps nor ms" % (unit,))
    if isinstance(value, str):
        hours, minutes, seconds, fraction = _time_parts(value)
        picoseconds = ((hours * 3600 + minutes * 60 + seconds) * PICOSECONDS_PER_SECOND
                       + int(fraction.ljust(12, "0")))
        if unit == "ms":
            if picoseconds % 10**9:
                raise EventsError("HP_TIME %r is finer than milliseconds" % value)
            return struct.pack(">i", picoseconds // 10**9)
        return struct.pack(">q", picoseconds)
    return _pack(">i" if unit == "ms" else ">q", _integer(value, "HP_TIME"), "HP_TIME")


def value_data(type_code, value, unit=None):
    """The data bytes (unpadded) of `value` written as `type_code`."""
    if type_code in (0, 1):
        if isinstance(value, str):
            if len(value) != 1:
                raise EventsError("a CHAR takes one character: %r" % value)
            value = ord(value)
        return _pack(">B", _integer(value, "CHAR"), "CHAR")
    if type_code in _INTEGERS:
        return _pack(_INTEGERS[type_code], _integer(value, "type %d" % type_code),
                     "type %d" % type_code)
    if type_code in _FLOATS:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise EventsError("type %d takes a number: %r" % (type_code, value))
        return _pack(_FLOATS[type_code], float(value), "type %d" % type_code)
    if type_code in (8, 9, 10):
        if not isinstance(value, str):
            return _pack(">i", _integer(value, "type %d" % type_code), "type %d" % type_code)
        if type_code == 8 or (type_code == 10 and "-" in value):
            return struct.pack(">i", _date_value(value))
        return struct.pack(">i", _time_value(value))
    if type_code == 11:
        if not isinstance(value, str):
            raise EventsError("a STRING takes a text: %r" % (value,))
        return value.encode("utf-8") + b"\0"
    if type_code == 13:
        if not isinstance(value, bool):
            raise EventsError("a BOOLEAN takes true or false: %r" % (value,))
        return b"\x01" if value else b"\x00"
    if type_code == 16:
        return _datetime_tz(value)
    if type_code == 18:
        return _hp_time(value, unit if unit is not None else "ps")
    raise EventsError("type %d takes \"data\", not a value" % type_code)


def field_data(field):
    """The data bytes of a field record (unpadded): its "value" written by
    the type code, else its "data"."""
    if "value" in field:
        if "data" in field:
            raise EventsError("field %r has both \"data\" and \"value\"" % field.get("id"))
        return value_data(field["type"] & 0x1F, field["value"], field.get("unit"))
    return bytes.fromhex(field.get("data", ""))


def field_record(field):
    data = _pad(field_data(field))
    null = bool(field.get("null", False))
    type_code = field["type"] & 0x1F
    if null or field.get("long", False) or len(data) + 4 > 511:
        length = len(data) + 8
        return struct.pack(">HHI", (type_code << 11) | 0x200 | (length & 0x1FF), field["id"] & 0xFFFF,
                           ((length >> 9) & 0x7FFFFF) | (0x800000 if null else 0)) + data
    return struct.pack(">HH", (type_code << 11) | (len(data) + 4), field["id"] & 0xFFFF) + data


def _fields(event):
    return b"".join(field_record(f) for f in event.get("fields", ()))


def _extension(event):
    """The extension words (descriptor first), or b""."""
    ext = event.get("extension")
    if ext is None:
        return b""
    bits = 0
    words = b""
    for name, bit in _OPTIONAL:
        if name in ext:
            bits |= bit
            words += struct.pack(">I", ext[name])
    descriptor = (bits | (1 + len(words) // 4) | (ext.get("eventSubType", 0) & 3) << 8
                  | (ext.get("initpaintType", 0) & 3) << 10)
    return struct.pack(">I", descriptor) + words


def _value_size(event):
    if event["format"] in (CLASSIC, CLASSIC_HYBRID):
        return struct.pack(">fI", event.get("value", 0.0), event.get("size", 0))
    return struct.pack(">dI", event.get("value", 0.0), event.get("size", 0))


def _trailer(event):
    trailer = event.get("trailer")
    if trailer is None:
        return b""
    if "long" not in trailer:
        if event["format"] not in CLASSICS:
            raise EventsError("only CLASSIC and CLASSIC64 events end with the short flags alone")
        return struct.pack(">I", trailer["short"])
    return struct.pack(">II", trailer["short"], trailer["long"])


def _schema_body(event):
    if "ber" in event:
        event = _resolved(event, None)
    prefix = event.get("prefix", 4)
    body = bytes.fromhex(event.get("body", ""))
    code = event.get("encoding", 2) & 0x0F
    padding = (-(prefix + len(body))) % 4
    if prefix == 4:
        # The item length counts the prefix, the body and its padding to a
        # word: the fields that follow start that many bytes after the
        # prefix's first byte.
        head = struct.pack(">I", 0x80000000 | code << 24 | (4 + len(body) + padding))
        return head + body + bytes(padding) + _fields(event)
    if event.get("fields"):
        raise EventsError("a 1-byte body prefix takes no fields")
    return bytes([code]) + body + bytes(padding)


def event_after_header(event):
    """The words after the fixed header: extension, values, records, body,
    trailer."""
    fmt = event["format"]
    if fmt in CLASSICS + HYBRIDS and event.get("extension") is not None:
        raise EventsError("format %d takes no extension" % fmt)
    rest = _extension(event)
    if fmt in CLASSICS:
        rest += _value_size(event)
    elif fmt in HYBRIDS:
        rest += _value_size(event) + _fields(event)
    elif fmt == SELF_DESCRIBING:
        rest += _fields(event)
    elif fmt == SCHEMA_BASED:
        rest += _schema_body(event)
    else:
        rest += _pad(bytes.fromhex(event.get("body", "")))
    return rest + _trailer(event)


def plain_event(event):
    fmt = event["format"]
    event_id = event.get("eventId", 1)
    rest = event_after_header(event)
    words = 4 + len(rest) // 4
    long_form = event.get("longForm", False) or event_id > 0xFFFF or words > 255
    if long_form:
        words += 1
    flags = (fmt << 4 | (1 if long_form else 0) | (2 if "trailer" in event else 0)
             | (4 if event.get("extension") is not None else 0) | (8 if event.get("traceFlag") else 0))
    header = struct.pack(">QIBBH", event.get("streamId", 0), event.get("eventTime", 0), flags,
                         words & 0xFF, event_id & 0xFFFF)
    if long_form:
        header += struct.pack(">HH", words >> 8, event_id >> 16)
    return header + rest


class _Registers:
    def __init__(self):
        self.stream_id = (1 << 64) - 1
        self.double = math.nan
        self.event_time = ALL_ONES32
        self.float = math.nan
        self.size = ALL_ONES32
        self.short_flags = ALL_ONES32
        self.long_flags = ALL_ONES32
        self.ids = {"groupId": ALL_ONES32, "dataSourceId": ALL_ONES32, "publisherId": ALL_ONES32}


def _float_bits(value):
    return struct.unpack(">I", struct.pack(">f", value))[0]


def compacted_event(event, registers):
    """One event in the compacted form; the registers carry the values of
    the previous event of the message."""
    fmt = event["format"]
    ext = event.get("extension")
    has_ticks = "trailer" in event and fmt in CLASSICS + HYBRIDS
    flags = 0
    items = b""
    format_byte = None
    extension_byte = None
    subtype_byte = None
    if has_ticks or fmt != CLASSIC or ext is not None:
        format_byte = fmt << 4
    if ext is not None:
        format_byte |= 0x08
        extension_byte = 0
        if ext.get("eventSubType", 0) or ext.get("initpaintType", 0):
            extension_byte |= 0x80
            subtype_byte = (ext.get("eventSubType", 0) & 3) | (ext.get("initpaintType", 0) & 3) << 2
    event_id = event.get("eventId", 1)
    if event_id in (1, 2, 3):
        flags |= event_id << 5
    else:
        items += varint(event_id)
    stream_id = event.get("streamId", 0)
    if stream_id != registers.stream_id:
        registers.stream_id = stream_id
        items += varint(stream_id)
        flags |= 0x10
    event_time = event.get("eventTime", 0)
    if event_time != registers.event_time:
        registers.event_time = event_time
        items += varint(event_time)
        flags |= 0x08
    size = event.get("size", 0)
    if fmt in (CLASSIC64, CLASSIC64_HYBRID):
        value = float(event.get("value", 0.0))
        if not value == registers.double:
            registers.double = value
            items += struct.pack(">d", value)
            flags |= 0x04
    elif fmt in (CLASSIC, CLASSIC_HYBRID):
        value = float(event.get("value", 0.0))
        bits = _float_bits(value)
        if math.isnan(registers.float) or math.isnan(value) or bits != _float_bits(registers.float):
            registers.float = struct.unpack(">f", struct.pack(">f", value))[0]
            items += struct.pack(">f", value)
            flags |= 0x02
    if fmt in CLASSICS + HYBRIDS and size != registers.size:
        registers.size = size
        items += varint(size)
        flags |= 0x01
    if has_ticks:
        trailer = event["trailer"]
        short = trailer["short"]
        has_long = "long" in trailer
        short_new = short != registers.short_flags
        if short_new:
            registers.short_flags = short
            items += varint(short)
        if not has_long:
            code = 4 if short_new else 2
        else:
            long_new = trailer["long"] != registers.long_flags
            if long_new:
                registers.long_flags = trailer["long"]
                items += varint(trailer["long"])
            code = {(False, False): 1, (False, True): 3, (True, True): 5, (True, False): 6}[(short_new, long_new)]
        format_byte |= code
    if ext is not None:
        for name, shift in (("groupId", 5), ("dataSourceId", 3), ("publisherId", 1)):
            if name in ext:
                if ext[name] == registers.ids[name]:
                    extension_byte |= 1 << shift
                else:
                    registers.ids[name] = ext[name]
                    extension_byte |= 2 << shift
                    items += varint(ext[name])
        if "seqno" in ext:
            extension_byte |= 0x01
            items += varint(ext["seqno"])
    if fmt not in CLASSICS:
        if fmt in (SELF_DESCRIBING,) + HYBRIDS:
            data = _fields(event)
        elif fmt == SCHEMA_BASED:
            data = _schema_body(event)
        else:
            data = _pad(bytes.fromhex(event.get("body", "")))
        items += varint(len(data) // 4) + data
    if format_byte is not None:
        flags |= 0x80
    head = bytes([flags])
    for byte in (format_byte, extension_byte, subtype_byte):
        if byte is not None:
            head += bytes([byte])
    return head + items


_CLASSES = {"universal": ber.UNIVERSAL, "context": ber.CONTEXT, "application": 0x40,
            "private": 0xC0}
_CONTENTS = (("int", lambda v: ber.integer_octets(_integer(v, "BER int"))),
             ("text", lambda v: str(v).encode("utf-8")),
             ("bool", ber.bool_octets),
             ("real", lambda v: ber.real_octets(float(v))),
             ("hex", bytes.fromhex))


def ber_node(spec, schema=None):
    """The psim/ber.py node of a BER body's JSON form."""
    if "type" in spec:
        if schema is None:
            raise EventsError("a BER value of type %r needs the document's \"definition\""
                              % spec["type"])
        if spec["type"] not in schema.types:
            raise EventsError("the definition has no type %r" % spec["type"])
        try:
            return schema.encode(spec.get("value", {}), spec["type"])
        except (elementtree.EncodeError, ber.BerError) as error:
            raise EventsError("BER value of %s: %s" % (spec["type"], error)) from None
    tag_class = _CLASSES.get(spec.get("class", "universal"))
    if tag_class is None:
        raise EventsError("unknown BER class %r" % spec.get("class"))
    tag = _integer(spec.get("tag"), "BER tag")
    if "children" in spec:
        return ber.seq(tag_class, tag, [ber_node(child, schema) for child in spec["children"]])
    contents = [(key, convert) for key, convert in _CONTENTS if key in spec]
    if len(contents) != 1:
        raise EventsError("a BER node takes children or one content: %r" % spec)
    key, convert = contents[0]
    return ber.prim(tag_class, tag, convert(spec[key]))


def _resolved(event, schema):
    """`event` with its "ber" value written into "body"."""
    if "ber" not in event:
        return event
    if event["format"] != SCHEMA_BASED or "body" in event:
        raise EventsError("\"ber\" is the body of a format 3 event without \"body\"")
    style = event.get("berStyle", "indefinite")
    if style not in ber.STYLES:
        raise EventsError("unknown BER style %r" % style)
    resolved = dict(event)
    del resolved["ber"]
    resolved["body"] = ber.encode(ber_node(event["ber"], schema), style).hex()
    return resolved


def payload(events, compacted=False, schema=None):
    events = [_resolved(e, schema) for e in events]
    if compacted:
        registers = _Registers()
        body = b"".join(compacted_event(e, registers) for e in events)
    else:
        body = b"".join(plain_event(e) for e in events)
    return struct.pack(">II", 0, len(events)) + body


def message(events, compacted=False, message_type=SUBSCRIPTION_DATA, schema=None):
    """The framed 1213 (or 1253) message with the payload and its padding;
    `schema` (psim/elementtree.py) writes the BER values given by type."""
    if message_type not in MESSAGE_TYPES:
        raise EventsError("message type %r is neither 1213 nor 1253" % (message_type,))
    data = payload(events, compacted, schema)
    prolog = wire.build_prolog(1, 6, message_type, 0, payload_bytes=len(data))
    return prolog + data + bytes(wire.padding_for(len(data)))


def load(path):
    """The framed message of the JSON document at `path`."""
    try:
        with open(path, "rb") as source:
            document = json.loads(source.read().decode("utf-8"))
        schema = None
        if "definition" in document:
            definition = os.path.join(os.path.dirname(os.path.abspath(path)), document["definition"])
            schema = elementtree.Schema(servicedefs.Definition(definition))
        return message(document["events"], bool(document.get("compacted", False)),
                       document.get("messageType", SUBSCRIPTION_DATA), schema)
    except (OSError, ValueError, KeyError, TypeError, AttributeError, struct.error,
            servicedefs.DefinitionError) as error:
        raise EventsError("events file %s: %s" % (path, error)) from None
