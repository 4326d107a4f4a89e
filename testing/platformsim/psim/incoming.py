"""Requests that the platform forwards to a publisher, and the publisher's
answers: the simulator plays the platform side of a provider's incoming
requests.

`--incoming FILE` names a JSON plan:

  {"after": N, "steps": [STEP, ...]}

The plan starts once N registration requests (psim/registration.py) have
been handled on the connection (default 1), and runs its steps in order:

  {"resolve": {"serviceCode": C, "topics": [...], "words": [...],
               "guid": HEX32 or null}}
      a RESOLVE_REQUEST (1206) with those context-id words, its payload a
      ResolveRequest written by psim/resolution.py's codec, and option 26
      carrying the GUID unless it is null
  {"request": {"service": NAME, "operation": NAME, "words": [...],
               "guid": HEX32 or null, "info": HEX32 or null, "value": {...}}}
      a REQUEST (1214) on the operation's serviceId, its payload the value
      written by psim/elementtree.py over the served schema as the
      operation's request type; option 8 carries the 16 bytes of "info"
  {"cancel": {"serviceCode": C, "words": [...]}}
      a CANCEL (1226) with those context-id words and no payload
  {"await": {"type": 1207 or 1215, "count": N}}
      waits until the client has sent N answers of that type in all
  {"await": {"registrations": N}}
      waits until N registration messages have been handled on the
      connection in all (each answered, when it is answered, before the
      next step): with "after" naming the partial answer of a two-part
      registration, a plan sends its first steps between that answer and
      the final one, and the steps after this wait once the final one went
  {"close": {}}
      closes the connection (the client sees it dropped)

Right after each message it sends comes the step `incoming` of
psim/script.py (counted: `incoming/N` is the N-th): `--at
incoming/1=pause:S` makes the simulator stop reading right after its first
message.

The client's RESOLVE_RESPONSEs (1207) and RESPONSEs (1215) are read here:
`--incoming-record FILE` keeps a JSON record, rewritten whole (by rename)
after every answer: {"answers": [...]}, one object per answer in order:
`type`, `service_code`, `words` (the context-id words), `flags` (bytes
18-19), `encoding` (byte 16's low four bits), `guid` (option 26 in
hexadecimal, or null), `info` (option 8 in hexadecimal, or null), `payload`
(hexadecimal) and, for a 1207 whose payload reads, `results`: per
ResolveResult [topicString, result, uniqueTopicString].
"""

import json
import os
import struct

from . import ber, elementtree, requests, resolution

RESOLVE_REQUEST = 1206
RESOLVE_RESPONSE = 1207
REQUEST = 1214
RESPONSE = 1215
CANCEL = 1226
OPTION_REQUEST_INFO = 8
OPTION_GUID = 26
BER_ENCODING = 2
STEP_KINDS = ("resolve", "request", "cancel", "await", "close")


class PlanError(ValueError):
    pass


class Close(Exception):
    """The plan closes the connection."""


class Settings:
    def __init__(self):
        self.plan = None
        self.record_path = None

    @property
    def active(self):
        return self.plan is not None

    def load(self, path):
        try:
            with open(path) as source:
                plan = json.load(source)
        except (OSError, ValueError) as error:
            raise PlanError("cannot read %s: %s" % (path, error)) from None
        if not isinstance(plan, dict) or not isinstance(plan.get("steps"), list):
            raise PlanError("a plan is an object with a list of steps")
        for step in plan["steps"]:
            if not isinstance(step, dict) or len(step) != 1 or next(iter(step)) not in STEP_KINDS:
                raise PlanError("a step is one of %s: %r" % (", ".join(STEP_KINDS), step))
        self.plan = plan


def _words(values):
    return b"".join(struct.pack(">I", int(word) & 0xFFFFFFFF) for word in values)


def _guid_option(text):
    if text is None:
        return []
    value = bytes.fromhex(text)
    if len(value) != 16:
        raise PlanError("a GUID is 16 bytes: %r" % text)
    return [(OPTION_GUID, value)]


def find_named_operation(definitions, service_name, operation_name):
    """(operation element, definition) of a served operation, or None."""
    definition = definitions.get(service_name)
    if definition is None:
        return None
    for service in elementtree.children(definition.root, "service"):
        if service.attrib.get("name") != service_name:
            continue
        for operation in elementtree.children(service, "operation"):
            name = operation.attrib.get("name", elementtree.value(operation, "name"))
            if name == operation_name:
                return operation, definition
    return None


def build_message(step, definitions):
    """The packet of a sending step."""
    kind, body = next(iter(step.items()))
    words = _words(body.get("words", [0]))
    if kind == "resolve":
        payload = resolution.encode_resolve_request(body["topics"])
        return requests.build_packet(RESOLVE_REQUEST, int(body["serviceCode"]), words,
                                     _guid_option(body.get("guid")), payload=payload,
                                     encoding=BER_ENCODING)
    if kind == "cancel":
        return requests.build_packet(CANCEL, int(body.get("serviceCode", 0)), words)
    found = find_named_operation(definitions, body["service"], body["operation"])
    if found is None:
        raise PlanError("no served operation %s of %s" % (body["operation"], body["service"]))
    operation, definition = found
    schema = elementtree.Schema(definition)
    payload = schema.encode_payload(body.get("value", {}),
                                    elementtree.value(operation, "request") or "")
    options = []
    if body.get("info") is not None:
        info = bytes.fromhex(body["info"])
        if len(info) != 16:
            raise PlanError("request info is 16 bytes: %r" % body["info"])
        options.append((OPTION_REQUEST_INFO, info))
    options += _guid_option(body.get("guid"))
    code = int(operation.attrib.get("serviceId", elementtree.value(operation, "serviceId")))
    return requests.build_packet(REQUEST, code, words, options, payload=payload,
                                 encoding=BER_ENCODING)


def describe_answer(prolog, payload):
    """The record entry of a client's 1207 or 1215."""
    context = prolog.image[prolog.header_words * 4:
                           (prolog.header_words + prolog.context_words) * 4]
    guid = prolog.option(OPTION_GUID)
    info = prolog.option(OPTION_REQUEST_INFO)
    entry = {"type": prolog.message_type, "service_code": prolog.service_code,
             "words": list(struct.unpack(">%dI" % prolog.context_words, context)),
             "flags": struct.unpack(">H", prolog.image[18:20])[0],
             "encoding": prolog.image[16] & 0x0F,
             "guid": guid.hex() if guid is not None else None,
             "info": info.hex() if info is not None else None,
             "payload": payload.hex()}
    if prolog.message_type == RESOLVE_RESPONSE:
        try:
            decoded = resolution.decode_resolve_response(payload)
            entry["results"] = [[r["topicString"], r["responseCode"]["result"],
                                 r["uniqueTopicString"]] for r in decoded["resolveResult"]]
        except (ber.BerError, UnicodeDecodeError, KeyError, TypeError) as error:
            entry["error"] = str(error)
    return entry


class Incoming:
    """The plan of one conversation."""

    def __init__(self, settings, definitions, log, step_hook):
        self._settings = settings
        self._definitions = definitions
        self._log = log
        self._step_hook = step_hook  # called with each packet; sends it
        self._steps = list(settings.plan["steps"])
        self._after = int(settings.plan.get("after", 1))
        self._registrations = 0
        self._answers = []
        self._counts = {}
        self._started = False
        self._write_record()

    def handles(self, prolog):
        return not prolog.short_form and prolog.message_type in (RESOLVE_RESPONSE, RESPONSE)

    def registration_handled(self):
        self._registrations += 1
        if not self._started and self._registrations >= self._after:
            self._started = True
            self._log("incoming plan: starting")
        if self._started:
            self._run()

    def on_packet(self, prolog, payload):
        entry = describe_answer(prolog, payload)
        self._answers.append(entry)
        self._counts[prolog.message_type] = self._counts.get(prolog.message_type, 0) + 1
        self._write_record()
        self._log("incoming plan: answer %d (flags %d)" % (prolog.message_type, entry["flags"]))
        if self._started:
            self._run()

    def _run(self):
        while self._steps:
            kind, body = next(iter(self._steps[0].items()))
            if kind == "await":
                if "registrations" in body:
                    if self._registrations < int(body["registrations"]):
                        return
                elif self._counts.get(int(body["type"]), 0) < int(body.get("count", 1)):
                    return
                self._steps.pop(0)
                continue
            self._steps.pop(0)
            if kind == "close":
                self._log("incoming plan: closing")
                raise Close()
            self._log("incoming plan: sending %s" % kind)
            self._step_hook(build_message({kind: body}, self._definitions))

    def _write_record(self):
        path = self._settings.record_path
        if not path:
            return
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            json.dump({"answers": self._answers}, out)
        os.replace(temporary, path)
