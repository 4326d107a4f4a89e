"""The metadata service: resolve and download of service definitions.

A request is a REQUEST (1214) with service code 90 and payload encoding 2
(BER).  Its payload is a `Request`: a universal SEQUENCE holding the choice
wrapper [0], holding the selection: [0] downloadRequest (objectName [0],
baseVersion [1], targetVersion [2], acceptPatches [3]) or [1] resolveRequest
(name [0], userAgent [1], latest [2]).

Each reply is a RESPONSE (1215), service code 90, payload encoding 2, with
the request's context-id word and its option 26 (the request GUID) when the
request carried one.  Its payload is a `Response`:
  resolveRequest of a served service: [1] resolveResponse holding one
    resolveInformation (objectName = the definition's name, version = the
    definition's version, checksum, serviceCatalogId when one is set)
  downloadRequest of a served definition: [0] downloadResponse, one reply
    per chunk of the definition's BER encoding (chunks of the configured
    size, chunkNumber from 0); every reply but the last has the partial
    flag (1) in its prolog flags
  anything else: [2] errorResponse (errorCode, errorMessage)

Scripted answers (the settings; each once per conversation unless said):
  resubmit            for each kind named ("resolve", "download"), the first
                      request of that kind is answered with a RESUBMIT (1225)
                      in place of its answers: service code 90, encoding 2,
                      the request's context-id word, its GUID option and its
                      TIMEOUT option (2) when it had them, and the request's
                      payload as it came; the client is to send it again
  resolve_version     the version text of every resolve answer in place of
                      the definition's own (for instance "0.0.0.0"); a
                      download of that version serves the definition
  empty_chunk         every download answer whose chunkNumber is this number
                      carries no data bytes
  restart_after       a download sends this many chunks, then starts the
                      file over from chunk 0 and sends it whole; only the
                      very last answer lacks the partial flag
"""

import struct
import zlib

from . import ber, resolvednames

REQUEST = 1214
RESPONSE = 1215
RESUBMIT = 1225
METADATA_SERVICE_CODE = 90
ENCODING_BER = 2
OPTION_TIMEOUT = 2
OPTION_GUID = 26
FLAG_PARTIAL = 1

ERROR_UNKNOWN_SERVICE = 1
ERROR_BAD_REQUEST = 2


class Settings:
    def __init__(self, definitions=None, catalog_id=None, chunk_bytes=4096, style="indefinite",
                 resubmit=(), resolve_version=None, empty_chunk=None, restart_after=None,
                 resolved_names=None):
        self.definitions = definitions or {}
        self.catalog_id = catalog_id
        self.chunk_bytes = chunk_bytes
        self.style = style
        self.resubmit = set(resubmit)
        self.resolve_version = resolve_version
        self.empty_chunk = empty_chunk
        self.restart_after = restart_after
        self.resolved_names = resolved_names  # a psim.resolvednames.ResolvedNames or None
        self.resubmitted = set()  # the kinds already answered with a RESUBMIT


def is_metadata_request(prolog):
    return (not prolog.short_form and prolog.message_type == REQUEST
            and prolog.service_code == METADATA_SERVICE_CODE)


def payload_encoding(prolog):
    return prolog.image[16] & 0x0F


def build_reply(request, payload, partial, message_type=RESPONSE, copied_options=(OPTION_GUID,),
                service_code=METADATA_SERVICE_CODE):
    """The RESPONSE (or `message_type`) prolog for `request`, carrying the
    request's options of the types `copied_options` that it has, followed by
    the payload and its padding; BER payload, service code `service_code`."""
    context = request.image[request.header_words * 4:request.header_words * 4 + 4]
    if len(context) < 4:
        context = b"\0\0\0\0"
    options = b""
    for option_type in copied_options:
        value = request.option(option_type)
        if value is not None:
            options += struct.pack(">HH", option_type, 1 + len(value) // 4) + value
    prolog_words = 5 + 1 + len(options) // 4
    padding = (4 - len(payload) % 4) % 4
    packet_bytes = prolog_words * 4 + len(payload) + padding
    header = struct.pack(">BBHIHBBIBBH", request.major & 0x0F, request.minor & 0x0F, message_type,
                         packet_bytes, prolog_words, (padding << 6) | 1, 5,
                         service_code, ENCODING_BER, 0,
                         FLAG_PARTIAL if partial else 0)
    return header + context + options + payload + b"\0" * padding


def _response(selection, body):
    return ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE,
                              [ber.seq(ber.CONTEXT, 0, [ber.seq(ber.CONTEXT, selection, body)])]))


def _text(number, text):
    return ber.prim(ber.CONTEXT, number, text.encode("utf-8"))


def _int(number, value):
    return ber.prim(ber.CONTEXT, number, ber.integer_octets(value))


def error_response(code, message):
    return _response(2, [_int(0, code), _text(1, message)])


def parse_request(payload):
    """("resolve", name) or ("download", objectName, targetVersion);
    raises ber.BerError for anything else."""
    selection = ber.top_selection(payload)
    if selection.tag_number == 1:
        return ("resolve", ber.text_of(selection.child(0)))
    if selection.tag_number == 0:
        return ("download", ber.text_of(selection.child(0)), ber.text_of(selection.child(2)))
    raise ber.BerError("unsupported selection [%d]" % selection.tag_number)


def replies(settings, request_prolog, payload, log):
    """The reply packets to one metadata request, as (step, packet) pairs:
    step "resolve" for the answer to a resolve (an errorResponse included),
    "download" for each answer to a download, or None for the error answer
    to a request that cannot be read."""
    if payload_encoding(request_prolog) != ENCODING_BER:
        log("metadata request in encoding %d; answering with an error"
            % payload_encoding(request_prolog))
        return [(None, build_reply(request_prolog,
                                   error_response(ERROR_BAD_REQUEST, "BER requests only"),
                                      False))]
    try:
        request = parse_request(payload)
    except (ber.BerError, UnicodeDecodeError) as error:
        log("unreadable metadata request: %s" % error)
        return [(None, build_reply(request_prolog,
                                   error_response(ERROR_BAD_REQUEST, "Malformed request"),
                                      False))]
    if request[0] in settings.resubmit and request[0] not in settings.resubmitted:
        settings.resubmitted.add(request[0])
        log("asking for the %s request to be sent again" % request[0])
        return [(None, build_reply(request_prolog, payload, False, RESUBMIT,
                                   (OPTION_TIMEOUT, OPTION_GUID)))]
    if request[0] == "resolve":
        name = request[1]
        resolvednames.record(settings, name)
        definition = settings.definitions.get(name)
        if definition is None:
            log("resolve of unknown service %r" % name)
            return [("resolve", build_reply(
                request_prolog, error_response(ERROR_UNKNOWN_SERVICE, "Unknown service: " + name),
                False))]
        checksum = zlib.crc32(definition.ber()) & 0x7FFFFFFF
        information = [_text(0, definition.name), _text(1, _served_version(settings, definition)),
                       _int(2, checksum)]
        if settings.catalog_id is not None:
            information.append(_int(3, settings.catalog_id))
        body = [ber.seq(ber.CONTEXT, 0, [ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, information)])]
        log("resolve of %r: %s %s" % (name, definition.name, _served_version(settings, definition)))
        return [("resolve", build_reply(request_prolog, _response(1, body), False))]

    object_name, version = request[1], request[2]
    definition = None
    for candidate in settings.definitions.values():
        if candidate.name == object_name and (
                not version or version == _served_version(settings, candidate)):
            definition = candidate
            break
    if definition is None:
        log("download of unknown object %r %r" % (object_name, version))
        return [("download", build_reply(
            request_prolog,
            error_response(ERROR_UNKNOWN_SERVICE, "Unknown object: " + object_name), False))]
    data = definition.ber(settings.style)
    size = max(settings.chunk_bytes, 1)
    chunks = [data[at:at + size] for at in range(0, len(data), size)] or [b""]
    numbered = list(enumerate(chunks))
    if settings.restart_after is not None and settings.restart_after < len(chunks):
        numbered = numbered[:settings.restart_after] + numbered
        log("download restarts at chunk 0 after %d chunks" % settings.restart_after)
    served = _served_version(settings, definition)
    packets = []
    for position, (number, chunk) in enumerate(numbered):
        if number == settings.empty_chunk:
            chunk = b""
            log("download chunk %d without data" % number)
        file_data = ber.seq(ber.CONTEXT, 3, [_int(0, 1), _int(1, 0), _int(2, len(chunks)),
                                             _int(3, number), ber.prim(ber.CONTEXT, 4, chunk)])
        body = [_text(0, definition.name), _text(1, served), file_data]
        packets.append(("download", build_reply(request_prolog, _response(0, body),
                                                position + 1 < len(numbered))))
    log("download of %s %s: %d bytes in %d chunks" % (definition.name, served,
                                                     len(data), len(chunks)))
    return packets


def _served_version(settings, definition):
    """The version text that resolve answers give for `definition`."""
    if settings.resolve_version is not None:
        return settings.resolve_version
    return definition.version
