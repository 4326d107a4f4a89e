"""Requests and their answers, as a platform server handles them.

Active once a rule is given (`--request`).  Every long-prolog packet of the
session other than an ALIVE_REQUEST (1280), an ECHO_REQUEST (1247, answered
by psim/echo.py), a CANCEL (1226) and a metadata request is then a request,
numbered from 1 in order of arrival.  The rule for request N (`--request
N=ACTIONS`, else the default `--request *=ACTIONS`, else `hold`) is a
comma-separated list of answers sent in order, each a complete packet:

  final[:SC]          the final response: type = request type + 1, service
                      code SC (default: the request's), flags 0
  partial:SC          a partial response: flags bit 1 (partial) set, service
                      code SC; the request stays unanswered
  errorcomm:MISC[:CODE/STATUS+CODE/STATUS...]
                      an ERRORCOMM (type 956), service code 9, option 2049
                      holding MISC (signed 32-bit), and a service-status
                      list payload: a 12-byte header whose bytes 8-11 hold
                      the record count, then 16 bytes per record: service
                      code, status, 8 zero bytes
  hold                send nothing

Every answer carries the request's context-id words exactly as they came
(the client's bytes, whatever their order) and, when the request had one,
its GUID option (type 26).  Numbers take a 0x prefix for hexadecimal.

`--disconnect-after N` sends a DISCONNECT (953, service code 9, one
context-id word 0, no payload) right after the answers to request N.

A CANCEL (1226) names a request by its first context-id word; it ends that
request's wait.  `--request-record FILE` keeps a JSON record, rewritten whole (by
rename) after every change:
  requests           requests received
  unanswered         requests without a final answer, ERRORCOMM or CANCEL
  unanswered_peak    the most unanswered at any time, counted on arrival
  cancels            each CANCEL packet as hexadecimal text, in order
  disconnects        DISCONNECTs sent
"""

import json
import os
import re
import struct

ALIVE_REQUEST = 1280
ECHO_REQUEST = 1247
CANCEL = 1226
DISCONNECT = 953
ERRORCOMM = 956
OPTION_GUID = 26
OPTION_MISC_VALUE = 2049
PARTIAL_FLAG = 1
ERRORCOMM_SERVICE_CODE = 9


class RuleError(ValueError):
    pass


def _number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise RuleError("not a number: %r" % text) from None


def parse_answer(text):
    """One answer: a tuple whose first item is its kind."""
    parts = text.split(":")
    kind = parts[0]
    if kind == "hold" and len(parts) == 1:
        return ("hold",)
    if kind == "final" and len(parts) <= 2:
        return ("final", _number(parts[1]) if len(parts) == 2 else None)
    if kind == "partial" and len(parts) == 2:
        return ("partial", _number(parts[1]))
    if kind == "errorcomm" and len(parts) in (2, 3):
        misc = _number(parts[1])
        if not -(1 << 31) <= misc < (1 << 31):
            raise RuleError("misc value out of the 32-bit range: %r" % text)
        records = []
        if len(parts) == 3 and parts[2]:
            for record in parts[2].split("+"):
                code, slash, status = record.partition("/")
                if not slash:
                    raise RuleError("records are CODE/STATUS: %r" % record)
                records.append((_number(code), _number(status)))
        return ("errorcomm", misc, records)
    raise RuleError("unknown answer %r (final[:SC], partial:SC, errorcomm:MISC[:C/S+...], hold)"
                    % text)


_KEY = re.compile(r"^(\*|[0-9]+)$")


class Settings:
    def __init__(self):
        self.rules = {}             # request number (or "*") -> list of answers
        self.disconnect_after = None
        self.record_path = None

    @property
    def active(self):
        return bool(self.rules)

    def add_rule(self, text):
        key, separator, answers = text.partition("=")
        if not separator or not _KEY.match(key):
            raise RuleError("expected N=ANSWERS or *=ANSWERS, got %r" % text)
        if key != "*":
            key = int(key)
            if key < 1:
                raise RuleError("requests count from 1: %r" % text)
        if key in self.rules:
            raise RuleError("request %s has two rules" % key)
        self.rules[key] = [parse_answer(answer) for answer in answers.split(",")]


def handles(prolog):
    """True for the packets a tracker takes: requests and CANCELs."""
    return not prolog.short_form and prolog.message_type not in (ALIVE_REQUEST, ECHO_REQUEST)


def build_packet(message_type, service_code, context_bytes, options=(), flags=0, payload=b"",
                 encoding=0):
    """A long prolog with the given context-id bytes (whole words, copied as
    they are), options (type, value bytes; each value whole words) and
    payload encoding (byte 16), then the payload and its padding."""
    option_bytes = b""
    for option_type, value in options:
        option_bytes += struct.pack(">HH", option_type, 1 + len(value) // 4) + value
    context_words = len(context_bytes) // 4
    prolog_words = 5 + context_words + len(option_bytes) // 4
    padding = (4 - len(payload) % 4) % 4
    header = struct.pack(">BBHIHBBIBBH", 1, 6, message_type,
                         prolog_words * 4 + len(payload) + padding, prolog_words,
                         (padding << 6) | context_words, 5, service_code & 0xFFFFFFFF, encoding, 0,
                         flags)
    return header + context_bytes + option_bytes + payload + bytes(padding)


def service_status_list(records):
    payload = struct.pack(">III", 0, 0, len(records))
    for code, status in records:
        payload += struct.pack(">IIQ", code & 0xFFFFFFFF, status & 0xFFFFFFFF, 0)
    return payload


class Tracker:
    """The requests of one conversation."""

    def __init__(self, settings, log):
        self._settings = settings
        self._log = log
        self._count = 0
        self._open = []             # context-id bytes of the unanswered requests
        self._peak = 0
        self._cancels = []
        self._disconnects = 0
        self._write_record()

    def has_rule_for_next(self):
        """True when the next request has a rule of its own or a `*` rule."""
        return (self._count + 1) in self._settings.rules or "*" in self._settings.rules

    def count_answered(self):
        """Counts a request that was answered elsewhere, in full."""
        self._count += 1
        self._write_record()

    def on_packet(self, prolog, send):
        """Handles one request or CANCEL (already read whole); `send` writes
        one packet to the client."""
        context = self._context_bytes(prolog)
        if prolog.message_type == CANCEL:
            self._cancels.append(prolog.image.hex())
            if context in self._open:
                self._open.remove(context)
            self._log("CANCEL for context id %s" % context.hex())
            self._write_record()
            return
        self._count += 1
        number = self._count
        self._open.append(context)
        self._peak = max(self._peak, len(self._open))
        answers = self._settings.rules.get(number, self._settings.rules.get("*", [("hold",)]))
        guid = prolog.option(OPTION_GUID)
        guid_options = [(OPTION_GUID, guid)] if guid is not None else []
        packets = []
        for answer in answers:
            kind = answer[0]
            if kind == "final":
                code = prolog.service_code if answer[1] is None else answer[1]
                packets.append(build_packet(prolog.message_type + 1, code, context, guid_options))
                self._close(context)
            elif kind == "partial":
                packets.append(build_packet(prolog.message_type + 1, answer[1], context,
                                            guid_options, flags=PARTIAL_FLAG))
            elif kind == "errorcomm":
                misc = struct.pack(">i", answer[1])
                packets.append(build_packet(ERRORCOMM, ERRORCOMM_SERVICE_CODE, context,
                                            [(OPTION_MISC_VALUE, misc)],
                                            payload=service_status_list(answer[2])))
                self._close(context)
        self._log("request %d (type %d, context id %s): %s"
                  % (number, prolog.message_type, context.hex(),
                     ", ".join(answer[0] for answer in answers)))
        if self._settings.disconnect_after == number:
            packets.append(build_packet(DISCONNECT, ERRORCOMM_SERVICE_CODE, bytes(4)))
            self._disconnects += 1
            self._log("sending DISCONNECT after request %d" % number)
        # The record is up to date before the client can see an answer.
        self._write_record()
        for packet in packets:
            send(packet)

    def _close(self, context):
        if context in self._open:
            self._open.remove(context)

    @staticmethod
    def _context_bytes(prolog):
        start = prolog.header_words * 4
        return bytes(prolog.image[start:start + prolog.context_words * 4])

    def _write_record(self):
        path = self._settings.record_path
        if not path:
            return
        record = {"requests": self._count, "unanswered": len(self._open),
                  "unanswered_peak": self._peak, "cancels": self._cancels,
                  "disconnects": self._disconnects}
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            json.dump(record, out)
        os.replace(temporary, path)
