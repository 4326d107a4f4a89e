"""The server's TLS step after the session negotiation.

Without TLS settings the simulator answers the negotiation with a plain
ALIVE (the connection stays plain).  With them it sends START_TLS in its
place and then, over the same TCP connection:

  1. the TLS handshake as the server, with Python's `ssl` module over memory
     BIOs (`ssl.SSLObject`): the chosen certificate and key, optionally a
     required client certificate checked against a CA file, optionally a
     highest TLS version; or, in place of the handshake, `garbage` (bytes
     that are no TLS record) or `silent` (nothing, the connection is then
     drained until the client closes or the lifetime ends);
  2. over TLS, SSL_AUTH_RESPONSE (type 1201) with a 20-byte payload: bytes
     4-7 the status, 12-15 the serial number, 16-19 the client id (all
     big-endian, the rest 0); a shorter payload can be chosen;
  3. over TLS, the mode message: ALIVE (the session goes on in TLS) or
     STOP_TLS (type 1202; the session goes on in plain).  It is a separate
     TLS record unless `one_record` asks for it to share the response's
     record.  Behind STOP_TLS the chosen plain bytes follow in the same TCP
     write.

Each of these messages is a 24-byte prolog (version 1.6, service code 9)
with its payload.  A status other than 0, or a short payload, ends the
conversation after the response: the server then waits for the client to
close.
"""

import ssl
import struct

from . import wire
from .connection import ClientClosed

START_TLS = 1200
SSL_AUTH_RESPONSE = 1201
STOP_TLS = 1202

HANDSHAKE_NORMAL = "normal"
HANDSHAKE_GARBAGE = "garbage"
HANDSHAKE_SILENT = "silent"
HANDSHAKES = (HANDSHAKE_NORMAL, HANDSHAKE_GARBAGE, HANDSHAKE_SILENT)

MODE_ALIVE = "alive"
MODE_STOP = "stop"
MODES = (MODE_ALIVE, MODE_STOP)

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}

AUTH_PAYLOAD_BYTES = 20

# What a garbage handshake sends: an HTTP answer, which no TLS peer reads
# as a record.
GARBAGE = b"HTTP/1.0 400 Bad Request\r\n\r\nnot a TLS server\r\n"


class Settings:
    def __init__(self, certificate, key, client_ca=None, max_version=None,
                 handshake=HANDSHAKE_NORMAL, status=0, serial=0, client_id=0,
                 auth_bytes=AUTH_PAYLOAD_BYTES, mode=MODE_ALIVE, one_record=False,
                 plain_after=b""):
        self.certificate = certificate
        self.key = key
        self.client_ca = client_ca
        self.max_version = max_version
        self.handshake = handshake
        self.status = status
        self.serial = serial
        self.client_id = client_id
        self.auth_bytes = auth_bytes
        self.mode = mode
        self.one_record = one_record
        self.plain_after = plain_after


class HandshakeFailed(Exception):
    """The TLS handshake failed; the text says why."""


def message(message_type, payload=b""):
    """A prolog message of the TLS step with its payload (padded to a
    word)."""
    return (wire.build_prolog(1, 6, message_type, wire.NEGOTIATION_SERVICE_CODE,
                              payload_bytes=len(payload))
            + payload + bytes(wire.padding_for(len(payload))))


def auth_payload(settings):
    full = struct.pack(">IIIII", 0, settings.status & 0xFFFFFFFF, 0,
                       settings.serial & 0xFFFFFFFF, settings.client_id & 0xFFFFFFFF)
    return full[:settings.auth_bytes]


def make_context(settings):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(settings.certificate, settings.key)
    if settings.max_version is not None:
        context.maximum_version = VERSIONS[settings.max_version]
    if settings.client_ca is not None:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(settings.client_ca)
    return context


class Layer:
    """TLS between the connection's socket and the conversation: what the
    conversation sends is encrypted, what arrives is decrypted."""

    def __init__(self, connection, context):
        self._connection = connection
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._object = context.wrap_bio(self._incoming, self._outgoing, server_side=True)

    def _flush(self):
        data = self._outgoing.read()
        if data:
            self._connection.send_raw(data)

    def handshake(self, waiting=b""):
        if waiting:
            self._incoming.write(waiting)
        while True:
            try:
                self._object.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                self._incoming.write(self._connection.receive_raw())
            except ssl.SSLError as error:
                self._flush()  # the alert, when there is one
                raise HandshakeFailed(str(error)) from None

    def version(self):
        return self._object.version()

    def cipher(self):
        return self._object.cipher()

    def encrypt(self, data):
        """The records of `data` (one record per 16 KiB)."""
        self._object.write(data)
        return self._outgoing.read()

    def decrypt(self, data):
        """The plain bytes of `data` (possibly none while a record is
        incomplete); ClientClosed on the client's close notify."""
        self._incoming.write(data)
        plain = bytearray()
        while True:
            try:
                chunk = self._object.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                raise ClientClosed() from None
            except ssl.SSLError as error:
                raise ClientClosed() from error
            if not chunk:
                raise ClientClosed()
            plain += chunk
        self._flush()  # session tickets or key updates
        return bytes(plain)


def run(connection, settings, log):
    """The TLS step after START_TLS was sent.  Returns True when the session
    goes on (over TLS after ALIVE, plain after STOP_TLS), False when the
    server is to wait for the client to close."""
    if settings.handshake == HANDSHAKE_SILENT:
        log("TLS handshake: staying silent")
        return False
    if settings.handshake == HANDSHAKE_GARBAGE:
        log("TLS handshake: sending garbage")
        connection.send_raw(GARBAGE)
        return False

    layer = Layer(connection, make_context(settings))
    try:
        layer.handshake(connection.take_buffered())
    except HandshakeFailed as failure:
        log("TLS handshake failed: %s" % failure)
        return False
    log("TLS handshake done: %s, %s" % (layer.version(), layer.cipher()[0]))

    response = message(SSL_AUTH_RESPONSE, auth_payload(settings))
    log("sending SSL_AUTH_RESPONSE, status %d, %d payload bytes"
        % (settings.status, settings.auth_bytes))
    if settings.status != 0 or settings.auth_bytes < AUTH_PAYLOAD_BYTES:
        connection.send_raw(layer.encrypt(response))
        return False

    mode = message(wire.ALIVE if settings.mode == MODE_ALIVE else STOP_TLS)
    if settings.one_record:
        records = layer.encrypt(response + mode)
    else:
        records = layer.encrypt(response) + layer.encrypt(mode)
    if settings.mode == MODE_ALIVE:
        connection.send_raw(records)
        connection.start_tls(layer)
        log("sent ALIVE: the session goes on in TLS")
    else:
        connection.send_raw(records + settings.plain_after)
        log("sent STOP_TLS and %d plain bytes: the session goes on in plain"
            % len(settings.plain_after))
    return True
