"""Bytes of the platform wire protocol, as the server writes and reads them.

Every multi-byte integer is big-endian; lengths counted in words count 32-bit
words.  Two framings exist:

* the prolog framing: a 20-byte fixed header (5 words), the context-id words,
  then option records (one header word: type and length in words including
  the header word, then the value), then the payload and 0-3 zero bytes of
  padding to complete its last word.  A peer may also send the 8-byte short
  prolog (byte 1 bit 7 set), which carries no context id, service code or
  options;
* the legacy framing: a fixed header of 88 bytes (long form) or 24 bytes
  (short form, byte 14 bit 0 set) with the message type in bytes 0-3 and the
  whole message length in bytes 4-7.

Nothing here touches a socket: the functions build and check byte strings.
"""

import struct

# Message types.
CONNECTASK = 951
CONNECTGRANT = 952
ALIVE = 984
ALIVE_REQUEST = 1280
ALIVE_RESPONSE = 1281

MESSAGE_NAMES = {
    CONNECTASK: "CONNECTASK",
    CONNECTGRANT: "CONNECTGRANT",
    ALIVE: "ALIVE",
    ALIVE_REQUEST: "ALIVE_REQUEST",
    ALIVE_RESPONSE: "ALIVE_RESPONSE",
}

# The service code of every negotiation message.
NEGOTIATION_SERVICE_CODE = 9

# Prolog option types used by the negotiation.
OPTION_SERVICE_KEY = 3            # the version text, 8 words
OPTION_SUPPORTED_ENCODINGS = 10   # {0, mask of compression schemes}

# Compression schemes the server can grant, by command-line name.
COMPRESSION_NONE = 0
COMPRESSION_ZLIB = 1
COMPRESSION_SCHEMES = {"none": COMPRESSION_NONE, "zlib": COMPRESSION_ZLIB}
COMPRESSION_NAMES = {0: "e_NONE", 1: "e_ZLIB", 2: "e_LZW", 3: "e_LZ4"}

# The kind field of the connect message.
CONNECT_KIND_ASK = 1
CONNECT_KIND_GRANT = 16

PROLOG_HEADER_BYTES = 20
SHORT_PROLOG_BYTES = 8
LEGACY_LONG_HEADER_BYTES = 88
LEGACY_SHORT_HEADER_BYTES = 24
CONNECT_MSG_FIXED_BYTES = 24

# Packet limits.
MIN_PACKET_BYTES = 8
NEGOTIATION_PACKET_LIMIT = 65537      # negotiation packets of this size or more are refused
SESSION_PACKET_LIMIT = 104857600      # session packets announced at this size or more are refused
SESSION_TYPE_RANGE = (900, 1999)      # session packets must carry a type in this range

WHITE_SPACE = b"\t\n\x0b\x0c\r "


class WireError(Exception):
    """Bytes that break the layout; the text says what is wrong."""


def message_name(message_type):
    return MESSAGE_NAMES.get(message_type, "type %d" % message_type)


def padding_for(num_bytes):
    """Zero bytes that complete the last word of `num_bytes` bytes."""
    return (4 - num_bytes % 4) % 4


# ---------------------------------------------------------------------------
# Prolog framing

def build_prolog(major, minor, message_type, service_code, options=(), payload_bytes=0):
    """The long prolog image: one context-id word of 0, the given options
    (pairs of type and value; each value a whole number of words) and the
    packet length and padding of a payload of `payload_bytes` bytes.
    Version 1.0 is written as 1.6."""
    if (major, minor) == (1, 0):
        minor = 6
    option_bytes = b""
    for option_type, value in options:
        if len(value) % 4:
            raise ValueError("option value must fill whole words")
        option_bytes += struct.pack(">HH", option_type, 1 + len(value) // 4) + value
    prolog_words = 5 + 1 + len(option_bytes) // 4
    padding = padding_for(payload_bytes)
    packet_bytes = prolog_words * 4 + payload_bytes + padding
    header = struct.pack(">BBHIHBBIBBH",
                         major & 0x0F, minor & 0x0F, message_type, packet_bytes,
                         prolog_words, (padding << 6) | 1, 5, service_code, 0, 0, 0)
    return header + struct.pack(">I", 0) + option_bytes


class Prolog:
    """A received prolog: its fields, its image and its options."""

    def __init__(self, image, short_form, major, minor, message_type, packet_bytes,
                 prolog_bytes, header_words, context_words, padding, service_code, options):
        self.image = image
        self.short_form = short_form
        self.major = major
        self.minor = minor
        self.message_type = message_type
        self.packet_bytes = packet_bytes
        self.prolog_bytes = prolog_bytes
        self.header_words = header_words
        self.context_words = context_words
        self.padding = padding
        self.service_code = service_code
        self.options = options

    @property
    def payload_bytes(self):
        return self.packet_bytes - self.padding - self.prolog_bytes

    def option(self, option_type):
        """The value of the first option of that type, or None."""
        for found_type, value in self.options:
            if found_type == option_type:
                return value
        return None


def parse_short_prolog(header8):
    """The 8-byte short prolog."""
    major = header8[0] & 0x0F
    minor = header8[1] & 0x0F
    padding = (header8[1] >> 5) & 0x03
    message_type, packet_bytes = struct.unpack(">HI", header8[2:8])
    return Prolog(bytes(header8), True, major, minor, message_type, packet_bytes,
                  SHORT_PROLOG_BYTES, 0, 0, padding, 0, [])


def check_long_header(header20):
    """Checks the fixed header of a long prolog; returns the prolog length
    in bytes.  Raises WireError for a header that does not hold together."""
    (packet_bytes, prolog_words, context_byte,
     header_words) = struct.unpack(">IHBB", header20[4:12])
    context_words = context_byte & 0x3F
    if header_words < 5:
        raise WireError("header length %d words is below 5" % header_words)
    if prolog_words < header_words:
        raise WireError("prolog length %d words is below the header length %d"
                        % (prolog_words, header_words))
    if packet_bytes < prolog_words * 4:
        raise WireError("packet length %d is below the prolog length %d"
                        % (packet_bytes, prolog_words * 4))
    if context_words < 1 or context_words >= header_words:
        raise WireError("context-id word count %d is not within 1 to %d"
                        % (context_words, header_words - 1))
    if header_words + context_words > prolog_words:
        raise WireError("header and context id (%d words) run past the prolog (%d words)"
                        % (header_words + context_words, prolog_words))
    return prolog_words * 4


def parse_long_prolog(image):
    """A complete long prolog image (its length checked by
    check_long_header); walks the options.  Raises WireError."""
    (major_byte, minor_byte, message_type, packet_bytes, prolog_words,
     context_byte, header_words, service_code) = struct.unpack(">BBHIHBBI", image[:16])
    context_words = context_byte & 0x3F
    position = (header_words + context_words) * 4
    end = prolog_words * 4
    options = []
    while position < end:
        if end - position < 4:
            raise WireError("option header cut off at byte %d" % position)
        option_type, option_words = struct.unpack(">HH", image[position:position + 4])
        if option_words == 0:
            raise WireError("option of type %d has length 0" % option_type)
        if position + option_words * 4 > end:
            raise WireError("option of type %d (%d words) runs past the prolog"
                            % (option_type, option_words))
        options.append((option_type, bytes(image[position + 4:position + option_words * 4])))
        position += option_words * 4
    return Prolog(bytes(image), False, major_byte & 0x0F, minor_byte & 0x0F, message_type,
                  packet_bytes, end, header_words, context_words, (context_byte >> 6) & 0x03,
                  service_code, options)


def alive_response_for(request):
    """The answer to an ALIVE_REQUEST: the request's prolog with the type
    1281, every context-id word and option unchanged, and no payload.  A
    short-form request gets a long prolog of its version."""
    if request.short_form:
        return build_prolog(request.major, request.minor, ALIVE_RESPONSE, 0)
    image = bytearray(request.image)
    struct.pack_into(">H", image, 2, ALIVE_RESPONSE)
    struct.pack_into(">I", image, 4, request.prolog_bytes)
    image[10] &= 0x3F  # no payload, so no padding
    return bytes(image)


# ---------------------------------------------------------------------------
# Legacy framing

def build_legacy_header(message_type, message_bytes, service_key=b"", context=b"\0\0\0\0",
                        alive_version=None):
    """An 88-byte legacy header (long form): type, length, context id,
    service code 9 and the 32-byte service key (zero-filled); an ALIVE may
    carry BB BB and the protocol major and minor in bytes 24-27."""
    header = bytearray(LEGACY_LONG_HEADER_BYTES)
    struct.pack_into(">II", header, 0, message_type, message_bytes)
    header[8:12] = context
    if alive_version is not None:
        header[24:28] = bytes([0xBB, 0xBB, alive_version[0], alive_version[1]])
    struct.pack_into(">I", header, 52, NEGOTIATION_SERVICE_CODE)
    header[56:88] = service_key[:32].ljust(32, b"\0")
    return bytes(header)


def legacy_is_short(header24):
    return bool(header24[14] & 0x01)


# ---------------------------------------------------------------------------
# Connect message and version text

def format_version_text(version):
    return ("Version %d.%d.%d.%d" % tuple(version)).encode("ascii")


def version_key(version):
    """The version text zero-filled to 32 bytes (8 words)."""
    return format_version_text(version)[:32].ljust(32, b"\0")


def parse_version_text(text, length=0):
    """Four bytes from a version text: the characters after the first eight
    split at '.', each field's leading white space skipped and its leading
    decimal digits read (0 when there are none), the low byte kept."""
    if text is None:
        return (0, 0, 0, 0)
    if length == 0:
        end = text.find(b"\0")
        length = len(text) if end < 0 else end
    if length <= 8:
        return (0, 0, 0, 0)
    fields = bytes(text[8:length]).split(b".")[:4]
    result = []
    for field in fields:
        field = field.lstrip(WHITE_SPACE)
        digits = b""
        for byte in field:
            if 0x30 <= byte <= 0x39:
                digits += bytes([byte])
            else:
                break
        result.append(int(digits) & 0xFF if digits else 0)
    while len(result) < 4:
        result.append(0)
    return tuple(result)


def encode_connect_msg(process_id, kind, serial_number, product_type, text, with_length):
    """The connect message: six words, then (when `with_length` or a text is
    given) the text length and the text."""
    body = struct.pack(">IIIIII", 0, process_id, kind, 0, serial_number, product_type)
    if text or with_length:
        body += struct.pack(">I", len(text)) + text
    return body


class ConnectMsg:
    def __init__(self, process_id=0, kind=0, serial_number=0, product_type=0, text=b""):
        self.process_id = process_id
        self.kind = kind
        self.serial_number = serial_number
        self.product_type = product_type
        self.text = text


def decode_connect_msg(payload):
    """Reads a connect message from a prolog-framed payload; returns
    (result, ConnectMsg): 0 on success, -1 below 24 bytes, -2 for 25 to 27
    bytes, -3 when the text length runs past the payload."""
    length = len(payload)
    if length == 0:
        return 0, ConnectMsg()
    if length < 24:
        return -1, None
    fields = struct.unpack(">IIIIII", payload[:24])
    message = ConnectMsg(fields[1], fields[2], fields[4], fields[5])
    if length == 24:
        return 0, message
    if length < 28:
        return -2, None
    (text_bytes,) = struct.unpack(">I", payload[24:28])
    if text_bytes == 0:
        return 0, message
    if length < 28 + text_bytes:
        return -3, None
    message.text = bytes(payload[28:28 + text_bytes])
    return 0, message


def decode_legacy_connect_info(connect_bytes):
    """The legacy connect message after the header, read leniently: the
    process id when 8 bytes are there, the product type when 24 are, the text
    when 28 are (a length of 0 or with the top bit set means no text; the
    text is cut to the bytes present)."""
    message = ConnectMsg()
    present = len(connect_bytes)
    if present >= 8:
        (message.process_id,) = struct.unpack(">I", connect_bytes[4:8])
    if present >= 24:
        (message.product_type,) = struct.unpack(">I", connect_bytes[20:24])
    if present >= 28:
        (text_bytes,) = struct.unpack(">I", connect_bytes[24:28])
        if text_bytes != 0 and not text_bytes & 0x80000000:
            message.text = bytes(connect_bytes[28:28 + text_bytes])
    return message
