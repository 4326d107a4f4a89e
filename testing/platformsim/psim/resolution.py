"""Topic resolution, as a platform server's resolution services answer a
publisher: the codec of the four resolution payloads and the answering of
RESOLVE_REQUEST (1206) and object-id REQUEST (1214).

Codec (plain functions over the BER record tables of psim/routable.py, so
that a resolve request sent TO a client and a client's answer read back use
the same tables):

  encode_resolve_request(topics, original=(), reason=None)   -> bytes
  decode_resolve_request(payload)                            -> dict
  encode_resolve_response(results)                           -> bytes
  decode_resolve_response(payload)                           -> dict
  encode_object_id_resolve_request(topics)                   -> bytes
  decode_object_id_resolve_request(payload)                  -> dict
  encode_object_id_resolve_response(value)                   -> bytes
  decode_object_id_resolve_response(payload)                 -> dict

A decoded value is a dict by element name (texts, integers, lists, nested
dicts, None for an absent optional); a decoder raises ber.BerError (or
UnicodeDecodeError) on a payload it cannot read.  `resolve_result(topic,
unique, result)` and `object_id_result(topic, resolved, index, error)` make
one result entry; `error_info(code, message)` an ErrorInfo.  Each encoder
takes `style` ("indefinite", "definite", "mixed"; psim/ber.py).

Answering (active once `--resolution MODE` or `--resolution-record FILE` is
given): a RESOLVE_REQUEST (1206) in the prolog framing is answered with a
RESOLVE_RESPONSE (1207) on its service code; a REQUEST (1214) to the
serviceId of a served operation named "ObjectIdResolveRequest" is answered
with a RESPONSE (1215) on its service code.  Each answer carries the
request's context-id words and its GUID option (26).  The mode says how:

  ok           one FINAL answer resolving every topic to its own string
  rename       as ok, every resolved string being the topic + "~r"
  split        a PARTIAL answer with the first half of the topics (at least
               one), then a FINAL answer with the rest
  leave-last   a FINAL answer without the last topic
  error        a FINAL answer whose every topic fails: responseCode result 2
               (1207), resolveError {"psim", 7, "BAD_TOPIC", "refused"} (1215)
  errorinfo    1215: a FINAL answer whose whole selection is the ErrorInfo
               {"psim", 7, "BAD_SERVICE", "refused"}; 1207 as error
  illegal      a FINAL answer resolving every topic to "abc"
  undecodable  a FINAL answer whose payload is not BER
  silence      no answer

`--resolution-record FILE` keeps a JSON record, rewritten whole (by rename)
after every request: `requests`, one object per request in order of
arrival: `type` (1206 or 1214), `service_code`, `topics` (1206: the topic
strings; 1214: [topicString, pricingSource, correlationId] per entry),
`mode`, `payload` (the request's payload bytes in hexadecimal) and
`answers`: [type, partial] of each answer sent to it, in order (rewritten
once they are sent).
"""

import json
import os

from . import ber, elementtree, requests, routable, userrequests

RESOLVE_REQUEST = 1206
RESOLVE_RESPONSE = 1207
OBJECT_ID_OPERATION = "ObjectIdResolveRequest"
MODES = ("ok", "rename", "split", "leave-last", "error", "errorinfo", "illegal", "undecodable",
         "silence")
RENAME_SUFFIX = "~r"
ILLEGAL_TOPIC = "abc"
BER_ENCODING = 2


# ---- codec ------------------------------------------------------------------

def encode_resolve_request(topics, original=(), reason=None, style="indefinite"):
    return routable.write_payload("ResolveRequest", {
        "topicStringList": list(topics), "originalUniqueTopicStringList": list(original),
        "reason": reason}, style)


def decode_resolve_request(payload):
    return routable.read_payload("ResolveRequest", payload)


def result_code(result=0, text=None):
    return {"result": result, "resultText": text}


def resolve_result(topic, unique=None, result=0):
    """One ResolveResult: `unique` None leaves uniqueTopicString out."""
    return {"topicString": topic, "responseCode": result_code(result),
            "uniqueTopicString": unique}


def encode_resolve_response(results, style="indefinite"):
    return routable.write_payload("ResolveResponse", {"resolveResult": list(results)}, style)


def decode_resolve_response(payload):
    return routable.read_payload("ResolveResponse", payload)


def encode_object_id_resolve_request(topics, style="indefinite"):
    """`topics`: dicts {topicString, pricingSource, correlationId}, or
    (topicString, pricingSource, correlationId) triples."""
    entries = [t if isinstance(t, dict) else
               {"topicString": t[0], "pricingSource": t[1], "correlationId": t[2]}
               for t in topics]
    return routable.write_payload("ObjectIdResolveRequest", {"topics": entries}, style)


def decode_object_id_resolve_request(payload):
    return routable.read_payload("ObjectIdResolveRequest", payload)


def error_info(code, message, source="psim", category="UNCLASSIFIED", subcategory=None):
    return {"source": source, "code": code, "category": category, "errorMessage": message,
            "subcategory": subcategory}


def object_id_result(topic, resolved, index, error=None):
    return {"topicString": topic, "resolveError": error, "resolvedTopicString": resolved,
            "correlationId": index}


def encode_object_id_resolve_response(value, style="indefinite"):
    """`value`: {"responseError": ErrorInfo}, {"objectIdResolveResult":
    [results]}, or {} for no selection."""
    return routable.write_payload("ObjectIdResolveResponse", value, style)


def decode_object_id_resolve_response(payload):
    return routable.read_payload("ObjectIdResolveResponse", payload)


# ---- answering --------------------------------------------------------------

class RuleError(ValueError):
    pass


class Settings:
    def __init__(self):
        self.mode = None
        self.record_path = None

    @property
    def active(self):
        return self.mode is not None or self.record_path is not None

    def set_mode(self, mode):
        if mode not in MODES:
            raise RuleError("unknown mode %r (%s)" % (mode, ", ".join(MODES)))
        self.mode = mode


def _resolved(mode, topic):
    if mode == "rename":
        return topic + RENAME_SUFFIX
    if mode == "illegal":
        return ILLEGAL_TOPIC
    return topic


def resolve_answers(mode, topics):
    """[(partial, payload)] answering a ResolveRequest of `topics`."""
    if mode == "undecodable":
        return [(False, b"\x30\x80\xA0\x80\x02\x09")]
    failing = mode in ("error", "errorinfo")

    def body(part):
        return encode_resolve_response(
            [resolve_result(t, None if failing else _resolved(mode, t), 2 if failing else 0)
             for t in part])
    if mode == "split" and len(topics) > 1:
        half = len(topics) // 2
        return [(True, body(topics[:half])), (False, body(topics[half:]))]
    if mode == "leave-last":
        topics = topics[:-1]
    return [(False, body(topics))]


def object_id_answers(mode, entries):
    """[(partial, payload)] answering an ObjectIdResolveRequest of
    (topicString, pricingSource, correlationId) entries."""
    if mode == "undecodable":
        return [(False, b"\x30\x80\xA0\x80\x02\x09")]
    if mode == "errorinfo":
        return [(False, encode_object_id_resolve_response(
            {"responseError": error_info(7, "refused", category="BAD_SERVICE")}))]

    def body(part):
        results = []
        for topic, _, index in part:
            if mode == "error":
                results.append(object_id_result(topic, "", index,
                                                error_info(7, "refused", category="BAD_TOPIC")))
            else:
                results.append(object_id_result(topic, _resolved(mode, topic), index))
        return encode_object_id_resolve_response({"objectIdResolveResult": results})
    if mode == "split" and len(entries) > 1:
        half = len(entries) // 2
        return [(True, body(entries[:half])), (False, body(entries[half:]))]
    if mode == "leave-last":
        entries = entries[:-1]
    return [(False, body(entries))]


class Resolver:
    """The resolution requests of one conversation."""

    def __init__(self, settings, definitions, log):
        self._settings = settings
        self._definitions = definitions
        self._log = log
        self._record = []
        self._write_record()

    def handles(self, prolog):
        if prolog.short_form:
            return False
        if prolog.message_type == RESOLVE_REQUEST:
            return True
        if prolog.message_type != userrequests.REQUEST:
            return False
        found = userrequests.find_operation(self._definitions, prolog.service_code)
        if found is None:
            return False
        operation = found[1]
        name = operation.attrib.get("name")
        if name is None:
            name = elementtree.value(operation, "name")
        return name == OBJECT_ID_OPERATION

    def on_packet(self, prolog, payload, send):
        mode = self._settings.mode or "ok"
        resolve = prolog.message_type == RESOLVE_REQUEST
        try:
            if resolve:
                topics = decode_resolve_request(payload)["topicStringList"]
            else:
                topics = [[t["topicString"], t["pricingSource"], t["correlationId"]]
                          for t in decode_object_id_resolve_request(payload)["topics"]]
            error = None
        except (ber.BerError, UnicodeDecodeError) as failure:
            topics, error = [], str(failure)
        entry = {"type": prolog.message_type, "service_code": prolog.service_code,
                 "topics": topics, "mode": mode, "payload": payload.hex(), "answers": []}
        if error is not None:
            entry["error"] = error
        self._record.append(entry)
        self._write_record()
        if error is not None:
            self._log("unreadable resolution request %d: %s; not answering"
                      % (prolog.message_type, error))
            return
        self._log("resolution request %d for %d topics: %s"
                  % (prolog.message_type, len(topics), mode))
        if mode == "silence":
            return
        answers = resolve_answers(mode, topics) if resolve else object_id_answers(mode, topics)
        context = bytes(prolog.image[prolog.header_words * 4:
                                     (prolog.header_words + prolog.context_words) * 4])
        guid = prolog.option(requests.OPTION_GUID)
        options = [(requests.OPTION_GUID, guid)] if guid is not None else []
        answer_type = RESOLVE_RESPONSE if resolve else userrequests.RESPONSE
        for partial, body in answers:
            send(requests.build_packet(answer_type, prolog.service_code, context, options,
                                       flags=requests.PARTIAL_FLAG if partial else 0,
                                       payload=body, encoding=BER_ENCODING))
            entry["answers"].append([answer_type, partial])
        self._write_record()

    def _write_record(self):
        path = self._settings.record_path
        if not path:
            return
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            json.dump({"requests": self._record}, out)
        os.replace(temporary, path)
