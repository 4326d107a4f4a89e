"""Echo requests: the platform's answer that a connection serves a service
code.

An ECHO_REQUEST (1247) is a long prolog with the probed service code and no
payload.  Its answer is the request's prolog with the type ECHO_RESPONSE
(1248): version, service code, context-id words and options (the request
GUID, option 26, among them) unchanged, no payload and no padding.  A
payload sent with the request is read and dropped.
"""

import struct

ECHO_REQUEST = 1247
ECHO_RESPONSE = 1248


def is_echo_request(prolog):
    return not prolog.short_form and prolog.message_type == ECHO_REQUEST


def response_for(request):
    """The ECHO_RESPONSE to a long-prolog ECHO_REQUEST."""
    image = bytearray(request.image)
    struct.pack_into(">H", image, 2, ECHO_RESPONSE)
    struct.pack_into(">I", image, 4, request.prolog_bytes)
    image[10] &= 0x3F  # no payload, so no padding
    return bytes(image)
