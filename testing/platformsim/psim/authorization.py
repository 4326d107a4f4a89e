"""The record of the back-end authorization requests (AUTHORIZATION_REQUEST,
message type 1227) and permission requests (REQUEST 1214 with service code
14871) that clients send (`--authorization-record FILE`).

Each authorization request in the prolog framing adds one line to the file,
flushed at once: a JSON object with
  message_type  1227
  service_code  the prolog's service code (the operation's serviceId)
  version       "MAJOR.MINOR" of the prolog
  encoding      the payload encoding (low nibble of byte 16)
  flags         the prolog flags (bytes 18-19)
  options       every option as [type, value in hexadecimal], in order
  src_addr      the SRC_ADDR (5) value in hexadecimal, or null
  timeout       the TIMEOUT (2) value as an unsigned number, or null
  user_agent    the USER_AGENT_INFO (9) text without its NUL padding, or null
  payload       the payload in hexadecimal
  service, operation
                the served service and its authorization operation
                (isAuthorizationRequest) whose serviceId is the service
                code, or null when none is served
  request       the payload decoded by that operation's request type (below),
                or null
  members       the request's members: those of the request selection's
                element when the operation names one, else of the request
                itself; null when the payload could not be decoded
  error         why the payload could not be decoded, or null

Decoding follows the served schema, through psim/elementtree.py's reader:
a sequence is an object of its members by name, a choice an object of its
one selection, arrays lists, and values as that module says.

Each permission request adds a line with message_type (1214),
service_code, encoding, payload, members (the PermissionRequest's members
by name: CanonicalName, UserName, AppName, ServiceName as texts, UpdateTime
as a number, each only when present; null when undecodable) and error.

psim/authorizer.py answers both kinds of request.
"""

import json
import struct

from . import ber
from .elementtree import DecodeError, Schema
from .elementtree import children as _children
from .elementtree import value as _value

AUTHORIZATION_REQUEST = 1227
OPTION_TIMEOUT = 2
OPTION_SRC_ADDR = 5
OPTION_USER_AGENT_INFO = 9


def is_authorization_request(prolog):
    return not prolog.short_form and prolog.message_type == AUTHORIZATION_REQUEST


def find_operation(definitions, service_code):
    """(service name, operation element, definition) of the authorization
    operation whose serviceId is `service_code`; None when none is served."""
    for service_name, definition in sorted(definitions.items()):
        for service in _children(definition.root, "service"):
            if service.attrib.get("name") != service_name:
                continue
            for operation in _children(service, "operation"):
                service_id = _value(operation, "serviceId")
                authorizing = _value(operation, "isAuthorizationRequest") in ("true", "1")
                if authorizing and service_id is not None and int(service_id) == service_code:
                    return service_name, operation, definition
    return None


def describe(prolog, payload, definitions):
    """The record entry of one AUTHORIZATION_REQUEST (a dict)."""
    timeout = prolog.option(OPTION_TIMEOUT)
    src_addr = prolog.option(OPTION_SRC_ADDR)
    user_agent = prolog.option(OPTION_USER_AGENT_INFO)
    entry = {
        "message_type": prolog.message_type,
        "service_code": prolog.service_code,
        "version": "%d.%d" % (prolog.major, prolog.minor),
        "encoding": prolog.image[16] & 0x0F,
        "flags": struct.unpack(">H", prolog.image[18:20])[0],
        "options": [[option_type, value.hex()] for option_type, value in prolog.options],
        "src_addr": None if src_addr is None else src_addr.hex(),
        "timeout": struct.unpack(">I", timeout)[0] if timeout is not None and len(timeout) == 4
        else None,
        "user_agent": None if user_agent is None
        else user_agent.rstrip(b"\0").decode("utf-8", "replace"),
        "payload": payload.hex(),
        "service": None, "operation": None, "request": None, "members": None, "error": None,
    }
    found = find_operation(definitions, prolog.service_code)
    if found is None:
        entry["error"] = "no authorization operation with serviceId %d" % prolog.service_code
        return entry
    service_name, operation, definition = found
    entry["service"] = service_name
    entry["operation"] = operation.attrib.get("name", _value(operation, "name"))
    request_type = _value(operation, "request") or ""
    selection = _value(operation, "requestSelection")
    try:
        root = ber.decode(payload)
        if root.tag_class != ber.UNIVERSAL or root.tag_number != ber.TAG_SEQUENCE:
            raise DecodeError("the payload is not a universal SEQUENCE")
        request = Schema(definition).decode(root, request_type)
        members = request.get(selection) if selection else request
        if not isinstance(members, dict):
            raise DecodeError("the request does not select %s" % selection)
    except (ber.BerError, DecodeError, UnicodeDecodeError, KeyError, ValueError) as error:
        entry["error"] = str(error) or type(error).__name__
        return entry
    entry["request"] = request
    entry["members"] = members
    return entry


class AuthorizationRecord:
    def __init__(self, path):
        self._file = open(path, "w", encoding="utf-8")

    def write(self, entry):
        self._file.write(json.dumps(entry, sort_keys=True) + "\n")
        self._file.flush()

    def close(self):
        self._file.close()
