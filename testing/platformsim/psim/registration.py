"""Provider service registration, as a platform server handles it.

Always active.  The three registration requests are decoded with the
simulator's own BER reader and answered with the response type (request
type + 1), the request's context-id words and GUID option, and a BER
`ResultCode`:

  1274 REGISTER_SUBSCRIPTION_SERVICE_REQUEST -> 1275 (part "publishing")
  1276 REGISTER_RESOLVE_SERVICE_REQUEST      -> 1277 (part "resolve")
  1278 REGISTER_REQUEST_SERVICE_REQUEST      -> 1279 (part "operations";
       one entry per service code of the request)

The one-way DEREGISTER_SERVICE (1264) and SUB_SERVICE_CODE_STATUS (1273)
are only recorded.

`--register PART=ACTION` scripts the answer of every request of a part
(default `ok`):

  ok                  result 0
  refuse:CODE:TEXT    result CODE with resultText TEXT (for operations:
                      on the entry of the first code only)
  wrongtype           the answer carries type + 3 instead of type + 1
  malformed           the payload is a SET instead of a SEQUENCE
  silent              nothing is sent

`--registration-record FILE` keeps a JSON list, rewritten whole (by rename)
after every registration message, one object per message received:
{"type": N, "serviceCode": prolog service code, "fields": {...}} with the
decoded fields: publishing "name", "code", "group", "priority", "ranges"
(each [start, end, priority], null without sub-service codes); resolve
"code"; operations, deregistration "codes"; status "code", "good" ([start,
end, priority] each), "bad" ([start, end] each).
"""

import json
import os

from . import ber, requests

REGISTER_SUBSCRIPTION = 1274
REGISTER_RESOLVE = 1276
REGISTER_REQUEST = 1278
DEREGISTER = 1264
SUB_SERVICE_CODE_STATUS = 1273

PARTS = {REGISTER_SUBSCRIPTION: "publishing", REGISTER_RESOLVE: "resolve",
         REGISTER_REQUEST: "operations"}
ACTIONS = ("ok", "refuse", "wrongtype", "malformed", "silent")


class RuleError(ValueError):
    pass


class Settings:
    def __init__(self):
        self.actions = {}           # part -> (kind, code, text)
        self.record_path = None

    def add_rule(self, text):
        part, separator, action = text.partition("=")
        if not separator or part not in PARTS.values():
            raise RuleError("expected PART=ACTION with PART one of %s, got %r"
                            % ("/".join(sorted(PARTS.values())), text))
        kind, _, rest = action.partition(":")
        if kind not in ACTIONS:
            raise RuleError("unknown action %r (%s)" % (action, ", ".join(ACTIONS)))
        code, text_value = 0, ""
        if kind == "refuse":
            code_text, _, text_value = rest.partition(":")
            try:
                code = int(code_text, 0)
            except ValueError:
                raise RuleError("refuse:CODE:TEXT needs a number, got %r" % action) from None
        self.actions[part] = (kind, code, text_value)


def handles(prolog):
    return not prolog.short_form and prolog.message_type in (
        REGISTER_SUBSCRIPTION, REGISTER_RESOLVE, REGISTER_REQUEST, DEREGISTER,
        SUB_SERVICE_CODE_STATUS)


def _int(node):
    return ber.integer_value(node.content) if node is not None else None


def _ranges(node, with_priority):
    result = []
    for element in (node.children if node is not None else ()):
        if with_priority:
            span = element.child(0)
            result.append([_int(span.child(0)), _int(span.child(1)), _int(element.child(1))])
        else:
            result.append([_int(element.child(0)), _int(element.child(1))])
    return result


def _codes(root):
    entries = root.child(0)
    return [_int(entry.child(0)) for entry in (entries.children if entries is not None else ())]


def decode_fields(message_type, payload):
    """The fields of a registration message, or raises ber.BerError."""
    root = ber.decode(payload)
    if message_type == REGISTER_SUBSCRIPTION:
        codes = root.child(4)
        return {"name": ber.text_of(root.child(0)), "code": _int(root.child(1)),
                "group": ber.text_of(root.child(2)), "priority": _int(root.child(3)),
                "ranges": _ranges(codes.child(0), True) if codes is not None else None}
    if message_type == REGISTER_RESOLVE:
        return {"code": _int(root.child(0))}
    if message_type in (REGISTER_REQUEST, DEREGISTER):
        return {"codes": _codes(root)}
    entries = root.child(0)
    entry = entries.children[0] if entries is not None and entries.children else None
    if entry is None:
        return {"code": None, "good": [], "bad": []}
    return {"code": _int(entry.child(0)), "good": _ranges(entry.child(1), True),
            "bad": _ranges(entry.child(2), False)}


def result_code(code, text):
    children = [ber.prim(ber.CONTEXT, 0, ber.integer_octets(code))]
    if text:
        children.append(ber.prim(ber.CONTEXT, 1, text.encode("utf-8")))
    return ber.seq(ber.CONTEXT, 0, children)


def answer_payload(message_type, fields, kind, code, text):
    if kind == "malformed":
        return ber.encode(ber.seq(ber.UNIVERSAL, 17, [result_code(0, "")]))
    refused = kind == "refuse"
    if message_type == REGISTER_REQUEST:
        entries = []
        for index, _ in enumerate(fields.get("codes", [])):
            failed = refused and index == 0
            entries.append(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE,
                                   [result_code(code if failed else 0, text if failed else "")]))
        body = [ber.seq(ber.CONTEXT, 0, entries)]
    else:
        body = [result_code(code if refused else 0, text if refused else "")]
    return ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, body))


class Registrar:
    """The registration messages of one conversation."""

    def __init__(self, settings, log):
        self._settings = settings
        self._log = log
        self._received = []
        self._write_record()

    def on_packet(self, prolog, payload, send):
        try:
            fields = decode_fields(prolog.message_type, payload)
        except (ber.BerError, AttributeError, IndexError, TypeError) as error:
            self._log("undecodable registration message %d: %s" % (prolog.message_type, error))
            fields = {"error": str(error)}
        self._received.append({"type": prolog.message_type, "serviceCode": prolog.service_code,
                               "fields": fields})
        self._write_record()
        part = PARTS.get(prolog.message_type)
        if part is None:
            self._log("recorded registration message %d" % prolog.message_type)
            return
        kind, code, text = self._settings.actions.get(part, ("ok", 0, ""))
        self._log("registration %s (type %d): %s" % (part, prolog.message_type, kind))
        if kind == "silent" or "error" in fields:
            return
        answer_type = prolog.message_type + (3 if kind == "wrongtype" else 1)
        start = prolog.header_words * 4
        context = bytes(prolog.image[start:start + prolog.context_words * 4])
        guid = prolog.option(requests.OPTION_GUID)
        options = [(requests.OPTION_GUID, guid)] if guid is not None else []
        payload_bytes = answer_payload(prolog.message_type, fields, kind, code, text)
        # The response prolog names BER (encoding 2) in byte 16.
        packet = bytearray(requests.build_packet(answer_type, 0, context, options,
                                                 payload=payload_bytes))
        packet[16] = (packet[16] & 0xF0) | 2
        send(bytes(packet))

    def _write_record(self):
        path = self._settings.record_path
        if not path:
            return
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            json.dump(self._received, out)
        os.replace(temporary, path)
