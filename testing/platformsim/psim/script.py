"""The script: what the simulator does at each step instead of behaving.

A step is a point where the simulator sends something:

  greeting          the legacy 88-byte ALIVE, sent as soon as the client connects
  grant             the CONNECTGRANT, sent after the CONNECTASK was read
  alive             the ALIVE sent right after the grant
  session           the start of the session, right after `alive`; sends
                    nothing unless an action says so (its message for
                    `stall` and `malformed` is the 24-byte prolog ALIVE)
  alive-response    every answer to an ALIVE_REQUEST
  alive-response/N  only the N-th answer (N from 1); takes precedence over
                    `alive-response`
  resolve           every answer of the metadata service to a resolve request
  download          every answer of the metadata service to a download
                    request (one per chunk)
  download/N        only the N-th of these answers (N from 1, counted over
                    the whole session); takes precedence over `download`
  subscribed        right after the answer to each subscription request
                    (1208, psim/routable.py); sends nothing unless an
                    action says so (its message for `stall` and
                    `malformed` is the 24-byte prolog ALIVE), so that
                    `events` reaches streams the client has just started
  opened            the same right after the answer to each open request
                    (1290)
  incoming          the same right after each message of the incoming plan
                    (psim/incoming.py)
  incoming/N        only after its N-th message (N from 1)

An action replaces the step's normal behaviour:

  silent     send nothing, now or later; keep reading (and dropping) what the
             client sends until it closes or the lifetime ends
  close      close the connection instead of sending
  stall[:N]  send the first N bytes of the step's message (by default half of
             it, rounded down), then behave as `silent`
  malformed  send the step's message with its length field (bytes 4-7) set
             to 4, below the 8-byte minimum of every packet, then behave as
             `silent`
  send:HEX   send these bytes (hexadecimal, spaces allowed) in place of the
             step's message, then carry on normally
  events:FILE
             send one subscription-data message (type 1213), or the
             admin data message (type 1253) when the file says so,
             written from the JSON event list in FILE (psim/events.py),
             plain or compacted as the file says, in place of the step's
             message, then carry on normally
  control:FILE
             send one SUBSCRIPTION_LOST (1212) or UPDATE_STREAMS (1293)
             message written from the JSON document in FILE
             (psim/streamcontrol.py), naming the streams this connection
             answered by their topics, in place of the step's message,
             then carry on normally
  pause[:S]  read nothing until the test sends SIGUSR1 (psim/control.py), at
             most S seconds when given (a number) and never past the
             lifetime, then behave normally: the client's bytes back up in
             the meantime (`session=pause` pauses right after the
             negotiation)

A script is given as `--at STEP=ACTION` options, one per step.
"""

import re

from . import events as eventsmod
from . import streamcontrol

STEPS = ("greeting", "grant", "alive", "session", "alive-response", "resolve", "download",
         "subscribed", "opened", "incoming")

SILENT = "silent"
CLOSE = "close"
STALL = "stall"
MALFORMED = "malformed"
SEND = "send"
PAUSE = "pause"
EVENTS = "events"
CONTROL = "control"


class ScriptError(ValueError):
    pass


class Action:
    def __init__(self, kind, count=None, data=None):
        self.kind = kind
        self.count = count   # stall: bytes to send (None: half the message)
        self.data = data     # send: the bytes
        self.seconds = None  # pause: the longest pause (None: no bound of its own)

    def __repr__(self):
        return "Action(%s, %r, %r)" % (self.kind, self.count, self.data)


_STEP_PATTERN = re.compile(
    r"^(greeting|grant|alive|session|alive-response|resolve|download|subscribed|opened|incoming)"
    r"(?:/([0-9]+))?$")
_ORDINAL_STEPS = ("alive-response", "download", "incoming")


def parse_action(text):
    if text in (SILENT, CLOSE, MALFORMED, STALL, PAUSE):
        return Action(text)
    if text.startswith(PAUSE + ":"):
        return _pause_for(text)
    if text.startswith(STALL + ":"):
        count = text[len(STALL) + 1:]
        if not count.isdigit():
            raise ScriptError("stall takes a byte count: %r" % text)
        return Action(STALL, count=int(count))
    if text.startswith(SEND + ":"):
        try:
            data = bytes.fromhex(text[len(SEND) + 1:])
        except ValueError:
            raise ScriptError("send takes hexadecimal bytes: %r" % text) from None
        if not data:
            raise ScriptError("send needs at least one byte: %r" % text)
        return Action(SEND, data=data)
    if text.startswith(EVENTS + ":"):
        try:
            data = eventsmod.load(text[len(EVENTS) + 1:])
        except eventsmod.EventsError as error:
            raise ScriptError(str(error)) from None
        return Action(EVENTS, data=data)
    if text.startswith(CONTROL + ":"):
        try:
            data = streamcontrol.load(text[len(CONTROL) + 1:])
        except streamcontrol.ControlError as error:
            raise ScriptError(str(error)) from None
        return Action(CONTROL, data=data)
    raise ScriptError("unknown action %r (silent, close, stall[:N], malformed, send:HEX, pause[:S], "
                      "events:FILE, control:FILE)" % text)


def _pause_for(text):
    try:
        seconds = float(text[len(PAUSE) + 1:])
    except ValueError:
        raise ScriptError("pause takes a number of seconds: %r" % text) from None
    if not 0 <= seconds <= 3600:
        raise ScriptError("pause takes 0 to 3600 seconds: %r" % text)
    action = Action(PAUSE)
    action.seconds = seconds
    return action


class Script:
    def __init__(self):
        self._actions = {}

    def add(self, text):
        """Adds one `STEP=ACTION`."""
        step, separator, action = text.partition("=")
        if not separator:
            raise ScriptError("expected STEP=ACTION, got %r" % text)
        match = _STEP_PATTERN.match(step)
        if not match:
            raise ScriptError("unknown step %r (%s, alive-response/N, download/N)"
                              % (step, ", ".join(STEPS)))
        name, ordinal = match.group(1), match.group(2)
        if ordinal is not None:
            if name not in _ORDINAL_STEPS:
                raise ScriptError("only alive-response, download and incoming take an ordinal: %r"
                                  % step)
            if int(ordinal) < 1:
                raise ScriptError("ordinals count from 1: %r" % step)
            key = (name, int(ordinal))
        else:
            key = (name, None)
        if key in self._actions:
            raise ScriptError("step %r is scripted twice" % step)
        self._actions[key] = parse_action(action)

    def action(self, step, ordinal=None):
        """The action for a step (its N-th occurrence for the steps that
        count), or
        None to behave normally."""
        if ordinal is not None and (step, ordinal) in self._actions:
            return self._actions[(step, ordinal)]
        return self._actions.get((step, None))
