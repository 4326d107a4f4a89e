"""Subscription-data messages (type 1213): events written from a JSON list.

A JSON document:

  {"compacted": false,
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
  fields         formats 0, 2, 6: [{"id", "type", "data": HEX, "null": bool,
                 "long": bool}]; data is padded with zero bytes to whole
                 words, and a null field or one longer than 507 bytes
                 takes the long record form
  encoding, prefix, body
                 format 3: the body's encoding code, the prefix size (1 or
                 4) and the body (HEX); with a 4-byte prefix `fields` may
                 follow the padded body
  body           format 4 (and any other): HEX, padded to whole words

All integers are big-endian. The plain payload is word 0 (zero), the
event count and the events; the compacted payload starts with the same two
words and then holds each event in its compacted form.
"""

import json
import math
import struct

from . import wire

SUBSCRIPTION_DATA = 1213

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


def field_record(field):
    data = _pad(bytes.fromhex(field.get("data", "")))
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
    prefix = event.get("prefix", 4)
    body = bytes.fromhex(event.get("body", ""))
    code = event.get("encoding", 2) & 0x0F
    padding = (-(prefix + len(body))) % 4
    if prefix == 4:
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


def payload(events, compacted=False):
    if compacted:
        registers = _Registers()
        body = b"".join(compacted_event(e, registers) for e in events)
    else:
        body = b"".join(plain_event(e) for e in events)
    return struct.pack(">II", 0, len(events)) + body


def message(events, compacted=False):
    """The framed 1213 message with the payload and its padding."""
    data = payload(events, compacted)
    prolog = wire.build_prolog(1, 6, SUBSCRIPTION_DATA, 0, payload_bytes=len(data))
    return prolog + data + bytes(wire.padding_for(len(data)))


def load(path):
    """The framed message of the JSON document at `path`."""
    try:
        with open(path, "rb") as source:
            document = json.loads(source.read().decode("utf-8"))
        return message(document["events"], bool(document.get("compacted", False)))
    except (OSError, ValueError, KeyError, TypeError, struct.error) as error:
        raise EventsError("events file %s: %s" % (path, error)) from None
