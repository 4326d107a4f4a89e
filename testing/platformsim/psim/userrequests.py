"""User requests: the REQUESTs (1214) that applications send to the
request/response operations of the served services, answered by the
operation's schema.

A REQUEST in the prolog framing whose service code is the serviceId of a
served operation that is no authorization request is a user request (the
metadata, token and permission services answer their own codes first).
Its payload (encoding 2) is read by the operation's request type with
psim/elementtree.py, and its option 8 (REQUEST_INFO: 8 fixed bytes, then
the piece's pivot offset and the whole request's pivot total, unsigned
32-bit each) tells which piece of a split request it is.  The answer is a
RESPONSE (1215) on the request's service code, payload encoding 2, carrying
the request's first context-id word and its GUID option (26) when it had
one; its payload is the operation's response type holding, of the members
the type has:
  offset  option 8's offset (0 without the option)
  count   the number of values of the operation's pivot element in the
          piece (0 without a pivot)
  total   option 8's total (the count without the option)
A payload that cannot be read is logged and left unanswered.

`--resubmit request` answers the first user request with a RESUBMIT (1225)
that carries the request's payload, its time-out (2) and GUID options; the
client sends that payload again as a new request, which is answered as
usual.

With `--request` rules (psim/requests.py) a user request whose number has a
rule (or a `*` rule) is answered by the rule instead; the requests answered
here count in the rules' numbering too.
"""

import struct

from . import elementtree, metadata

REQUEST = 1214
RESPONSE = 1215
RESUBMIT = 1225
OPTION_TIMEOUT = 2
OPTION_REQUEST_INFO = 8
OPTION_GUID = 26
ENCODING_BER = 2


def request_info(prolog):
    """(offset, total) of option 8, or None without a readable one."""
    info = prolog.option(OPTION_REQUEST_INFO)
    if info is None or len(info) < 16:
        return None
    return struct.unpack(">II", info[8:16])


def find_operation(definitions, service_code):
    """(service name, operation element, definition) of the served
    operation, no authorization request, whose serviceId is
    `service_code`; None when there is none."""
    for service_name, definition in sorted(definitions.items()):
        for service in elementtree.children(definition.root, "service"):
            if service.attrib.get("name") != service_name:
                continue
            for operation in elementtree.children(service, "operation"):
                service_id = elementtree.value(operation, "serviceId")
                authorizing = elementtree.value(operation, "isAuthorizationRequest") in ("true",
                                                                                          "1")
                if not authorizing and service_id is not None and int(service_id) == service_code:
                    return service_name, operation, definition
    return None


class UserRequests:
    """The user requests of one conversation."""

    def __init__(self, definitions, resubmit, log):
        self._definitions = definitions
        self._resubmit = resubmit
        self._log = log

    def handles(self, prolog):
        return (not prolog.short_form and prolog.message_type == REQUEST
                and find_operation(self._definitions, prolog.service_code) is not None)

    def replies(self, prolog, payload):
        """The packets that answer one user request."""
        service_name, operation, definition = find_operation(self._definitions,
                                                             prolog.service_code)
        name = operation.attrib.get("name", elementtree.value(operation, "name"))
        if self._resubmit:
            self._resubmit = False
            self._log("asking for the %s request to %s to be sent again" % (name, service_name))
            return [metadata.build_reply(prolog, payload, False, RESUBMIT,
                                         (OPTION_TIMEOUT, OPTION_GUID), prolog.service_code)]
        schema = elementtree.Schema(definition)
        try:
            if prolog.image[16] & 0x0F != ENCODING_BER:
                raise elementtree.DecodeError("payload encoding %d" % (prolog.image[16] & 0x0F))
            request = schema.decode_payload(payload, elementtree.value(operation, "request") or "")
        except (elementtree.DecodeError, UnicodeDecodeError, KeyError, ValueError) as error:
            self._log("unreadable %s request to %s: %s; not answering"
                      % (name, service_name, error))
            return []
        pivot = elementtree.value(operation, "pivotElementName")
        values = request.get(pivot) if pivot else None
        count = len(values) if isinstance(values, list) else 0
        info = request_info(prolog)
        offset, total = info if info is not None else (0, count)
        response_type = elementtree.value(operation, "response") or ""
        members = {member[1] for member in schema.members(response_type)}
        answer = {key: number for key, number in
                  (("offset", offset), ("count", count), ("total", total)) if key in members}
        self._log("%s request to %s: offset %d, %d items of %d; answering"
                  % (name, service_name, offset, count, total))
        body = schema.encode_payload(answer, response_type)
        return [metadata.build_reply(prolog, body, False, RESPONSE, (OPTION_GUID,),
                                     prolog.service_code)]
