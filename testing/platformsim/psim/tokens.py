"""The token service: tokens made and copied on request.

A request is a REQUEST (1214) with service code 113 and payload encoding 2
(BER).  Its payload is a `Request`: a universal SEQUENCE holding the choice
wrapper [0], holding the selection:
  [0] GenerateTokenRequest: IpAddress [0], UserInfo [1] (a choice: [0]
      LogonInfo or [2] UserSpecified, each UserName [0] and DomainName [1];
      [1] DirectoryServiceInfo: UserId [0], PropertyName [1]), AppInfo [2]
      (a choice: [0] AppNameAndKey: AppName [0], Key [1]; [1]
      DigitalSignature), AddressInfo [3] (items: deviceAddress [0],
      addressType [1]), UserSpecifiedAddress [4]
  [1] GenerateNuvrelTokenRequest: Uuid [0], IpAddress [1]
  [2] CloneTokenRequest: original [0], numCopies [1]

Each answer is a RESPONSE (1215), service code 113, payload encoding 2,
with the request's context-id word and its option 26 (the request GUID)
when the request carried one.  Its payload is a `Response`: the universal
SEQUENCE, the wrapper [0], then [0] GenerateTokenResponse (for generate
requests) or [1] CloneTokenResponse (for clone requests), each a choice
wrapped in [0] again: [0] ErrorInfo (Code [0], Source [1], Category [2],
Message [3], Subcategory [4]) or [1] Token (a text; for a clone, a
constructed node of one UTF8String per copy).

The token made for a generate request tells what the request carried:
"sim-token:" followed by "name=value" pieces joined by ";", in this order,
each only when the request had it:
  kind      logon, directory, manual (the UserInfo alternative)
  user      UserName (logon, manual) or UserId (directory)
  domain    DomainName
  property  PropertyName
  app       AppName
  ip        IpAddress (also when empty)
  address   UserSpecifiedAddress
so a client logged on as "ann" with the address 10.0.0.1 and no
application gets "sim-token:kind=logon;user=ann;ip=10.0.0.1".  The copies
of a clone request for the token T are "T#1", "T#2", ..., numCopies of them
(0 to MAX_COPIES; other counts get an ErrorInfo).

The answer to token request N (counted from 1 over the conversation) is
chosen by `--token N=ACTION`, else `--token *=ACTION`, else `token`:
  token     the answer above
  error     an ErrorInfo in place of the token: Code ERROR_CODE, Source
            ERROR_SOURCE, Category ERROR_CATEGORY, Message ERROR_MESSAGE,
            Subcategory ERROR_SUBCATEGORY
  empty     the GenerateTokenResponse or CloneTokenResponse with nothing
            selected (an empty wrapper)
  partial   the token answer with the partial flag (1) in its prolog flags,
            and nothing after it
  silent    no answer at all
  bad       a RESPONSE whose payload is the bytes BAD_PAYLOAD, which are
            no BER value
A request that cannot be read is answered with an ErrorInfo (Code 2,
Message "Malformed request") under GenerateTokenResponse.
"""

import re

from . import ber, metadata

TOKEN_SERVICE_CODE = 113
MAX_COPIES = 1000

ERROR_CODE = 101
ERROR_SOURCE = "platformsim"
ERROR_CATEGORY = "NOT_AUTHORIZED"
ERROR_SUBCATEGORY = "TOKEN_REFUSED"
ERROR_MESSAGE = "The simulator refuses this token request"
BAD_PAYLOAD = b"\xff\xff\xff\xff\x05"

ACTIONS = ("token", "error", "empty", "partial", "silent", "bad")

GENERATE = 0
NUVREL = 1
CLONE = 2


class RuleError(ValueError):
    pass


_KEY = re.compile(r"^(\*|[0-9]+)$")


def add_numbered_rule(rules, text, actions, what):
    """Adds `N=ACTION` or `*=ACTION` (one of `actions`) to `rules`, keyed by
    the request number N (from 1) or "*"; `what` names the requests."""
    key, separator, action = text.partition("=")
    if not separator or not _KEY.match(key):
        raise RuleError("expected N=ACTION or *=ACTION, got %r" % text)
    if action not in actions:
        raise RuleError("unknown action %r (%s)" % (action, ", ".join(actions)))
    if key != "*":
        key = int(key)
        if key < 1:
            raise RuleError("%s requests count from 1: %r" % (what, text))
    if key in rules:
        raise RuleError("%s request %s has two rules" % (what, key))
    rules[key] = action


class Settings:
    def __init__(self):
        self.rules = {}   # request number (or "*") -> action

    def add_rule(self, text):
        add_numbered_rule(self.rules, text, ACTIONS, "token")

    def action_for(self, number):
        return self.rules.get(number, self.rules.get("*", "token"))


def is_token_request(prolog):
    return (not prolog.short_form and prolog.message_type == metadata.REQUEST
            and prolog.service_code == TOKEN_SERVICE_CODE)


# ---- reading requests --------------------------------------------------------

def _selection(choice):
    """(selection id, node) of a choice node: its [0] wrapper holds the
    selected alternative; (None, None) for an empty wrapper."""
    if choice is None or not choice.constructed:
        raise ber.BerError("a choice is not constructed")
    wrapper = choice.child(0)
    if wrapper is None or not wrapper.constructed or len(wrapper.children) > 1:
        raise ber.BerError("a choice has no single [0] wrapper")
    if not wrapper.children:
        return None, None
    selected = wrapper.children[0]
    if selected.tag_class != ber.CONTEXT:
        raise ber.BerError("a selection is not context-specific")
    return selected.tag_number, selected


def _text(node, number):
    """The text member [number] of a sequence node, or None when absent."""
    member = node.child(number)
    return None if member is None else ber.text_of(member)


def parse_request(payload):
    """("generate", pieces) with the pieces of the token text in order,
    ("clone", original, copies) or ("nuvrel",); raises ber.BerError or
    UnicodeDecodeError for anything else."""
    root = ber.decode(payload)
    if root.tag_class != ber.UNIVERSAL or root.tag_number != ber.TAG_SEQUENCE \
            or not root.constructed:
        raise ber.BerError("the request is not a SEQUENCE")
    selection, node = _selection(root)
    if node is None or not node.constructed:
        raise ber.BerError("the request selects no record")
    if selection == CLONE:
        copies = node.child(1)
        if copies is None or copies.constructed:
            raise ber.BerError("numCopies is missing")
        return ("clone", _text(node, 0) or "", ber.integer_value(copies.content))
    if selection == NUVREL:
        return ("nuvrel",)
    if selection != GENERATE:
        raise ber.BerError("unknown selection [%s]" % selection)
    pieces = []
    user_info = node.child(1)
    if user_info is not None:
        kind, user = _selection(user_info)
        if user is not None:
            if not user.constructed:
                raise ber.BerError("UserInfo holds no record")
            if kind in (0, 2):
                pieces += [("kind", "logon" if kind == 0 else "manual"),
                           ("user", _text(user, 0)), ("domain", _text(user, 1))]
            elif kind == 1:
                pieces += [("kind", "directory"), ("user", _text(user, 0)),
                           ("property", _text(user, 1))]
    app_info = node.child(2)
    if app_info is not None:
        kind, app = _selection(app_info)
        if kind == 0 and app is not None and app.constructed:
            pieces.append(("app", _text(app, 0)))
    pieces.append(("ip", _text(node, 0) or ""))
    pieces.append(("address", _text(node, 4)))
    return ("generate", [(name, value) for name, value in pieces if value is not None])


def token_text(pieces):
    return "sim-token:" + ";".join("%s=%s" % piece for piece in pieces)


# ---- writing answers ---------------------------------------------------------

def _wrapped(tag_number, alternative):
    """A choice member [tag_number] holding its [0] wrapper, which holds
    `alternative` (or nothing)."""
    inner = [alternative] if alternative is not None else []
    return ber.seq(ber.CONTEXT, tag_number, [ber.seq(ber.CONTEXT, 0, inner)])


def _utf8(tag_class, number, text):
    return ber.prim(tag_class, number, text.encode("utf-8"))


def error_info(code, source, category, message, subcategory):
    return ber.seq(ber.CONTEXT, 0, [
        ber.prim(ber.CONTEXT, 0, ber.integer_octets(code)), _utf8(ber.CONTEXT, 1, source),
        _utf8(ber.CONTEXT, 2, category), _utf8(ber.CONTEXT, 3, message),
        _utf8(ber.CONTEXT, 4, subcategory)])


def response_payload(response, alternative):
    """A `Response` selecting `response` (0 generate, 1 clone), whose own
    choice holds `alternative` (None: nothing selected)."""
    return ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE,
                              [ber.seq(ber.CONTEXT, 0, [_wrapped(response, alternative)])]))


def _scripted_error():
    return error_info(ERROR_CODE, ERROR_SOURCE, ERROR_CATEGORY, ERROR_MESSAGE, ERROR_SUBCATEGORY)


class TokenService:
    """The token requests of one conversation."""

    def __init__(self, settings, log):
        self._settings = settings
        self._log = log
        self._count = 0

    def replies(self, prolog, payload):
        """The packets that answer one token request (possibly none)."""
        self._count += 1
        action = self._settings.action_for(self._count)
        if action == "silent":
            self._log("token request %d: no answer" % self._count)
            return []
        if action == "bad":
            self._log("token request %d: answering with bytes that are no BER" % self._count)
            return [self._reply(prolog, BAD_PAYLOAD, False)]
        self._log("token request %d: %s" % (self._count, action))
        response, answer = self._answer(prolog, payload, action)
        return [self._reply(prolog, response_payload(response, answer), action == "partial")]

    def _answer(self, prolog, payload, action):
        """(response selection, alternative node) for the request."""
        if metadata.payload_encoding(prolog) != metadata.ENCODING_BER:
            self._log("token request in encoding %d; answering with an error"
                      % metadata.payload_encoding(prolog))
            return 0, error_info(2, ERROR_SOURCE, "BAD_ARGS", "BER requests only", "")
        try:
            request = parse_request(payload)
        except (ber.BerError, UnicodeDecodeError) as error:
            self._log("unreadable token request: %s" % error)
            return 0, error_info(2, ERROR_SOURCE, "BAD_ARGS", "Malformed request", "")
        response = 1 if request[0] == "clone" else 0
        if action == "error":
            return response, _scripted_error()
        if action == "empty":
            return response, None
        if request[0] == "nuvrel":
            return 0, error_info(3, ERROR_SOURCE, "BAD_ARGS", "Not served", "")
        if request[0] == "clone":
            original, copies = request[1], request[2]
            if not 0 <= copies <= MAX_COPIES:
                self._log("clone of %d copies refused" % copies)
                return 1, error_info(4, ERROR_SOURCE, "BAD_ARGS",
                                     "numCopies out of range: %d" % copies, "")
            self._log("cloning a token %d times" % copies)
            return 1, ber.seq(ber.CONTEXT, 1, [
                _utf8(ber.UNIVERSAL, ber.TAG_UTF8_STRING, "%s#%d" % (original, number))
                for number in range(1, copies + 1)])
        token = token_text(request[1])
        self._log("generated %s" % token)
        return 0, _utf8(ber.CONTEXT, 1, token)

    @staticmethod
    def _reply(prolog, payload, partial):
        return metadata.build_reply(prolog, payload, partial, service_code=TOKEN_SERVICE_CODE)
