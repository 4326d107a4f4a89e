"""One conversation with one client: the server's side of the session
negotiation, then the session, which answers ALIVE_REQUESTs.

Negotiation (the server speaks first):
  1. `greeting`: the legacy 88-byte ALIVE: type 984, length 88, long form,
     bytes 24-27 = BB BB and the protocol major and minor, service code 9,
     service key "Hi from <local address>:<local port>".
  2. The CONNECTASK.  A first byte other than 0 means the prolog framing:
     packets of 65,537 bytes or more are refused, the prolog is checked,
     option 3 gives the client's version text and option 10 (two words, the
     second a mask with bit n for scheme n) the schemes it asks for.  A first
     byte of 0 means the legacy framing: a 24- or 88-byte header, then the
     28-byte connect message and its text; a legacy ALIVE is answered like a
     CONNECTASK.
  3. `grant`: the CONNECTGRANT in the client's framing.  Prolog framing:
     version = the server's protocol version (1.0 written as 1.6), type 952,
     service code 9, option 10 = {0, 1 << scheme} only when a scheme other
     than "none" was both asked for and offered, option 3 = the server's
     version text (32 bytes), payload = the connect message (kind 16, the
     server's process id, serial number 0, the client's product type echoed,
     the feature text when there is one) padded with zero bytes to a word.
     Legacy framing: the 88-byte header (type 952, context id C0 00 00 00,
     service code 9, service key = the version text), the 28-byte connect
     message (process id, kind 16, everything else 0, the text length) and
     the feature text, which is left out (length 0) when the client's version
     text says a major version below 2.
  4. `alive`: in the prolog framing the 24-byte prolog ALIVE (version 1.6,
     type 984, service code 9, no payload), which tells the client that no
     TLS is required; in the legacy framing an 88-byte legacy ALIVE (type
     984, length 88, service code 9, all else 0).
     With TLS settings (psim/tls.py) START_TLS takes that ALIVE's place and
     the TLS step follows: handshake, SSL_AUTH_RESPONSE, then ALIVE (the
     session goes on in TLS) or STOP_TLS (it goes on in plain).
  5. When the grant carries zlib (scheme 1), everything after that plain
     ALIVE goes through zlib in both directions (psim/connection.py); a
     client whose bytes do not inflate is refused.
Session (`session`, then `alive-response` for each answer): packets are cut
by their length field (bytes 4-7, signed); a length below 8, one of
104,857,600 or more, a prolog that does not hold together, or a type outside
900-1999 closes the connection.  An ALIVE_REQUEST (1280) in the prolog
framing is answered with its own prolog, type 1281, no payload.  A REQUEST
(1214) to service code 90 is answered by the metadata service
(psim/metadata.py: `resolve` and `download` steps).  With `--config` rules a
CLIENTREQUEST (950) to service code 126 is answered by the configuration
service (psim/configservice.py).  An ECHO_REQUEST (1247)
is answered with an ECHO_RESPONSE (1248, psim/echo.py).  A REQUEST (1214)
to service code 113 is answered by the token service (psim/tokens.py).  An
AUTHORIZATION_REQUEST (1227) is written to the authorization record when
there is one (psim/authorization.py), then answered by psim/authorizer.py,
which also answers the permission service (REQUEST 1214 to service code
14871, recorded too) and pushes an authorization update on SIGHUP; with
`--request` rules and no `--authorize` rule both go on like any other
packet instead.  The registration
messages (1264, 1273, 1274, 1276, 1278) go to psim/registration.py.  With a resolution
mode or record, RESOLVE_REQUESTs (1206) and object-id REQUESTs (1214) go to
psim/resolution.py.  With an incoming plan (psim/incoming.py) the simulator
sends a publisher RESOLVE_REQUESTs, REQUESTs and CANCELs after its
registrations and reads the RESOLVE_RESPONSEs and RESPONSEs.  Once
request rules are
given, requests and CANCELs go to psim/requests.py; once routable rules
or a routable record are given, the six routable requests (1208, 1216,
1210, 1288, 1286, 1290) go to psim/routable.py before them; the
`subscribed` step follows the answer to each subscription request.  Once a recap
mode or record is given, RECAP requests (1294) go to psim/recap.py.  With a stream record
(psim/streamrecord.py) every CLOSE (1292) and RESOLVEANDROUTE (1288) is
recorded first, per client.  Once a subscriber plan or record is given,
the publisher's answers and data (1209, 1211, 1217, 1212, 1213) go to
psim/subscribers.py, which also sends the subscribers' requests after the
registration answers or the client's packets that its plan names.  Every
other packet, and
every legacy packet (such as the 24-byte heartbeat), is read and dropped.
With a recorder (psim/record.py) the conversation records the CONNECTASK and
every session message in the prolog framing, with its payload bytes, as it
reads them.
"""

import json
import os
import struct
import sys

from . import (authorization, authorizer, configservice, control, echo, incoming, metadata,
               recap, registration, requests, resolution, routable, streamcontrol, subscribers, tls,
               tokens, userrequests, wire)
from .connection import ClientClosed, CorruptStream, LifetimeOver
from . import script as scriptmod

EXIT_CLIENT_CLOSED = 0   # the client closed, or the script closed
EXIT_REFUSED = 1         # the client sent something the server refuses
EXIT_LIFETIME = 3        # the maximum lifetime ran out


class Settings:
    def __init__(self, protocol_version=(1, 6), application_version=(1, 0, 0, 0),
                 features=b"", compression=(0,), metadata_settings=None, echo=False,
                 request_settings=None, tls_settings=None, registration_settings=None,
                 token_settings=None, authorization_record=None, authorizer_settings=None,
                 routable_settings=None, config_settings=None, stream_record=None,
                 recap_settings=None, recap_record=None, resolution_settings=None,
                 incoming_settings=None, subscriber_settings=None):
        self.echo = echo
        self.incoming = incoming_settings or incoming.Settings()
        self.resolution = resolution_settings or resolution.Settings()
        self.subscribers = subscriber_settings or subscribers.Settings()
        self.recap = recap_settings or recap.Settings()
        self.recap_record = recap_record  # a psim/recap.py Record or None
        self.config = config_settings or configservice.Settings()
        self.stream_record = stream_record  # a psim/streamrecord.py StreamRecord or None
        self.routable = routable_settings or routable.Settings()
        self.authorizer = authorizer_settings or authorizer.Settings()
        self.tokens = token_settings or tokens.Settings()
        self.authorization_record = authorization_record  # an AuthorizationRecord or None
        self.registration = registration_settings or registration.Settings()
        self.requests = request_settings or requests.Settings()
        self.tls = tls_settings
        self.protocol_version = protocol_version
        self.application_version = application_version
        self.features = features
        self.compression = list(compression)
        self.metadata = metadata_settings or metadata.Settings()


def log(text):
    sys.stderr.write("platformsim: %s\n" % text)
    sys.stderr.flush()


class _End(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class _Refused(Exception):
    """The client sent something the server refuses; the text says what."""


class Conversation:
    def __init__(self, connection, settings, script, recorder=None):
        self._connection = connection
        self._settings = settings
        self._script = script
        self._recorder = recorder  # psim/record.py's ClientRecorder, or None
        self._responses = 0
        self._downloads = 0
        self._requests = (requests.Tracker(settings.requests, log)
                          if settings.requests.active else None)
        self._routable = (routable.Handler(settings.routable, log,
                                           router=routable.point_of_presence(settings.features))
                          if settings.routable.active else None)
        if settings.stream_record is not None:
            settings.stream_record.begin_client()
        self._recap = (recap.Handler(settings.recap, log, settings.recap_record)
                       if settings.recap.active else None)
        self._registrar = registration.Registrar(settings.registration, log)
        self._resolver = (resolution.Resolver(settings.resolution, settings.metadata.definitions,
                                              log) if settings.resolution.active else None)
        self._incoming_sent = 0
        self._incoming = (incoming.Incoming(settings.incoming, settings.metadata.definitions, log,
                                            self._send_incoming)
                          if settings.incoming.active else None)
        self._subscribers = (subscribers.Subscribers(settings.subscribers, log,
                                                     settings.metadata.definitions)
                             if settings.subscribers.active else None)
        self._config = (configservice.Service(settings.config, log)
                        if settings.config.active else None)
        self._user_requests = userrequests.UserRequests(
            settings.metadata.definitions, "request" in settings.metadata.resubmit, log)
        self._tokens = tokens.TokenService(settings.tokens, log)
        # The authorizer stands aside for request rules unless it has its own.
        self._authorizer = (authorizer.Authorizer(settings.authorizer, log)
                            if settings.authorizer.authorize or not settings.requests.active
                            else None)
        if self._authorizer is not None and control.update_fd() is not None:
            connection.set_waker(control.update_fd(), self._push_updates)

    def run(self):
        """Serves the client until the conversation ends; returns the exit
        code."""
        try:
            try:
                legacy = self._negotiate()
                self._serve(legacy)
            except _Refused as refused:
                log("refusing the client: %s; closing" % refused)
                return EXIT_REFUSED
            except CorruptStream as corrupt:
                log("refusing the client: compressed bytes do not inflate (%s); closing" % corrupt)
                return EXIT_REFUSED
        except _End as end:
            return end.code
        except ClientClosed:
            log("the client closed the connection")
            return EXIT_CLIENT_CLOSED
        except LifetimeOver:
            log("maximum lifetime reached; closing")
            return EXIT_LIFETIME
        finally:
            self._connection.close()

    # -- steps ----------------------------------------------------------------

    def _step(self, step, message, ordinal=None, sent=True):
        """Sends the step's message (when `sent`) or what the script says
        instead.  Returns when the conversation goes on: True when the step
        behaved normally."""
        action = self._script.action(step, ordinal)
        label = step if ordinal is None else "%s/%d" % (step, ordinal)
        if action is None:
            if sent:
                self._connection.send(message)
            return True
        log("step %s: %s" % (label, action.kind))
        if action.kind == scriptmod.PAUSE:
            resumed = control.pause(self._connection.deadline, action.seconds)
            log("step %s: reading again (%s)" % (label, "resumed" if resumed else "pause over"))
            if sent:
                self._connection.send(message)
            return True
        if action.kind == scriptmod.CLOSE:
            raise _End(EXIT_CLIENT_CLOSED)
        if action.kind in (scriptmod.SEND, scriptmod.EVENTS):
            self._connection.send(action.data)
            return False
        if action.kind == scriptmod.CONTROL:
            streams = self._routable.streams if self._routable is not None else {}
            try:
                self._connection.send(streamcontrol.message(action.data, streams))
            except streamcontrol.ControlError as error:
                log("step %s: %s; nothing sent" % (label, error))
            return False
        if action.kind == scriptmod.STALL:
            count = len(message) // 2 if action.count is None else action.count
            self._connection.send(message[:count])
        elif action.kind == scriptmod.MALFORMED:
            damaged = bytearray(message)
            struct.pack_into(">I", damaged, 4, 4)
            self._connection.send(bytes(damaged))
        self._silent()

    def _silent(self):
        try:
            self._connection.drain()
        except ClientClosed:
            log("the client closed the connection")
            raise _End(EXIT_CLIENT_CLOSED) from None

    # -- negotiation ----------------------------------------------------------

    def _negotiate(self):
        """Greets, reads the CONNECTASK and grants; returns True when the
        client speaks the legacy framing."""
        major, minor = self._settings.protocol_version
        host, port = self._connection.local_address()
        greeting = wire.build_legacy_header(
            wire.ALIVE, wire.LEGACY_LONG_HEADER_BYTES,
            service_key=("Hi from %s:%d" % (host, port)).encode("ascii")[:31],
            alive_version=(major, minor))
        if self._step("greeting", greeting):
            log("sent ALIVE, protocol %d.%d" % (major, minor))

        head = self._connection.read_exact(8)
        if head[0] != 0:
            granted = self._negotiate_prolog(head)
            if granted == wire.COMPRESSION_ZLIB:
                self._connection.start_zlib()
                log("speaking zlib from now on")
            return False
        self._negotiate_legacy(head)
        return True

    def _negotiate_prolog(self, head):
        """Reads the CONNECTASK, grants, sends the ALIVE; returns the scheme
        granted (0 when none)."""
        (packet_bytes,) = struct.unpack(">I", head[4:8])
        if packet_bytes < wire.MIN_PACKET_BYTES:
            raise _Refused("invalid packet length %d during the negotiation" % packet_bytes)
        if packet_bytes >= wire.NEGOTIATION_PACKET_LIMIT:
            raise _Refused("invalid packet length %d during the negotiation" % packet_bytes)
        prolog = self._read_prolog(head, packet_bytes)
        payload = self._connection.read_exact(packet_bytes - prolog.prolog_bytes)
        if prolog.message_type != wire.CONNECTASK:
            raise _Refused("%s where a CONNECTASK was expected" % wire.message_name(prolog.message_type))

        asked = 0
        asked_option = None
        client_version = (0, 0, 0, 0)
        for option_type, value in prolog.options:
            if option_type == wire.OPTION_SERVICE_KEY:
                if len(value) != 32:
                    log("unexpected size of the version text option: %d" % len(value))
                client_version = wire.parse_version_text(value, len(value))
                log("client version %d.%d.%d.%d" % client_version)
            elif option_type == wire.OPTION_SUPPORTED_ENCODINGS:
                if len(value) >= 8:
                    (asked,) = struct.unpack(">I", value[4:8])
                    asked_option = asked
                    log("client asks for compression mask %x" % asked)
                else:
                    log("compression option of %d bytes ignored" % len(value))

        product_type = 0
        client_features = b""
        payload_bytes = prolog.payload_bytes
        if payload_bytes < wire.CONNECT_MSG_FIXED_BYTES:
            log("connect message of %d bytes is smaller than 24" % payload_bytes)
        else:
            result, connect = wire.decode_connect_msg(payload[:payload_bytes])
            if result != 0:
                log("connect message is invalid: length %d, result %d" % (payload_bytes, result))
            else:
                product_type = connect.product_type
                client_features = connect.text
                log("CONNECTASK from process %d, product type %d, features %r"
                    % (connect.process_id, connect.product_type, connect.text))
        if self._recorder is not None:
            self._recorder.connectask(False, (prolog.major, prolog.minor), client_version,
                                      product_type, asked_option, client_features)

        options = []
        granted = self._choose_compression(asked)
        if granted:
            options.append((wire.OPTION_SUPPORTED_ENCODINGS, struct.pack(">II", 0, 1 << granted)))
        options.append((wire.OPTION_SERVICE_KEY, wire.version_key(self._settings.application_version)))
        connect = wire.encode_connect_msg(os.getpid(), wire.CONNECT_KIND_GRANT, 0, product_type,
                                          self._settings.features, with_length=False)
        major, minor = self._settings.protocol_version
        grant = wire.build_prolog(major, minor, wire.CONNECTGRANT, wire.NEGOTIATION_SERVICE_CODE,
                                  options, len(connect))
        grant += connect + bytes(wire.padding_for(len(connect)))
        if self._step("grant", grant):
            log("sent CONNECTGRANT, compression %s" % wire.COMPRESSION_NAMES.get(granted, granted))
        else:
            granted = 0  # a scripted grant in place of ours grants nothing

        if self._settings.tls is not None:
            if self._step("alive", tls.message(tls.START_TLS)):
                log("sent START_TLS")
                if not tls.run(self._connection, self._settings.tls, log):
                    self._silent()
            return granted
        alive = wire.build_prolog(1, 0, wire.ALIVE, wire.NEGOTIATION_SERVICE_CODE)
        self._step("alive", alive)
        return granted

    def _choose_compression(self, asked):
        """The first offered scheme that the client asked for; 0 (none) when
        there is none."""
        if not asked:
            return 0
        for code in self._settings.compression:
            if asked & (1 << code):
                return code
        return 0

    def _negotiate_legacy(self, head):
        rest = self._connection.read_exact(wire.LEGACY_SHORT_HEADER_BYTES - 8)
        header = head + rest
        message_type, message_bytes = struct.unpack(">II", header[:8])
        if message_bytes < wire.LEGACY_SHORT_HEADER_BYTES:
            raise _Refused("legacy header with message length %d" % message_bytes)
        short = wire.legacy_is_short(header)
        if not short:
            if message_bytes < wire.LEGACY_LONG_HEADER_BYTES:
                raise _Refused("long legacy header with message length %d" % message_bytes)
            header += self._connection.read_exact(wire.LEGACY_LONG_HEADER_BYTES - wire.LEGACY_SHORT_HEADER_BYTES)
        if message_bytes >= wire.NEGOTIATION_PACKET_LIMIT:
            raise _Refused("legacy message length %d during the negotiation" % message_bytes)
        body = self._connection.read_exact(message_bytes - len(header))
        if message_type not in (wire.CONNECTASK, wire.ALIVE):
            raise _Refused("legacy %s where a CONNECTASK was expected" % wire.message_name(message_type))

        version_text = None if short else header[56:88]
        client_version = wire.parse_version_text(version_text)
        connect = wire.decode_legacy_connect_info(body)
        log("legacy %s from process %d, product type %d, version %d.%d.%d.%d, features %r"
            % ((wire.message_name(message_type), connect.process_id, connect.product_type)
               + client_version + (connect.text,)))
        if self._recorder is not None:
            self._recorder.connectask(True, (0, 0), client_version, connect.product_type, None,
                                      connect.text)

        features = self._settings.features
        if features and struct.unpack(">I", bytes(client_version))[0] < 0x02000000:
            log("client version below 2: no features in the CONNECTGRANT")
            features = b""
        connect_msg = wire.encode_connect_msg(os.getpid(), wire.CONNECT_KIND_GRANT, 0, 0,
                                              features, with_length=True)
        grant = wire.build_legacy_header(
            wire.CONNECTGRANT, wire.LEGACY_LONG_HEADER_BYTES + len(connect_msg),
            service_key=wire.version_key(self._settings.application_version),
            context=b"\xc0\0\0\0") + connect_msg
        if self._step("grant", grant):
            log("sent legacy CONNECTGRANT")

        alive = wire.build_legacy_header(wire.ALIVE, wire.LEGACY_LONG_HEADER_BYTES)
        self._step("alive", alive)

    # -- packets --------------------------------------------------------------

    def _read_prolog(self, head, packet_bytes):
        """Reads the rest of a prolog whose first 8 bytes are `head`."""
        if head[1] & 0x80:
            return wire.parse_short_prolog(head)
        if packet_bytes < wire.PROLOG_HEADER_BYTES:
            raise _Refused("packet length %d is below the 20-byte prolog header" % packet_bytes)
        header = head + self._connection.read_exact(wire.PROLOG_HEADER_BYTES - 8)
        try:
            prolog_bytes = wire.check_long_header(header)
            image = header + self._connection.read_exact(prolog_bytes - wire.PROLOG_HEADER_BYTES)
            return wire.parse_long_prolog(image)
        except wire.WireError as error:
            raise _Refused("bad prolog: %s" % error) from None

    # -- session --------------------------------------------------------------

    def _serve(self, legacy):
        session_model = wire.build_prolog(1, 0, wire.ALIVE, wire.NEGOTIATION_SERVICE_CODE)
        self._step("session", session_model, sent=False)
        log("negotiation complete (%s framing); serving" % ("legacy" if legacy else "prolog"))
        while True:
            head = self._connection.read_exact(8)
            (packet_bytes,) = struct.unpack(">i", head[4:8])
            if packet_bytes < wire.MIN_PACKET_BYTES:
                raise _Refused("invalid packet length: %d" % packet_bytes)
            if packet_bytes >= wire.SESSION_PACKET_LIMIT:
                raise _Refused("packet size field too big: %d" % packet_bytes)
            if head[0] & 0x7F == 0:
                self._read_legacy_packet(head, packet_bytes)
                continue
            prolog = self._read_prolog(head, packet_bytes)
            low, high = wire.SESSION_TYPE_RANGE
            if not low <= prolog.message_type <= high:
                raise _Refused("bad message type %d" % prolog.message_type)
            if metadata.is_metadata_request(prolog) and prolog.payload_bytes < 0:
                raise _Refused("packet length %d is below its prolog and padding" % packet_bytes)
            rest = self._connection.read_exact(packet_bytes - prolog.prolog_bytes)
            payload = rest[:max(prolog.payload_bytes, 0)]
            if self._recorder is not None:
                self._recorder.message(prolog, payload)
            if self._settings.stream_record is not None:
                self._settings.stream_record.observe(prolog, payload)
            if self._incoming is not None and self._incoming.handles(prolog):
                self._run_incoming(self._incoming.on_packet, prolog, payload)
                continue
            if metadata.is_metadata_request(prolog):
                self._answer_metadata(prolog, payload)
                continue
            if self._config is not None and configservice.handles(prolog):
                for packet in self._config.replies(prolog, payload):
                    self._connection.send(packet)
                continue
            if tokens.is_token_request(prolog):
                for packet in self._tokens.replies(prolog, payload):
                    self._connection.send(packet)
                continue
            if authorization.is_authorization_request(prolog):
                entry = self._record_authorization(prolog, payload)
                if self._authorizer is not None:
                    for packet in self._authorizer.authorization_replies(prolog, entry["members"]):
                        self._connection.send(packet)
                    continue
            if self._authorizer is not None and authorizer.is_permission_request(prolog):
                self._record_permission(prolog, payload)
                for packet in self._authorizer.permission_replies(prolog):
                    self._connection.send(packet)
                continue
            if registration.handles(prolog):
                send = self._connection.send
                if self._subscribers is not None:
                    send = self._subscribers.sender(send)
                self._registrar.on_packet(prolog, payload, send)
                if self._incoming is not None:
                    self._run_incoming(self._incoming.registration_handled)
                continue
            if self._subscribers is not None and subscribers.handles(prolog):
                self._subscribers.on_packet(prolog, payload, self._connection.send)
                continue
            if self._resolver is not None and self._resolver.handles(prolog):
                self._resolver.on_packet(prolog, payload, self._connection.send)
                continue
            if self._recap is not None and recap.handles(prolog):
                self._recap.on_packet(prolog, payload, self._connection.send)
                continue
            if self._routable is not None and routable.handles(prolog):
                try:
                    self._routable.on_packet(prolog, payload, self._connection.send)
                except routable.Close:
                    log("closing the connection instead of answering")
                    raise _End(EXIT_CLIENT_CLOSED) from None
                if routable.KINDS[prolog.message_type] == "subscription":
                    self._step("subscribed", session_model, sent=False)
                elif routable.KINDS[prolog.message_type] == "open":
                    self._step("opened", session_model, sent=False)
                continue
            if self._user_requests.handles(prolog):
                if self._requests is not None and self._requests.has_rule_for_next():
                    self._requests.on_packet(prolog, self._connection.send)
                    continue
                if self._requests is not None:
                    self._requests.count_answered()
                for packet in self._user_requests.replies(prolog, payload):
                    self._connection.send(packet)
                continue
            if self._requests is not None and requests.handles(prolog):
                self._requests.on_packet(prolog, self._connection.send)
                continue
            body = rest if self._settings.echo else None
            if prolog.message_type == wire.ALIVE_REQUEST:
                self._responses += 1
                self._step("alive-response", wire.alive_response_for(prolog), ordinal=self._responses)
            elif echo.is_echo_request(prolog):
                log("received ECHO_REQUEST for service code %d; answering" % prolog.service_code)
                self._connection.send(echo.response_for(prolog))
            else:
                log("received %s, %d bytes" % (wire.message_name(prolog.message_type), packet_bytes))
                if body is not None and not prolog.short_form:
                    self._connection.send(prolog.image + body)

    def _send_incoming(self, packet):
        self._connection.send(packet)
        self._incoming_sent += 1
        self._step("incoming", packet, ordinal=self._incoming_sent, sent=False)

    def _run_incoming(self, function, *args):
        try:
            function(*args)
        except incoming.Close:
            raise _End(EXIT_CLIENT_CLOSED) from None

    def _record_authorization(self, prolog, payload):
        """Records the request when there is a record; its entry."""
        entry = authorization.describe(prolog, payload, self._settings.metadata.definitions)
        record = self._settings.authorization_record
        if record is not None:
            record.write(entry)
        log("received AUTHORIZATION_REQUEST for service code %d: %s"
            % (prolog.service_code, entry["error"] or json.dumps(entry["members"], sort_keys=True)))
        return entry

    def _record_permission(self, prolog, payload):
        entry = authorizer.describe_permission(prolog, payload)
        if self._settings.authorization_record is not None:
            self._settings.authorization_record.write(entry)
        log("received a permission request: %s"
            % (entry["error"] or json.dumps(entry["members"], sort_keys=True)))

    def _push_updates(self):
        for _ in range(control.take_updates()):
            packet = self._authorizer.revocation()
            if packet is not None:
                self._connection.send(packet)

    def _answer_metadata(self, prolog, payload):
        for step, packet in metadata.replies(self._settings.metadata, prolog, payload, log):
            if step is None:
                self._connection.send(packet)
            elif step == "download":
                self._downloads += 1
                if not self._step(step, packet, ordinal=self._downloads):
                    return
            elif not self._step(step, packet):
                return

    def _read_legacy_packet(self, head, packet_bytes):
        if packet_bytes < wire.LEGACY_SHORT_HEADER_BYTES:
            raise _Refused("legacy packet of %d bytes is shorter than its header" % packet_bytes)
        header = head + self._connection.read_exact(wire.LEGACY_SHORT_HEADER_BYTES - 8)
        if not wire.legacy_is_short(header) and packet_bytes < wire.LEGACY_LONG_HEADER_BYTES:
            raise _Refused("legacy packet of %d bytes is shorter than its long header" % packet_bytes)
        self._connection.skip(packet_bytes - wire.LEGACY_SHORT_HEADER_BYTES)
        (message_type,) = struct.unpack(">I", header[:4])
        low, high = wire.SESSION_TYPE_RANGE
        if not low <= message_type <= high:
            raise _Refused("bad legacy message type %d" % message_type)
        log("received legacy %s, %d bytes" % (wire.message_name(message_type), packet_bytes))
