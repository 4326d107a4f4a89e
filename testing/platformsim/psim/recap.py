"""Recap requests (RECAP 1294) as a platform server handles them.

Active once a mode or a record is given (`--recap MODE`, `--recap-record
FILE`).  A RecapRequest is read from its BER payload (psim/ber.py):

  RecapRequest  SEQUENCE { [0] recapList: { SEQUENCE { [0] subscriptionHandle
                INTEGER, [1] resumeFrom OPTIONAL } ... } }

and answered by a RECAP_RESPONSE (1295) carrying the request's context-id
words as they came and, when the request had one, its GUID option (26):

  RecapResponse SEQUENCE { [0] recapResults: { SEQUENCE { [0]
                subscriptionHandle, [1] resultCode SEQUENCE { [0] result } }
                ... } }

The mode says how:

  ok           one FINAL answer, result 0 per handle; then one
               SUBSCRIPTION_DATA message (1213, written by psim/events.py)
               holding the recap of each handle's stream
  error        one FINAL answer, result 2 per handle; no data
  undecodable  one FINAL answer whose payload is not BER; no data
  silence      no answer, no data

The stream of a handle is the one named by `--recap-stream HANDLE=STREAM`,
else the handle itself.  `--recap-events` shapes the recap of one stream:

  whole   one self-describing event of id 9999 without extension
  parts   three self-describing events of id 1, each with an extension word
          holding the recap bit (initpaintType 1) and the eventSubType 1, 2
          and 3 (first, middle and last part)

Every recap event carries one LONG field (id 1) whose value is the handle.

`--recap-record FILE` keeps, per client in order of arrival, the handles of
each recap request it sent ({"clients": [{"requests": [[5], [6]]}]}); a
request whose payload does not read is recorded as null.  The file is
rewritten whole (by rename) when a client begins and after every request.
"""

import json
import os

from . import ber, events, requests

RECAP = 1294
RECAP_RESPONSE = 1295
MODES = ("ok", "error", "undecodable", "silence")
SHAPES = ("whole", "parts")
BER_ENCODING = 2
RECAP_EVENT_ID = 9999
PART_EVENT_ID = 1
LONG = 4


class SettingsError(ValueError):
    pass


class Settings:
    def __init__(self):
        self.mode = None
        self.record_path = None
        self.streams = {}    # handle -> stream id
        self.shape = "whole"

    @property
    def active(self):
        return self.mode is not None or self.record_path is not None

    def set_mode(self, mode):
        if mode not in MODES:
            raise SettingsError("unknown mode %r (%s)" % (mode, ", ".join(MODES)))
        self.mode = mode

    def set_shape(self, shape):
        if shape not in SHAPES:
            raise SettingsError("unknown shape %r (%s)" % (shape, ", ".join(SHAPES)))
        self.shape = shape

    def add_stream(self, text):
        handle, separator, stream = text.partition("=")
        try:
            if not separator:
                raise ValueError(text)
            self.streams[int(handle)] = int(stream)
        except ValueError:
            raise SettingsError("expected HANDLE=STREAM (numbers), got %r" % text) from None


def handles(prolog):
    return not prolog.short_form and prolog.message_type == RECAP


def read_handles(payload):
    """The subscription handles of a RecapRequest; raises ber.BerError."""
    root = ber.decode(payload)
    if root.tag_class != ber.UNIVERSAL or root.tag_number != ber.TAG_SEQUENCE:
        raise ber.BerError("the request is not a SEQUENCE")
    recap_list = root.child(0)
    if recap_list is None:
        return []
    if not recap_list.constructed:
        raise ber.BerError("recapList is not constructed")
    found = []
    for entry in recap_list.children:
        if not entry.constructed:
            raise ber.BerError("a recap entry is not constructed")
        handle = entry.child(0)
        if handle is None or handle.constructed:
            raise ber.BerError("subscriptionHandle missing or constructed")
        found.append(ber.integer_value(handle.content))
    return found


def response_payload(handles_read, result):
    """The BER of a RecapResponse with `result` for each handle."""
    results = []
    for handle in handles_read:
        results.append(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, [
            ber.prim(ber.CONTEXT, 0, ber.integer_octets(handle)),
            ber.seq(ber.CONTEXT, 1, [ber.prim(ber.CONTEXT, 0, ber.integer_octets(result))])]))
    return ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE,
                              [ber.seq(ber.CONTEXT, 0, results)]))


def recap_events(stream, handle, shape):
    """The events (psim/events.py's form) of the recap of one stream."""
    fields = [{"id": 1, "type": LONG, "value": handle}]
    if shape == "whole":
        return [{"format": 0, "streamId": stream, "eventId": RECAP_EVENT_ID, "fields": fields}]
    return [{"format": 0, "streamId": stream, "eventId": PART_EVENT_ID,
             "extension": {"initpaintType": 1, "eventSubType": part}, "fields": fields}
            for part in (1, 2, 3)]


class Record:
    """Shared by the conversations of one run."""

    def __init__(self, path):
        self._path = path
        self._clients = []
        self._write()

    def begin_client(self):
        self._clients.append({"requests": []})
        self._write()

    def add(self, handles_read):
        if self._clients:
            self._clients[-1]["requests"].append(handles_read)
            self._write()

    def _write(self):
        temporary = self._path + ".tmp"
        with open(temporary, "w") as out:
            json.dump({"clients": self._clients}, out)
        os.replace(temporary, self._path)


class Handler:
    """The recap requests of one conversation."""

    def __init__(self, settings, log, record=None):
        self._settings = settings
        self._log = log
        self._record = record
        if record is not None:
            record.begin_client()

    def on_packet(self, prolog, payload, send):
        mode = self._settings.mode or "ok"
        context = bytes(prolog.image[prolog.header_words * 4:
                                     (prolog.header_words + prolog.context_words) * 4])
        guid = prolog.option(requests.OPTION_GUID)
        options = [(requests.OPTION_GUID, guid)] if guid is not None else []
        try:
            handles_read = read_handles(payload)
        except (ber.BerError, IndexError) as error:
            self._log("unreadable recap request: %s" % error)
            handles_read = None
        if self._record is not None:
            self._record.add(handles_read)
        self._log("recap request of %s: %s" % (handles_read, mode))
        if mode == "silence" or handles_read is None:
            return

        def packet(body):
            return requests.build_packet(RECAP_RESPONSE, prolog.service_code, context, options,
                                         payload=body, encoding=BER_ENCODING)

        if mode == "undecodable":
            send(packet(b"\x30\x80\xA0\x80\x02\x09"))
            return
        send(packet(response_payload(handles_read, 2 if mode == "error" else 0)))
        if mode != "ok" or not handles_read:
            return
        data = []
        for handle in handles_read:
            data.extend(recap_events(self._settings.streams.get(handle, handle), handle,
                                     self._settings.shape))
        send(events.message(data))
