"""Routable requests and their answers, as a platform server handles them.

Active once a rule or a record is given (`--routable KIND=MODE`,
`--routable-record FILE`).  The six kinds, each read from its BER payload
(psim/ber.py) and answered with the response type that follows it:

  subscription      SUBSCRIPTION_REQUEST 1208, answered by 1209: one
                    SubscriptionResult per topic (`uts` the topic, result 0,
                    stream id and handle from the server's counters)
  resubscription    RESUBSCRIPTION_REQUEST 1216, answered by 1217: one
                    ResubscriptionResult per record (`uts` the topic, its
                    handle, result 0, a stream id from the counter)
  desubscription    UNSUBSCRIPTION_REQUEST 1210, answered by 1211: one
                    DesubscriptionResult per handle, result 0
  resolveandroute   RESOLVEANDROUTE_REQUEST 1288, answered by 1289: one
                    result per id, its `topicRouting` holding one routed
                    stream whose data set's uts is the topic and whose
                    `routeResult` names the server's point of presence
  route             ROUTE_REQUEST 1286, answered by 1287: one `routeResult`
                    naming every route id of the request and the server's
                    point of presence
  open              OPEN_REQUEST 1290, answered by 1291: one result per open
                    id, `opened` with a stream id and handle from the counters

The server's point of presence is the value of its "CLUSTER_INSTANCE_ID"
feature line (`--features`, or `--point-of-presence`): a successful resolve-and-route or route names
it as the `routerId` of the route, so that the client opens the data set on
this very connection.  Without that feature line the routes are empty (a
`RouteSuccess` without `route`, and no `routeResult` in a routed stream).

Every answer carries the request's context-id words as they came and, when
the request had one, its GUID option (26).  The mode of a kind (`--routable
KIND=MODE`, else `--routable *=MODE`, else `ok`) says how it is answered:

  ok           one FINAL answer with a success for every entry
  split        a PARTIAL answer (flags bit 1) with the first half of the
               entries (at least one), then a FINAL answer with the rest
  leave-last   a FINAL answer without the last entry
  unknown      a FINAL answer with every entry and one more with a key the
               request did not hold (topic "unknown", handle or id 99999)
  repeat       a FINAL answer with every entry, the first one twice
  error        a FINAL answer whose entries fail: an `error` (code 7,
               message "refused") where the result has a choice, result 2
               where it has a result code
  undecodable  a FINAL answer whose payload is not BER
  xml          a FINAL answer with every entry, its prolog naming payload
               encoding 1
  silence      no answer
  close        the connection is closed instead of answering

`--routable-record FILE` keeps a JSON record, rewritten whole (by rename)
after every request: `requests`, a list with one object per request in
order of arrival: `type` (the message type), `entries` (the topics, handles
or (id, topic) pairs as the kind names them), `routers` (resolve-and-route
and route), `resolve_required` (subscription and resubscription),
`disable` (open: the ids whose stream carries no subscription data),
`feature_usage` (the text of option 1047 up to its first NUL, or null),
`mode` and `payload` (the request's payload bytes in hexadecimal, for a
test to hand to another reader).

The same requests and answers seen from a publisher (the platform's side is
then the one that asks) go through one record table per message type
(`RECORDS`, `CHOICES`: the member tables of the types, ids being context
tags): `write_payload(TYPE, VALUE)` writes the BER of the four requests,
`ResolveRequest`, `ResolveResponse` and `ObjectIdResolveResponse`, and
`read_payload(TYPE, PAYLOAD)` reads the publisher's answers, its losses,
the topic availability events and its resolutions.  A value is a dict by
element name: texts, integers, booleans, lists, nested dicts, None for an
absent optional; a choice is a dict of its one selection ({} without one).
Reading skips unknown members and fills absent ones with their defaults
(text "", 0, False, [], None for optionals).
"""

import json
import os

from . import ber, record, requests

KINDS = {
    1208: "subscription",
    1216: "resubscription",
    1210: "desubscription",
    1288: "resolveandroute",
    1286: "route",
    1290: "open",
}
MODES = ("ok", "split", "leave-last", "unknown", "repeat", "error", "undecodable", "xml",
         "silence", "close")
OPTION_FEATURE_USAGE = 1047
BER_ENCODING = 2
XML_ENCODING = 1
UNKNOWN_TOPIC = "unknown"
UNKNOWN_NUMBER = 99999


class RuleError(ValueError):
    pass


class Settings:
    def __init__(self):
        self.modes = {}          # kind (or "*") -> mode
        self.record_path = None

    @property
    def active(self):
        return bool(self.modes) or self.record_path is not None

    def add_rule(self, text):
        kind, separator, mode = text.partition("=")
        if not separator or (kind != "*" and kind not in KINDS.values()):
            raise RuleError("expected KIND=MODE with KIND one of %s or *, got %r"
                            % (", ".join(sorted(KINDS.values())), text))
        if mode not in MODES:
            raise RuleError("unknown mode %r (%s)" % (mode, ", ".join(MODES)))
        if kind in self.modes:
            raise RuleError("%s has two rules" % kind)
        self.modes[kind] = mode

    def mode_of(self, kind):
        return self.modes.get(kind, self.modes.get("*", "ok"))


def handles(prolog):
    return not prolog.short_form and prolog.message_type in KINDS


class Close(Exception):
    """The rule asks for the connection to be closed."""


# ---- BER helpers ------------------------------------------------------------

def _int(tag, value):
    return ber.prim(ber.CONTEXT, tag, ber.integer_octets(value))


def _text(tag, value):
    return ber.prim(ber.CONTEXT, tag, value.encode("utf-8"))


def _record(tag, children):
    return ber.seq(ber.CONTEXT, tag, children)


def _element(children):
    return ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, children)


def _list(tag, elements):
    return ber.seq(ber.CONTEXT, tag, elements)


def _members(node, tag):
    """The elements of list member `tag`, or []."""
    member = node.child(tag)
    return list(member.children) if member is not None and member.constructed else []


def _int_of(node):
    if node is None or node.constructed:
        raise ber.BerError("integer member missing or constructed")
    return ber.integer_value(node.content)


def _universal_int(node):
    if node.constructed:
        raise ber.BerError("list integer is constructed")
    return ber.integer_value(node.content)


def _universal_text(node):
    if node.constructed:
        raise ber.BerError("list text is constructed")
    return node.content.decode("utf-8")


def _result_code(tag, result):
    return _record(tag, [_int(0, result)])


def _error(tag):
    return _record(tag, [_int(0, 7), _text(1, "refused")])


# ---- reading the requests ---------------------------------------------------

def read_request(kind, payload):
    """(entries, details) of a request; raises ber.BerError."""
    root = ber.decode(payload)
    if root.tag_class != ber.UNIVERSAL or root.tag_number != ber.TAG_SEQUENCE:
        raise ber.BerError("the request is not a SEQUENCE")
    details = {}
    if kind == "subscription":
        details["resolve_required"] = _bool(root.child(2))
        return [_universal_text(node) for node in _members(root, 3)], details
    if kind == "resubscription":
        details["resolve_required"] = _bool(root.child(0))
        return [[ber.text_of(node.child(0)), _int_of(node.child(1))]
                for node in _members(root, 1)], details
    if kind == "desubscription":
        return [_universal_int(node) for node in _members(root, 0)], details
    if kind in ("resolveandroute", "route"):
        entries = [[_int_of(node.child(0)), ber.text_of(node.child(1))]
                   for node in _members(root, 0)]
        routers = []
        connectivity = root.child(1)
        if connectivity is not None:
            for reachable in _members(connectivity, 0):
                choice = reachable.child(0)
                selected = choice.children[0] if choice is not None and choice.children else None
                if selected is not None and selected.tag_number == 1:
                    routers.append(ber.text_of(selected))
        details["routers"] = routers
        return entries, details
    # open
    entries = []
    disabled = []
    for node in _members(root, 0):
        open_id = _int_of(node.child(0))
        entries.append([open_id, ber.text_of(node.child(1))])
        if node.child(3) is not None:
            disabled.append(open_id)
    details["disable"] = disabled
    return entries, details


def _bool(node):
    return node is not None and not node.constructed and node.content not in (b"", b"\x00")


# ---- writing the answers ----------------------------------------------------

class Counters:
    def __init__(self):
        self.stream_id = 1000
        self.handle = 5000
        # uts -> (stream id, handle) of the streams answered so far, for the
        # stream-control messages that name them (psim/streamcontrol.py).
        self.streams = {}

    def next_stream(self):
        self.stream_id += 1
        return self.stream_id

    def next_handle(self):
        self.handle += 1
        return self.handle


def point_of_presence(features):
    """The value of the "CLUSTER_INSTANCE_ID" line of a feature text (bytes),
    or None without one."""
    for name, value in record.feature_lines(features):
        if name == "CLUSTER_INSTANCE_ID":
            return value.decode("utf-8", "replace")
    return None


def _route_success(tag, router):
    """A `RouteSuccess` under `tag`: its optional `route` ([0]) holds the
    `routerId` ([0]) when a router is given."""
    return _record(tag, [_record(0, [_text(0, router)])] if router is not None else [])


def _results(kind, entries, counters, failing, router=None):
    """The result elements (universal SEQUENCEs) answering `entries`; a
    successful route names `router` when it is given."""
    results = []
    if kind == "subscription":
        for topic in entries:
            stream, handle = counters.next_stream(), counters.next_handle()
            if not failing:
                counters.streams[topic] = (stream, handle)
            results.append(_element([_text(0, topic), _result_code(1, 2 if failing else 0),
                                     _int(2, stream), _int(3, handle)]))
    elif kind == "resubscription":
        for topic, handle in entries:
            results.append(_element([_text(0, topic), _result_code(1, 2 if failing else 0),
                                     _int(2, counters.next_stream()), _int(3, handle)]))
    elif kind == "desubscription":
        for handle in entries:
            results.append(_element([_result_code(0, 2 if failing else 0), _int(1, handle)]))
    elif kind == "resolveandroute":
        for route_id, topic in entries:
            if failing:
                choice = _record(1, [_error(1)])
            else:
                stream = [_record(0, [_text(0, topic)])]
                if router is not None:
                    stream.append(_route_success(1, router))
                routing = _record(0, [_list(0, [_element(stream)])])
                choice = _record(1, [routing])
            results.append(_element([_int(0, route_id), choice]))
    elif kind == "route":
        if entries:
            ids = _list(0, [ber.prim(ber.UNIVERSAL, ber.TAG_INTEGER, ber.integer_octets(route_id))
                            for route_id, _ in entries])
            choice = _record(1, [_error(1)] if failing else [_route_success(0, router)])
            results.append(_element([ids, choice]))
    else:  # open
        for open_id, uts in entries:
            if failing:
                choice = _record(1, [_error(1)])
            else:
                stream, handle = counters.next_stream(), counters.next_handle()
                counters.streams[uts] = (stream, handle)
                choice = _record(1, [_record(0, [_int(0, stream), _int(1, handle)])])
            results.append(_element([_int(0, open_id), choice]))
    return results


def response_payload(kind, entries, counters, failing=False, router=None):
    """The BER payload of the response to `entries`."""
    return ber.encode(_element([_list(0, _results(kind, entries, counters, failing, router))]))


def _unknown_entry(kind):
    if kind == "subscription":
        return UNKNOWN_TOPIC
    if kind == "resubscription":
        return [UNKNOWN_TOPIC, UNKNOWN_NUMBER]
    if kind == "desubscription":
        return UNKNOWN_NUMBER
    return [UNKNOWN_NUMBER, UNKNOWN_TOPIC]


def feature_usage(prolog):
    value = prolog.option(OPTION_FEATURE_USAGE)
    if value is None:
        return None
    return value.split(b"\0", 1)[0].decode("utf-8", "replace")


class Handler:
    """The routable requests of one conversation."""

    def __init__(self, settings, log, counters=None, router=None):
        self._settings = settings
        self._log = log
        self._router = router  # the point of presence routes name, or None
        self._counters = counters or Counters()
        self._record = []
        self._write_record()

    @property
    def streams(self):
        """uts -> (stream id, handle) of the streams answered so far."""
        return self._counters.streams

    def on_packet(self, prolog, payload, send):
        """Answers one routable request (read whole); raises Close when the
        rule says so."""
        kind = KINDS[prolog.message_type]
        mode = self._settings.mode_of(kind)
        context = bytes(prolog.image[prolog.header_words * 4:
                                     (prolog.header_words + prolog.context_words) * 4])
        guid = prolog.option(requests.OPTION_GUID)
        options = [(requests.OPTION_GUID, guid)] if guid is not None else []
        try:
            entries, details = read_request(kind, payload)
        except (ber.BerError, UnicodeDecodeError) as error:
            self._log("unreadable %s request: %s" % (kind, error))
            entries, details = [], {"error": str(error)}
        entry = {"type": prolog.message_type, "entries": entries,
                 "feature_usage": feature_usage(prolog), "mode": mode, "payload": payload.hex()}
        entry.update(details)
        self._record.append(entry)
        self._write_record()
        self._log("%s request with %d entries: %s" % (kind, len(entries), mode))

        answer_type = prolog.message_type + 1

        def packet(body, flags=0, encoding=BER_ENCODING):
            return requests.build_packet(answer_type, prolog.service_code, context, options,
                                         flags=flags, payload=body, encoding=encoding)

        if mode == "silence":
            return
        if mode == "close":
            raise Close()
        if mode == "undecodable":
            send(packet(b"\x30\x80\xA0\x80\x02\x09"))
            return
        if mode == "split" and len(entries) > 1:
            half = len(entries) // 2
            send(packet(response_payload(kind, entries[:half], self._counters,
                                         router=self._router),
                        flags=requests.PARTIAL_FLAG))
            send(packet(response_payload(kind, entries[half:], self._counters,
                                         router=self._router)))
            return
        answered = list(entries)
        if mode == "leave-last":
            answered = answered[:-1]
        elif mode == "unknown":
            answered.append(_unknown_entry(kind))
        elif mode == "repeat" and answered:
            answered.insert(1, answered[0])
        body = response_payload(kind, answered, self._counters, failing=mode == "error",
                                router=self._router)
        send(packet(body, encoding=XML_ENCODING if mode == "xml" else BER_ENCODING))

    def _write_record(self):
        path = self._settings.record_path
        if not path:
            return
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            json.dump({"requests": self._record}, out)
        os.replace(temporary, path)



# ---- record tables of the publisher's payloads ----------------------------

# Member kinds: "text", "int", "bool", a record or choice type name, and
# ("list", KIND) or ("optional", KIND).
def _lst(kind):
    return ("list", kind)


def _opt(kind):
    return ("optional", kind)


_RESULT_MEMBERS = [
    (0, "uts", "text"), (1, "resultCode", "ResultCode"), (2, "subscriptionStreamId", "int"),
    (3, "subscriptionHandle", "int"), (4, "alternateSubscriptionStreamIds", _lst("int")),
    (5, "multicastEndpoint", _opt("MulticastEndpoint")), (6, "eventFilter", _opt("EventFilter")),
    (7, "contentFilter", _opt("ContentFilter"))]
_TOPIC_EVENT_MEMBERS = [(0, "List", _lst("TopicEventEntry"))]

RECORDS = {
    # The platform's requests to a publisher.
    "SubscriptionRequest": [
        (0, "availableDataDictionaryList", _lst("text")), (1, "downloadDataDictionary", "bool"),
        (2, "resolveRequired", "bool"), (3, "topicStringList", _lst("text")),
        (4, "contextList", _lst("SourceIdAndSequenceNumber")),
        (5, "multicastEndpointRanges", _lst("MulticastEndpointRange"))],
    "ResubscriptionRequest": [
        (0, "resolveRequired", "bool"), (1, "resubscriptionList", _lst("Resubscription")),
        (2, "multicastEndpointRanges", _lst("MulticastEndpointRange"))],
    "DesubscriptionRequest": [(0, "subscriptionHandle", _lst("int"))],
    "ResolveRequest": [
        (0, "topicStringList", _lst("text")), (1, "originalUniqueTopicStringList", _lst("text")),
        (2, "reason", _opt("int"))],
    "Resubscription": [(0, "topicString", "text"), (1, "subscriptionHandle", "int")],
    "SourceIdAndSequenceNumber": [(0, "SourceId", "int"), (1, "SequenceNumber", "int")],
    "MulticastEndpointRange": [
        (0, "ipAddress", "text"), (1, "mask", _opt("text")), (2, "udpPortStart", "int"),
        (3, "udpPortEnd", "int"), (4, "pgmPortStart", "int"), (5, "pgmPortEnd", "int")],
    # The publisher's answers and losses.
    "SubscriptionResponse": [(0, "subscriptionResult", _lst("SubscriptionResult"))],
    "ResubscriptionResponse": [(0, "resubscriptionResult", _lst("ResubscriptionResult"))],
    "DesubscriptionResponse": [(0, "desubscriptionResult", _lst("DesubscriptionResult"))],
    "SubscriptionLost": [
        (0, "subscriptionStreamId", _lst("int")), (1, "result", _lst("ResultCode")),
        (2, "subscriptionHandles", _lst("int")), (3, "newUTS", _lst("text"))],
    "SubscriptionResult": _RESULT_MEMBERS,
    "ResubscriptionResult": _RESULT_MEMBERS,
    "DesubscriptionResult": [(0, "resultCode", "ResultCode"), (1, "subscriptionHandle", "int")],
    "ResultCode": [
        (0, "result", "int"), (1, "resultText", _opt("text")), (2, "sourceId", _opt("text")),
        (3, "resultCode", _opt("int")), (4, "category", _opt("text")),
        (5, "exceptions", _lst("SubscriptionException")), (6, "subcategory", _opt("text")),
        (7, "reroutable", _opt("bool"))],
    "SubscriptionException": [(0, "field", _opt("text")), (1, "errorInfo", "ErrorInfo")],
    "ErrorInfo": [
        (0, "source", "text"), (1, "code", "int"), (2, "category", "text"),
        (3, "errorMessage", "text"), (4, "subcategory", _opt("text"))],
    "MulticastEndpoint": [(0, "ipAddress", "text"), (1, "udpPort", "int"), (2, "pgmPort", "int")],
    "EventFilter": [(0, "permittedEventIds", _lst("int"))],
    "FieldIdWhitelist": [(0, "permittedFieldIds", _lst("int"))],
    # Topic availability events.
    "AvailableTopicListEvent": _TOPIC_EVENT_MEMBERS,
    "TopicAvailableEvent": _TOPIC_EVENT_MEMBERS,
    "TopicUnavailableEvent": _TOPIC_EVENT_MEMBERS,
    "TopicEventEntry": [(0, "Topic", "text")],
    # Resolutions.
    "ObjectIdResolveRequest": [(0, "topics", _lst("Topic"))],
    "Topic": [(0, "topicString", "text"), (1, "pricingSource", "text"),
              (2, "correlationId", "int")],
    "ObjectIdResolveResult": [
        (0, "topicString", "text"), (1, "resolveError", _opt("ErrorInfo")),
        (2, "resolvedTopicString", "text"), (3, "correlationId", "int")],
    "ResolveResponse": [(0, "resolveResult", _lst("ResolveResult"))],
    "ResolveResult": [
        (0, "topicString", "text"), (1, "responseCode", "ResultCode"),
        (2, "uniqueTopicString", _opt("text")), (3, "alternateTopicStrings", _lst("text")),
        (4, "permissions", _lst("Entitlement"))],
    "Entitlement": [(0, "permissionService", "text"), (1, "eids", _lst("int"))],
}

# Choices: selections (id, name, kind); inside its element a choice is the
# constructed [0] holding the selection under its id.
CHOICES = {
    "ContentFilter": [(0, "fieldIdWhitelist", "FieldIdWhitelist")],
    "ObjectIdResolveResponse": [
        (0, "responseError", "ErrorInfo"),
        (1, "objectIdResolveResult", _lst("ObjectIdResolveResult"))],
}

_UNIVERSAL_TAGS = {"text": ber.TAG_UTF8_STRING, "int": ber.TAG_INTEGER, "bool": 1}


def _scalar_octets(kind, value):
    if kind == "text":
        return value.encode("utf-8")
    if kind == "int":
        return ber.integer_octets(value)
    return ber.bool_octets(value)


def _write(tag_class, tag, kind, value):
    """The node of `value` of `kind` under (tag_class, tag); None for an
    absent optional."""
    if isinstance(kind, tuple) and kind[0] == "optional":
        return None if value is None else _write(tag_class, tag, kind[1], value)
    if isinstance(kind, tuple):  # a list
        item = kind[1]
        if item in _UNIVERSAL_TAGS:
            items = [_write(ber.UNIVERSAL, _UNIVERSAL_TAGS[item], item, v) for v in value]
        else:
            items = [_write(ber.UNIVERSAL, ber.TAG_SEQUENCE, item, v) for v in value]
        return ber.seq(tag_class, tag, items)
    if kind in RECORDS:
        members = [(number, member, value.get(name, _default(member)))
                   for number, name, member in RECORDS[kind]]
        return ber.seq(tag_class, tag, [_write(ber.CONTEXT, number, member, given)
                                         for number, member, given in members
                                         if not _absent(member, given)])
    if kind in CHOICES:
        selected = []
        for number, name, member in CHOICES[kind]:
            if name in value:
                selected.append(_write(ber.CONTEXT, number, member, value[name]))
        return ber.seq(tag_class, tag, [ber.seq(ber.CONTEXT, 0, selected)])
    return ber.prim(tag_class, tag, _scalar_octets(kind, value))


def _absent(kind, value):
    return value is None and isinstance(kind, tuple) and kind[0] == "optional"


def write_payload(type_name, value, style="indefinite"):
    """The BER payload of `value` of the record or choice `type_name`."""
    return ber.encode(_write(ber.UNIVERSAL, ber.TAG_SEQUENCE, type_name, value), style)


def _default(kind):
    if isinstance(kind, tuple):
        return [] if kind[0] == "list" else None
    if kind in RECORDS:
        return {name: _default(member) for _, name, member in RECORDS[kind]}
    if kind in CHOICES:
        return {}
    return {"text": "", "int": 0, "bool": False}[kind]


def _read(node, kind):
    if isinstance(kind, tuple) and kind[0] == "optional":
        return _read(node, kind[1])
    if isinstance(kind, tuple):
        if not node.constructed:
            raise ber.BerError("a list is primitive")
        return [_read_item(child, kind[1]) for child in node.children]
    if kind in RECORDS:
        if not node.constructed:
            raise ber.BerError("a %s is primitive" % kind)
        value = _default(kind)
        members = {number: (name, member) for number, name, member in RECORDS[kind]}
        for child in node.children:
            if child.tag_class != ber.CONTEXT:
                raise ber.BerError("a member of %s is not context-specific" % kind)
            if child.tag_number in members:
                name, member = members[child.tag_number]
                value[name] = _read(child, member)
        return value
    if kind in CHOICES:
        wrapper = node.child(0)
        if wrapper is None or not wrapper.children:
            return {}
        selection = wrapper.children[0]
        for number, name, member in CHOICES[kind]:
            if number == selection.tag_number:
                return {name: _read(selection, member)}
        return {}
    if node.constructed:
        raise ber.BerError("a %s value is constructed" % kind)
    if kind == "text":
        return node.content.decode("utf-8")
    if kind == "int":
        return ber.integer_value(node.content)
    if len(node.content) != 1:
        raise ber.BerError("a boolean of %d octets" % len(node.content))
    return node.content != b"\x00"


def _read_item(node, kind):
    expected = _UNIVERSAL_TAGS.get(kind, ber.TAG_SEQUENCE) if isinstance(kind, str) else None
    if node.tag_class != ber.UNIVERSAL or node.tag_number != expected:
        raise ber.BerError("a list item of %s has tag %d" % (kind, node.tag_number))
    return _read(node, kind)


def read_payload(type_name, payload):
    """The value of the record or choice `type_name` in a BER payload;
    raises ber.BerError."""
    root = ber.decode(payload)
    if root.tag_class != ber.UNIVERSAL or root.tag_number != ber.TAG_SEQUENCE:
        raise ber.BerError("the payload is not a SEQUENCE")
    return _read(root, type_name)
