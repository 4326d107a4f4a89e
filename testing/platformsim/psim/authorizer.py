"""The back end's answers to authorization: authorization responses, the
permission service and pushed authorization updates.

Authorization requests (AUTHORIZATION_REQUEST, 1227).  The serviceId (the
prolog's service code) picks the protocol: 99 is V2, every other value VC.
The answer to authorization request N (counted from 1 over the
conversation) is chosen by `--authorize N=ACTION`, else `--authorize
*=ACTION`, else `success`:

  success   V2: an AUTHORIZATION_RESPONSE (1228) holding three parts, then
            option 13; VC: a message of type 1058 whose payload is the
            AuthorizationSuccess message itself, with option 13
  refuse    V2: a 1228 whose part 1 has status REFUSAL_STATUS and no token
            and whose part 3 is AuthorizationFailure; VC: a 1228 whose
            payload is the AuthorizationFailure message itself
  silent    no answer at all

With `--request` rules and no `--authorize` rule, 1227s are requests like
any other (psim/requests.py) and get none of these answers.

Every answer carries the request's context-id words as they came, service
code = the request's, payload encoding 2 (BER), flags 0, and the options:
13 (PROTOCOL_OPTION_AUTH_USER_INFO, on a success only) and the request's
GUID option (26) when it had one.

Parts of a V2 payload: each a 40-byte header (bytes 0-3 the data length N,
bytes 8-11 the part type, both big-endian unsigned; the rest zero) followed
by the N data bytes; the next part starts right after them.
  part 1  BER AuthorizationResponseControl: status [0], tokenType [1] =
          TOKEN_TYPE, token [2] = "sim-auth:N" (N the request's number;
          left out on a refusal)
  part 2  BER AuthorizationResponsePrivileges: eids [0] = EIDS, consumesvcs
          [2] = CONSUMED_SERVICES (lists of UNIVERSAL INTEGERs)
  part 3  the message for the application: BER of the operation's response,
          the choice Response of "//kvr/apiauth" selecting [0]
          AuthorizationSuccess (empty) or [1] AuthorizationFailure {reason
          [0]: code [0] = REFUSAL_STATUS, source [1], category [2],
          subcategory [3], message [4] = REFUSAL_MESSAGE}

Option 13 in its text form: bytes 0-3 the text's length L (big-endian),
bytes 4-7 zero, the text from byte 8, one zero byte, zero padding to a
word.  The text is "U=<uuid>,A=0" (uuid: the request's uuid member when it
is positive, else USER_NUMBER), then ",NU=<user>" and ",NA=<app>" when the
request's token is one of the token service's (psim/tokens.py; a copy
"T#n" counts as T) that names a user or an application.

The permission service.  A REQUEST (1214) with service code 14871 carries a
BER `Request` selecting [0] PermissionRequest (CanonicalName [0], UserName
[1], AppName [2], UpdateTime [3], ServiceName [4]).  The answer to
permission request N is chosen by `--permission N=ACTION`, else
`--permission *=ACTION`, else `grant`; each is a RESPONSE (1215), service
code 14871, encoding 2, with the request's context-id word and GUID option:

  grant     a `Response` selecting [0] PermissionResponse: Permissions [0]
            holding one UserPermissions: ServiceName [0] = PERMISSION_SERVICE,
            ConsumeEids [3] = EIDS, ConsumeServices [7] = CONSUMED_SERVICES,
            ServiceInfos [9] holding one ServiceInformation: CatalogId [0] =
            CATALOG_ID, PermissionId [1] = 1, ServiceCode [2] =
            CONSUMED_SERVICES[0], CanConsume [3] true, CanPublish [4] false
  publish:CODE[,CODE...]
            grant, and the right to publish to each service code given:
            PublishServices [8] = the codes (after ConsumeServices), and
            after the first ServiceInformation one more per code, in order:
            CatalogId [0] = CATALOG_ID, PermissionId [1] = 1, ServiceCode
            [2] = the code, CanConsume [3] false, CanPublish [4] true
  error     a `Response` selecting [2] ErrorInfo: code [0] = REFUSAL_STATUS,
            message [1] = REFUSAL_MESSAGE, category [2], subcategory [3],
            source [4]
  silent    no answer

Authorization updates (1235).  SIGHUP (psim/control.py) asks the simulator
to revoke the authorization of the identity it last answered with success
on the current connection: it sends, as soon as it is waiting for the
client, an AUTHORIZATION_UPDATE (1235) with service code = that request's,
one context-id word 0, payload encoding 2, option 6 (DEST_ADDR) holding
that request's SRC_ADDR value (one address entry: length 3 words, type 0,
the identity's 8-byte tag), and two parts laid out as above:
  part 1 (type 1)  BER AuthorizationUpdate: eventId [0] = REVOKED_EVENT_ID,
                   data [1] = the choice AuthorizationUpdateInfo selecting
                   [0] revoked {reason [0] = REVOKE_REASON}
  part 2 (type 3)  BER of the event AuthorizationRevoked: reason [0] as in
                   AuthorizationFailure, code REVOKE_REASON, message
                   REVOKE_MESSAGE
The identity is then forgotten; with none left, SIGHUP sends nothing.
"""

import struct

from . import ber, metadata, requests, tokens

V2_SERVICE_ID = 99
AUTHORIZATION_RESPONSE = 1228
VC_AUTHORIZATION_RESPONSE = 1058
AUTHORIZATION_UPDATE = 1235
PERMISSION_SERVICE_CODE = 14871

OPTION_DEST_ADDR = 6
OPTION_SRC_ADDR = 5
OPTION_AUTH_USER_INFO = 13
OPTION_GUID = 26

PART_CONTROL = 1
PART_PRIVILEGES = 2
PART_USER_RESPONSE = 3

TOKEN_TYPE = 1
USER_NUMBER = 4242
EIDS = (1001, 1002)
CONSUMED_SERVICES = (90, 14871)
CATALOG_ID = 77
PERMISSION_SERVICE = "//zelqor/mktdata"
REFUSAL_STATUS = 3
REFUSAL_SOURCE = "platformsim"
REFUSAL_CATEGORY = "NOT_AUTHORIZED"
REFUSAL_SUBCATEGORY = "REFUSED"
REFUSAL_MESSAGE = "The simulator refuses this authorization"
REVOKED_EVENT_ID = 1
REVOKE_REASON = 5
REVOKE_MESSAGE = "The simulator revokes this authorization"

AUTHORIZE_ACTIONS = ("success", "refuse", "silent")
PERMISSION_ACTIONS = ("grant", "error", "silent")
PUBLISH = "publish"


RuleError = tokens.RuleError


class Settings:
    def __init__(self):
        self.authorize = {}    # request number (or "*") -> action
        self.permission = {}

    def add_authorize_rule(self, text):
        tokens.add_numbered_rule(self.authorize, text, AUTHORIZE_ACTIONS, "authorization")

    def add_permission_rule(self, text):
        action = text.partition("=")[2]
        actions = PERMISSION_ACTIONS
        if action.startswith(PUBLISH + ":"):
            publish_codes(action)  # refuses codes that are no numbers
            actions += (action,)
        tokens.add_numbered_rule(self.permission, text, actions, "permission")

    def authorize_action(self, number):
        return self.authorize.get(number, self.authorize.get("*", "success"))

    def permission_action(self, number):
        return self.permission.get(number, self.permission.get("*", "grant"))


def publish_codes(action):
    """The service codes of a `publish:CODE[,CODE...]` action; () for any
    other action."""
    if not action.startswith(PUBLISH + ":"):
        return ()
    try:
        codes = tuple(int(code, 0) for code in action[len(PUBLISH) + 1:].split(","))
    except ValueError:
        raise RuleError("publish:CODE[,CODE...] takes service codes, got %r" % action) from None
    if not all(-(1 << 31) <= code < (1 << 31) for code in codes):
        raise RuleError("a service code fits a 32-bit signed int: %r" % action)
    return codes


def is_permission_request(prolog):
    return (not prolog.short_form and prolog.message_type == metadata.REQUEST
            and prolog.service_code == PERMISSION_SERVICE_CODE)


# ---- values ------------------------------------------------------------------

def _int(number, value):
    return ber.prim(ber.CONTEXT, number, ber.integer_octets(value))


def _text(number, text):
    return ber.prim(ber.CONTEXT, number, text.encode("utf-8"))


def _ints(number, values):
    return ber.seq(ber.CONTEXT, number, [ber.prim(ber.UNIVERSAL, ber.TAG_INTEGER,
                                                  ber.integer_octets(v)) for v in values])


def _record(children):
    return ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, children))


def _choice(selection, children):
    """A choice's content: the [0] wrapper holding [selection]."""
    return [ber.seq(ber.CONTEXT, 0, [ber.seq(ber.CONTEXT, selection, children)])]


def _reason(code, message):
    return ber.seq(ber.CONTEXT, 0, [
        _int(0, code), _text(1, REFUSAL_SOURCE), _text(2, REFUSAL_CATEGORY),
        _text(3, REFUSAL_SUBCATEGORY), _text(4, message)])


def success_message():
    """The operation's Response selecting AuthorizationSuccess."""
    return _record(_choice(0, []))


def failure_message():
    """The operation's Response selecting AuthorizationFailure."""
    return _record(_choice(1, [_reason(REFUSAL_STATUS, REFUSAL_MESSAGE)]))


def control_data(status, token):
    children = [_int(0, status), _int(1, TOKEN_TYPE)]
    if token is not None:
        children.append(ber.prim(ber.CONTEXT, 2, token))
    return _record(children)


def privileges_data():
    return _record([_ints(0, EIDS), _ints(2, CONSUMED_SERVICES)])


def part(part_type, data):
    return struct.pack(">I4xI28x", len(data), part_type) + data


def user_info_option(text):
    """Option 13's value in its text form."""
    raw = text.encode("utf-8")
    value = struct.pack(">I4x", len(raw)) + raw + b"\0"
    return value + bytes((4 - len(value) % 4) % 4)


def user_info_text(members):
    """The scoped user id text for a request's decoded members (or None)."""
    members = members or {}
    uuid = members.get("uuid")
    text = "U=%d,A=0" % (uuid if isinstance(uuid, int) and uuid > 0 else USER_NUMBER)
    token = members.get("token")
    if isinstance(token, str) and token.startswith("sim-token:"):
        pieces = dict(piece.partition("=")[::2]
                      for piece in token[len("sim-token:"):].split("#")[0].split(";"))
        if pieces.get("user"):
            text += ",NU=" + pieces["user"]
        if pieces.get("app"):
            text += ",NA=" + pieces["app"]
    return text


def update_payload():
    update = _record([_int(0, REVOKED_EVENT_ID),
                      ber.seq(ber.CONTEXT, 1, _choice(0, [_int(0, REVOKE_REASON)]))])
    event = _record([_reason(REVOKE_REASON, REVOKE_MESSAGE)])
    return part(PART_CONTROL, update) + part(PART_USER_RESPONSE, event)


def _information(service_code, consume, publish):
    return ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, [
        _int(0, CATALOG_ID), _int(1, 1), _int(2, service_code),
        ber.prim(ber.CONTEXT, 3, b"\x01" if consume else b"\x00"),
        ber.prim(ber.CONTEXT, 4, b"\x01" if publish else b"\x00")])


def permission_response(action):
    if action == "error":
        return _record(_choice(2, [
            _int(0, REFUSAL_STATUS), _text(1, REFUSAL_MESSAGE), _text(2, REFUSAL_CATEGORY),
            _text(3, REFUSAL_SUBCATEGORY), _text(4, REFUSAL_SOURCE)]))
    published = publish_codes(action)
    members = [_text(0, PERMISSION_SERVICE), _ints(3, EIDS), _ints(7, CONSUMED_SERVICES)]
    if published:
        members.append(_ints(8, published))
    informations = [_information(CONSUMED_SERVICES[0], True, False)]
    informations += [_information(code, False, True) for code in published]
    members.append(ber.seq(ber.CONTEXT, 9, informations))
    permissions = ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, members)
    return _record(_choice(0, [ber.seq(ber.CONTEXT, 0, [permissions])]))


def parse_permission_request(payload):
    """The PermissionRequest's members by name (texts and UpdateTime);
    raises ber.BerError or UnicodeDecodeError."""
    selected = ber.top_selection(payload)
    if selected.tag_number != 0:
        raise ber.BerError("the request does not select PermissionRequest")
    members = {}
    for number, name in enumerate(("CanonicalName", "UserName", "AppName", "UpdateTime",
                                   "ServiceName")):
        node = selected.child(number)
        if node is None:
            continue
        if node.constructed:
            raise ber.BerError("%s is constructed" % name)
        members[name] = (ber.integer_value(node.content) if name == "UpdateTime"
                         else node.content.decode("utf-8"))
    return members


# ---- the conversation's authorizer ---------------------------------------------

def _context(prolog):
    start = prolog.header_words * 4
    return bytes(prolog.image[start:start + prolog.context_words * 4])


class Authorizer:
    """The authorization and permission requests of one conversation."""

    def __init__(self, settings, log):
        self._settings = settings
        self._log = log
        self._authorizations = 0
        self._permissions = 0
        self._authorized = []   # (service code, SRC_ADDR value) of the successes, in order

    def authorization_replies(self, prolog, members):
        """The packets that answer one 1227 whose decoded members (or None)
        are given."""
        self._authorizations += 1
        number = self._authorizations
        action = self._settings.authorize_action(number)
        v2 = prolog.service_code == V2_SERVICE_ID
        self._log("authorization request %d (%s): %s" % (number, "V2" if v2 else "VC", action))
        if action == "silent":
            return []
        options = []
        if action == "success":
            options.append((OPTION_AUTH_USER_INFO, user_info_option(user_info_text(members))))
            source = prolog.option(OPTION_SRC_ADDR)
            if source is not None:
                self._authorized.append((prolog.service_code, source))
        guid = prolog.option(OPTION_GUID)
        if guid is not None:
            options.append((OPTION_GUID, guid))
        if v2:
            message_type = AUTHORIZATION_RESPONSE
            if action == "success":
                payload = (part(PART_CONTROL, control_data(0, b"sim-auth:%d" % number))
                           + part(PART_PRIVILEGES, privileges_data())
                           + part(PART_USER_RESPONSE, success_message()))
            else:
                payload = (part(PART_CONTROL, control_data(REFUSAL_STATUS, None))
                           + part(PART_PRIVILEGES, privileges_data())
                           + part(PART_USER_RESPONSE, failure_message()))
        elif action == "success":
            message_type, payload = VC_AUTHORIZATION_RESPONSE, success_message()
        else:
            message_type, payload = AUTHORIZATION_RESPONSE, failure_message()
        return [requests.build_packet(message_type, prolog.service_code, _context(prolog),
                                      options, payload=payload,
                                      encoding=metadata.ENCODING_BER)]

    def permission_replies(self, prolog):
        self._permissions += 1
        action = self._settings.permission_action(self._permissions)
        self._log("permission request %d: %s" % (self._permissions, action))
        if action == "silent":
            return []
        return [metadata.build_reply(prolog, permission_response(action), False,
                                     service_code=PERMISSION_SERVICE_CODE)]

    def revocation(self):
        """The update revoking the identity last authorized, or None."""
        if not self._authorized:
            self._log("no authorized identity to revoke")
            return None
        service_code, source = self._authorized.pop()
        self._log("revoking the authorization of identity %s" % source[4:].hex())
        return requests.build_packet(AUTHORIZATION_UPDATE, service_code, bytes(4),
                                     [(OPTION_DEST_ADDR, source)], payload=update_payload(),
                                     encoding=metadata.ENCODING_BER)


def describe_permission(prolog, payload):
    """The record entry of one permission request (a dict)."""
    entry = {"message_type": prolog.message_type, "service_code": prolog.service_code,
             "encoding": metadata.payload_encoding(prolog), "payload": payload.hex(),
             "members": None, "error": None}
    try:
        entry["members"] = parse_permission_request(payload)
    except (ber.BerError, UnicodeDecodeError) as error:
        entry["error"] = str(error) or type(error).__name__
    return entry

