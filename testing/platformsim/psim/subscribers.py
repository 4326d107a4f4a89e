"""The subscribers' side towards a publisher: the platform asks a provider
session for topics and records what the publisher answers and publishes.

Active once a plan or a record is given (`--subscribers FILE`,
`--subscriber-record FILE`).  The plan is a JSON document:

  {"steps": [STEP, ...]}

and each STEP one request that the simulator sends to the client, once,
when its trigger is met:

  "after":   {"sent": TYPE}       right after the simulator sent a packet of
                                  TYPE (its registration answers 1275, 1277,
                                  1279: psim/registration.py), or
             {"received": TYPE}   right after the client's packet of TYPE
                                  was read and recorded;
             with "count": N (default 1) at the N-th such packet of the
             conversation.  Steps with the same trigger go out in plan
             order.
  "type":    1208 (SubscriptionRequest), 1216 (ResubscriptionRequest) or
             1210 (DesubscriptionRequest)
  "value":   the request as a dict by element name (psim/routable.py's
             tables, `write_payload`); a text "$handle:N" in place of an
             integer is the `subscriptionHandle` of the N-th (from 0)
             `SubscriptionResult` the client answered so far
  "context": the context-id words, numbers (default [0])
  "serviceCode": the prolog's service code (default 0)

The request's payload is BER (prolog byte 16 = 2), its prolog long, with
no options.

The record (`--subscriber-record FILE`, a JSON document rewritten whole, by
rename, after every change) holds `messages`, in order of sending or
arrival:

  sent:     {"direction": "sent", "type", "context", "value"} for a step;
            {"direction": "sent", "type"} for a registration answer
  received: {"direction": "received", "type", "context" (the words),
             "partial" (prolog flags bit 0), "encoding" (low nibble of
             byte 16), "serviceCode", "payload" (hex, for other readers)}
            and
            for 1209, 1211, 1217, 1212: "value", the payload read with
               `read_payload` (null and "error" when it does not read);
            for 1213: "events", one per event of the payload (MB2's
               testing/eventpayload.py reads them): "idHigh", "idLow"
               (the halves of the event's 64-bit stream id), "eventId",
               "number" (the extension's sequence number, null without
               one), "extension" (the extension's first word, null without
               one), "format" (the event format), "body" (hex: for a
               schema-based event (format 3) its encoded value without the
               prefix and padding, with "bodyEncoding" the prefix's
               encoding; else the bytes after the header, "bodyEncoding"
               null), "topics" (the `Topic` texts of a BER topic-list
               body, null when the body does not read as one), "ticks" (the
               tick fields of a format 0, 2 or 6 event: [type code, field
               id, null flag, data hex] each, null for other formats) and
               "fields" (the event's values by element name, read as the
               event type that the service of the event's topic gives its
               event id: a schema-based BER body with floats as numbers, or
               the tick fields by `tick_value`, each named by the element
               whose id it carries, a String enumeration's position as its
               enumerator's name; the topic is the `uts` that a
               SubscriptionResult or ResubscriptionResult answered for the
               event's stream id, the service the served definition of its
               service part; null when any of these is missing or the body
               does not read); "error" when the payload does not read.
"""

import json
import os
import struct
import sys

from . import ber, elementtree, requests, routable

SUBSCRIPTION_REQUEST = 1208
SUBSCRIPTION_RESPONSE = 1209
UNSUBSCRIPTION_REQUEST = 1210
UNSUBSCRIPTION_RESPONSE = 1211
SUBSCRIPTION_LOST = 1212
SUBSCRIPTION_DATA = 1213
RESUBSCRIPTION_REQUEST = 1216
RESUBSCRIPTION_RESPONSE = 1217

REQUEST_TYPES = {SUBSCRIPTION_REQUEST: "SubscriptionRequest",
                 RESUBSCRIPTION_REQUEST: "ResubscriptionRequest",
                 UNSUBSCRIPTION_REQUEST: "DesubscriptionRequest"}
ANSWER_TYPES = {SUBSCRIPTION_RESPONSE: "SubscriptionResponse",
                RESUBSCRIPTION_RESPONSE: "ResubscriptionResponse",
                UNSUBSCRIPTION_RESPONSE: "DesubscriptionResponse",
                SUBSCRIPTION_LOST: "SubscriptionLost"}
BER_ENCODING = 2
SCHEMA_BASED = 3  # the event format of a body encoded by a schema
HANDLE_PREFIX = "$handle:"


class PlanError(ValueError):
    pass


def _eventpayload():
    """testing/eventpayload.py, the independent reader of event payloads."""
    testing = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if testing not in sys.path:
        sys.path.insert(0, testing)
    import eventpayload  # noqa: E402
    return eventpayload


def _word(value, what):
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << 32:
        raise PlanError("%s must be a 32-bit unsigned number, got %r" % (what, value))
    return value


class Step:
    def __init__(self, entry, index):
        if not isinstance(entry, dict):
            raise PlanError("step %d is not an object" % index)
        after = entry.get("after")
        if not isinstance(after, dict) or len(set(after) & {"sent", "received"}) != 1:
            raise PlanError("step %d needs \"after\" with one of \"sent\" or \"received\"" % index)
        self.direction = "sent" if "sent" in after else "received"
        self.trigger = _word(after[self.direction], "step %d's trigger type" % index)
        self.count = after.get("count", 1)
        if not isinstance(self.count, int) or self.count < 1:
            raise PlanError("step %d's count counts from 1" % index)
        self.message_type = entry.get("type")
        if self.message_type not in REQUEST_TYPES:
            raise PlanError("step %d's type must be one of %s" % (index, sorted(REQUEST_TYPES)))
        self.value = entry.get("value", {})
        if not isinstance(self.value, dict):
            raise PlanError("step %d's value is not an object" % index)
        self.context = [_word(word, "a context word") for word in entry.get("context", [0])]
        self.service_code = _word(entry.get("serviceCode", 0), "step %d's service code" % index)


class Settings:
    def __init__(self):
        self.steps = []
        self.record_path = None

    @property
    def active(self):
        return bool(self.steps) or self.record_path is not None

    def load(self, path):
        try:
            with open(path) as source:
                document = json.load(source)
        except (OSError, ValueError) as error:
            raise PlanError("cannot read the subscriber plan %s: %s" % (path, error)) from None
        entries = document.get("steps") if isinstance(document, dict) else None
        if not isinstance(entries, list):
            raise PlanError("the subscriber plan needs a \"steps\" list")
        self.steps = [Step(entry, index) for index, entry in enumerate(entries)]


def handles(prolog):
    """True for what the client sends as a publisher towards subscribers."""
    return not prolog.short_form and (prolog.message_type in ANSWER_TYPES
                                      or prolog.message_type == SUBSCRIPTION_DATA)


def _context_words(prolog):
    start = prolog.header_words * 4
    data = prolog.image[start:start + prolog.context_words * 4]
    return list(struct.unpack(">%dI" % prolog.context_words, data))


def read_events(payload):
    """The events of a subscription-data payload as the record holds them;
    raises eventpayload.PayloadError."""
    reader = _eventpayload()
    events = []
    position = 8
    for event in reader.read_plain(payload):
        extension_word, position = _extension_word(payload, position)
        extension = event["ext"]
        body = event["body"]
        raw = bytes.fromhex(body[1]) if body is not None and body[0] == "raw" else None
        encoding, value = (None, raw)
        if raw is not None and event["format"] == SCHEMA_BASED:
            encoding, value = schema_body(raw)
        topics = None
        if value is not None and encoding == BER_ENCODING:
            try:
                entries = routable.read_payload("AvailableTopicListEvent", value)["List"]
                topics = [entry["Topic"] for entry in entries]
            except (ber.BerError, UnicodeDecodeError, KeyError, TypeError):
                topics = None
        events.append({"idHigh": event["streamId"] >> 32,
                       "idLow": event["streamId"] & 0xFFFFFFFF,
                       "eventId": event["eventId"],
                       "number": extension.get("seqno") if extension else None,
                       "extension": extension_word,
                       "format": event["format"],
                       "bodyEncoding": encoding,
                       "body": value.hex() if value is not None else None,
                       "topics": topics,
                       "ticks": ([list(field) for field in body[1]]
                                 if body is not None and body[0] == "fields" else None)})
    return events


# Tick field type codes whose data has a fixed layout: struct format.
_TICK_LAYOUTS = {4: ">i", 5: ">I", 6: ">f", 7: ">d", 8: ">I", 9: ">I", 14: ">q", 15: ">Q"}
TICK_CHAR, TICK_LONG, TICK_STRING, TICK_BOOLEAN, TICK_DATETIME_TZ = 0, 4, 11, 13, 16


def tick_value(code, null, data):
    """The value of one tick field's data by its type code: numbers for the
    integer and IEEE codes (DATE and TIME as their wire numbers), a text for
    CHAR and STRING (up to its zero byte), a boolean, {"seconds",
    "milliseconds", "offset"} for DATETIME_TZ, None for a null field and
    the hexadecimal data for any other code; raises ValueError when the
    data is too short for its code."""
    if null:
        return None
    if code in _TICK_LAYOUTS:
        layout = _TICK_LAYOUTS[code]
        if len(data) < struct.calcsize(layout):
            raise ValueError("tick field of code %d with %d bytes" % (code, len(data)))
        return struct.unpack(layout, data[:struct.calcsize(layout)])[0]
    if code in (TICK_CHAR, TICK_BOOLEAN):
        if not data:
            raise ValueError("tick field of code %d without data" % code)
        return chr(data[0]) if code == TICK_CHAR else data[0] != 0
    if code == TICK_STRING:
        end = data.find(b"\0")
        if end < 0:
            raise ValueError("text without its zero byte")
        return data[:end].decode("utf-8")
    if code == TICK_DATETIME_TZ:
        if len(data) < 8:
            raise ValueError("DATETIME_TZ with %d bytes" % len(data))
        seconds, milliseconds, offset = struct.unpack(">iHh", data[:8])
        return {"seconds": seconds, "milliseconds": milliseconds, "offset": offset}
    return data.hex()


def service_of(topic):
    """The service part of a topic string ("//ns/svc" of "//ns/svc/T"), or
    None for a text without one."""
    if not isinstance(topic, str) or not topic.startswith("//"):
        return None
    end = topic.find("/", topic.find("/", 2) + 1)
    return topic[:end] if end > 0 else None


def _signed64(value):
    return value - (1 << 64) if value >= 1 << 63 else value


class EventTypes:
    """The event types of the served definitions, by service and event id,
    each with a schema that reads floats as numbers."""

    def __init__(self, definitions):
        self._definitions = {name.lower(): definition
                             for name, definition in (definitions or {}).items()}
        self._schemas = {}

    def _event_type(self, service, event_id):
        """(schema, type name) of the service's event of `event_id`, or
        (None, None)."""
        definition = self._definitions.get((service or "").lower())
        if definition is None:
            return None, None
        type_name = None
        for element in elementtree.children(definition.root, "service"):
            if element.attrib.get("name", "").lower() != service.lower():
                continue
            for event in elementtree.children(element, "event"):
                if (elementtree.value(event, "eventId") or "").strip() == str(event_id):
                    type_name = elementtree.value(event, "eventType")
        if not type_name:
            return None, None
        schema = self._schemas.get(definition.path)
        if schema is None:
            schema = self._schemas[definition.path] = elementtree.Schema(definition, reals=True)
        if schema.types.get(type_name, ("",))[0] != "sequenceType":
            return None, None
        return schema, type_name

    def read(self, service, event_id, body):
        """The fields of a BER `body` as the service's event type of
        `event_id`, or None."""
        schema, type_name = self._event_type(service, event_id)
        if schema is None:
            return None
        try:
            return schema.decode_payload(body, type_name)
        except (elementtree.DecodeError, ber.BerError, UnicodeDecodeError, ValueError):
            return None

    def read_ticks(self, service, event_id, ticks):
        """The fields of an event's tick fields ([code, id, null, data hex])
        by the service's event type of `event_id`: each by the name of the
        element whose id's low 16 bits are the field id ("[id]" for none),
        in the event's order, a LONG field of a String enumeration as the
        name of the enumerator at the position it holds (counted from 0 in
        the definition's order); None when the type is unknown or a field
        does not read (a position with no enumerator included)."""
        schema, type_name = self._event_type(service, event_id)
        if schema is None:
            return None
        members = {member_id & 0xFFFF: (name, member_type)
                   for member_id, name, member_type, _ in schema.members(type_name)}
        fields = {}
        try:
            for code, field_id, null, data in ticks:
                name, member_type = members.get(field_id, ("[%d]" % field_id, None))
                value = tick_value(code, null, bytes.fromhex(data))
                enumerators = _string_enumerators(schema, member_type)
                if enumerators is not None and code == TICK_LONG and value is not None:
                    # A String enumeration travels as its enumerator's position.
                    if not 0 <= value < len(enumerators):
                        raise ValueError("no enumerator at position %d" % value)
                    value = enumerators[value]
                fields[name] = value
        except (ValueError, UnicodeDecodeError):
            return None
        return fields


def _string_enumerators(schema, type_name):
    """The enumerator names, in definition order, of `type_name` when it is
    an enumeration of String constants; else None."""
    kind, element = schema.types.get(type_name, (None, None))
    if kind != "enumerationType" or (elementtree.value(element, "type") or "") != "String":
        return None
    return [enumerator.attrib.get("name", "")
            for enumerator in elementtree.children(element, "enumerator")]


def schema_body(data):
    """(encoding, the encoded value) of a schema-based event's body: a
    one-byte prefix holding the encoding, or a four-byte one (top bit set)
    holding the encoding in bits 24-27 and the length in bytes of prefix,
    value and padding, then the value and zero padding to a word.  A BER
    value ends where its own length says, and only padding may follow it;
    (encoding, None) or (None, None) when the body does not hold
    together."""
    if not data:
        return None, None
    if data[0] & 0x80:
        if len(data) < 4:
            return None, None
        (word,) = struct.unpack(">I", data[:4])
        length = word & 0xFFFFFF
        if length < 4 or length > len(data):
            return None, None
        encoding, rest = (word >> 24) & 0x0F, data[4:length]
    else:
        encoding, rest = data[0] & 0x0F, data[1:]
    if encoding != BER_ENCODING:
        return encoding, rest
    try:
        _, end = ber.read_prefix(rest)
    except ber.BerError:
        return encoding, None
    if len(rest) - end > 3 or any(rest[end:]):
        return encoding, None
    return encoding, rest[:end]


def _extension_word(payload, position):
    """(the extension word of the event at `position` or None, the position
    of the next event); the reader checked the lengths already."""
    flags, low = payload[position + 12], payload[position + 13]
    words, head = low, 16
    if flags & 1:
        (high,) = struct.unpack(">H", payload[position + 16:position + 18])
        words |= high << 8
        head = 20
    word = None
    if flags & 4:
        (word,) = struct.unpack(">I", payload[position + head:position + head + 4])
    return word, position + words * 4


class Subscribers:
    """The subscribers' side of one conversation."""

    def __init__(self, settings, log, definitions=None):
        self._settings = settings
        self._log = log
        self._event_types = EventTypes(definitions)
        self._streams = {}   # subscriptionStreamId -> the uts answered for it
        self._sent_steps = set()  # indexes of the plan's steps sent in this conversation
        self._counts = {}    # (direction, type) -> packets so far
        self._handles = []   # subscriptionHandle of each SubscriptionResult received
        self._messages = []
        self._write_record()

    def sender(self, send):
        """`send`, followed by the steps that the sent packet triggers."""
        def send_and_follow(packet):
            send(packet)
            if len(packet) >= 4:
                (message_type,) = struct.unpack(">H", packet[2:4])
                self._messages.append({"direction": "sent", "type": message_type})
                self._write_record()
                self._happened("sent", message_type, send)
        return send_and_follow

    def on_packet(self, prolog, payload, send):
        """Records one of the client's answers or data messages, then sends
        the steps it triggers."""
        entry = {"direction": "received", "type": prolog.message_type,
                 "context": _context_words(prolog),
                 "partial": bool(struct.unpack(">H", prolog.image[18:20])[0] & 1),
                 "encoding": prolog.image[16] & 0x0F, "serviceCode": prolog.service_code,
                 "payload": bytes(payload).hex()}
        if prolog.message_type == SUBSCRIPTION_DATA:
            try:
                entry["events"] = read_events(payload)
            except (_eventpayload().PayloadError, struct.error, IndexError) as error:
                entry["events"] = []
                entry["error"] = str(error)
            for event in entry["events"]:
                event["fields"] = self._fields(event)
        else:
            try:
                entry["value"] = routable.read_payload(ANSWER_TYPES[prolog.message_type], payload)
            except (ber.BerError, UnicodeDecodeError) as error:
                entry["value"] = None
                entry["error"] = str(error)
            if prolog.message_type == SUBSCRIPTION_RESPONSE and entry["value"] is not None:
                for result in entry["value"]["subscriptionResult"]:
                    self._handles.append(result["subscriptionHandle"])
            self._note_streams(entry["value"])
        self._messages.append(entry)
        self._write_record()
        self._log("recorded the publisher's %d" % prolog.message_type)
        self._happened("received", prolog.message_type, send)

    def _note_streams(self, value):
        """Keeps the topic of every stream that a successful subscription or
        resubscription result names."""
        if not isinstance(value, dict):
            return
        for result in value.get("subscriptionResult", []) + value.get("resubscriptionResult", []):
            code = result.get("resultCode") or {}
            if code.get("result") == 0 and result.get("uts") is not None:
                self._streams[result["subscriptionStreamId"]] = result["uts"]

    def _fields(self, event):
        service = service_of(self._streams.get(_signed64((event["idHigh"] << 32)
                                                         | event["idLow"])))
        if event["ticks"] is not None:
            return self._event_types.read_ticks(service, event["eventId"], event["ticks"])
        if event["format"] != SCHEMA_BASED or event["bodyEncoding"] != BER_ENCODING \
                or event["body"] is None:
            return None
        return self._event_types.read(service, event["eventId"], bytes.fromhex(event["body"]))

    def _happened(self, direction, message_type, send):
        key = (direction, message_type)
        self._counts[key] = self._counts.get(key, 0) + 1
        for index, step in enumerate(self._settings.steps):
            if (index not in self._sent_steps and step.direction == direction
                    and step.trigger == message_type and step.count == self._counts[key]):
                self._sent_steps.add(index)
                self._send_step(step, send)

    def _resolve(self, value):
        if isinstance(value, dict):
            return {name: self._resolve(member) for name, member in value.items()}
        if isinstance(value, list):
            return [self._resolve(member) for member in value]
        if isinstance(value, str) and value.startswith(HANDLE_PREFIX):
            index = int(value[len(HANDLE_PREFIX):])
            if not 0 <= index < len(self._handles):
                raise PlanError("%s: only %d handles answered so far" % (value, len(self._handles)))
            return self._handles[index]
        return value

    def _send_step(self, step, send):
        try:
            value = self._resolve(step.value)
            payload = routable.write_payload(REQUEST_TYPES[step.message_type], value)
        except (PlanError, ValueError, KeyError, TypeError, AttributeError) as error:
            self._log("subscriber step %d not sent: %s" % (step.message_type, error))
            return
        context = b"".join(struct.pack(">I", word) for word in step.context)
        send(requests.build_packet(step.message_type, step.service_code, context,
                                   payload=payload, encoding=BER_ENCODING))
        self._messages.append({"direction": "sent", "type": step.message_type,
                               "context": list(step.context), "value": value})
        self._write_record()
        self._log("sent the subscribers' %d" % step.message_type)

    def _write_record(self):
        path = self._settings.record_path
        if not path:
            return
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            json.dump({"messages": self._messages}, out)
        os.replace(temporary, path)
