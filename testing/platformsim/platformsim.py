#!/usr/bin/python3
"""Platform simulator: a platform server for tests, on loopback.

    /usr/bin/python3 platformsim.py [--host ADDRESS] [--port PORT] [--lifetime SECONDS]
        [--protocol-version MAJOR.MINOR] [--app-version A.B.C.D]
        [--features TEXT] [--point-of-presence ID] [--compression SCHEMES]
        [--definitions DIR]
        [--catalog-id N] [--chunk-bytes N] [--resubmit KIND ...]
        [--resolve-version TEXT] [--empty-chunk N] [--restart-after N]
        [--echo] [--at STEP=ACTION ...]
        [--clients N] [--record FILE] [--request N=ANSWERS ...]
        [--disconnect-after N] [--request-record FILE] [--resolved-names FILE]
        [--routable KIND=MODE ...] [--routable-record FILE] [--stream-record FILE]
        [--resolution MODE] [--resolution-record FILE]
        [--incoming FILE] [--incoming-record FILE]
        [--recap MODE] [--recap-record FILE] [--recap-stream HANDLE=STREAM ...]
        [--recap-events SHAPE]
        [--register PART=ACTION ...] [--registration-record FILE]
        [--subscribers FILE] [--subscriber-record FILE]
        [--token N=ACTION ...] [--authorization-record FILE]
        [--authorize N=ACTION ...] [--permission N=ACTION ...]
        [--config N=ANSWER ...]
        [--tls-certificate FILE --tls-key FILE [TLS options]]

It listens on a loopback address (127.0.0.1 unless `--host` names another
of 127.0.0.0/8) and prints the port it listens on, alone on the
first line of standard output (so `--port 0`, the default, lets the system
pick a free port and a test read it).  Diagnostics go to standard error, one
line each, prefixed "platformsim: ".

It serves its clients one after another (one unless `--clients` says
more): it greets each with the legacy ALIVE, reads the CONNECTASK, answers
with the CONNECTGRANT and the ALIVE that follows it, then answers the
client's ALIVE_REQUESTs and ECHO_REQUESTs (psim/server.py describes every
byte).  A conversation ends when the client disconnects, when the simulator
refuses what the client sent (it closes the connection) or when a test drops
the client (SIGUSR2, psim/control.py); the simulator exits when its last
client's conversation has ended or its maximum lifetime is over, whichever
comes first; every wait is bounded by that lifetime.

Options:
  --host ADDRESS              the loopback address to listen on (default
                              127.0.0.1; within 127.0.0.0/8); when the port
                              is in use there, the simulator says so on
                              standard error and exits with status 4
  --port PORT                 port to listen on (default 0: a free port)
  --lifetime SECONDS          maximum lifetime, waiting for the client
                              included (default 60)
  --protocol-version M.N      protocol version announced in the ALIVE and
                              written in the CONNECTGRANT (default 1.6; each
                              number 0-15)
  --app-version A.B.C.D       the server's version text "Version A.B.C.D"
                              (default 1.0.0.0; each number 0-255)
  --features TEXT             feature text sent in the CONNECTGRANT
                              (default none)
  --point-of-presence ID      the server's point of presence: the feature
                              line "CLUSTER_INSTANCE_ID:ID" follows the
                              feature text (psim/routable.py)
  --compression SCHEMES       comma-separated schemes the server may grant,
                              in its order of preference: "none", "zlib"
                              (default none: nothing is granted, so a client
                              asking for zlib is refused it); once zlib is
                              granted, everything after the plain post-grant
                              ALIVE is a zlib stream in each direction
  --definitions DIR           serve the service definitions of the folder's
                              XML files as the metadata service (service
                              code 90; psim/metadata.py); repeatable, a
                              later folder's service replacing an earlier
                              one of the same name (the authorization
                              service "//kvr/apiauth" is served by adding
                              testing/servicedefinitions/authorization,
                              "//zelqor/refdata" by adding
                              testing/servicedefinitions/refdata); the
                              served operations answer user requests
                              (psim/userrequests.py)
  --catalog-id N              serviceCatalogId of every resolve answer
                              (default none: left out)
  --chunk-bytes N             download chunk size in bytes (default 4096)
  --resubmit KIND             answer the first resolve or download request,
                              or the first user request (KIND: resolve,
                              download, request; repeatable) with a
                              RESUBMIT (1225) carrying the request's payload
                              (psim/userrequests.py)
  --resolve-version TEXT      version text of every resolve answer in place
                              of the definition's (e.g. 0.0.0.0 or "")
  --empty-chunk N             the download answer of chunk N carries no data
  --restart-after N           a download sends N chunks, then starts over at
                              chunk 0 and sends the whole file
  --echo                      send every session message (long prolog) other
                              than an ALIVE_REQUEST or an ECHO_REQUEST back as
                              it came
  --request N=ANSWERS         answer request N (from 1; * for every other
                              one) with a comma-separated list of final[:SC],
                              partial:SC, errorcomm:MISC[:CODE/STATUS+...]
                              or hold (repeatable; psim/requests.py)
  --disconnect-after N        send a DISCONNECT after answering request N
  --request-record FILE       keep a JSON record of the requests: counts,
                              the unanswered peak, the CANCELs received
  --routable KIND=MODE        answer the routable requests of KIND
                              (subscription, resubscription,
                              desubscription, resolveandroute, route, open;
                              * for every other one) in MODE: ok, split,
                              leave-last, unknown, repeat, error,
                              undecodable, xml, silence or close
                              (repeatable; psim/routable.py)
  --routable-record FILE      keep a JSON record of each routable request's
                              entries
  --resolution MODE           answer RESOLVE_REQUESTs and object-id REQUESTs
                              in MODE: ok, rename, split, leave-last, error,
                              errorinfo, illegal, undecodable or silence
                              (psim/resolution.py)
  --resolution-record FILE    keep a JSON record of each resolution request
                              and the answers sent to it
  --incoming FILE             send a publisher the requests of the JSON plan
                              in FILE after its registrations, and read its
                              answers (psim/incoming.py)
  --incoming-record FILE      keep a JSON record of the publisher's answers
  --stream-record FILE        keep a JSON record, per client, of each CLOSE
                              request's stream handles and each
                              RESOLVEANDROUTE request's router ids
                              (psim/streamrecord.py)
  --recap MODE                answer RECAP requests in MODE: ok (then the
                              recap data), error, undecodable or silence
                              (psim/recap.py)
  --recap-record FILE         keep a JSON record, per client, of each RECAP
                              request's handles
  --recap-stream HANDLE=STREAM
                              the stream a handle's recap goes to
                              (repeatable; else the handle itself)
  --recap-events SHAPE        whole (one event 9999) or parts (three
                              events with recap sub-types 1, 2, 3)
  --register PART=ACTION      answer the registration requests of PART
                              (publishing, resolve, operations) with ok,
                              refuse:CODE:TEXT, wrongtype, malformed or
                              silent (repeatable; psim/registration.py)
  --registration-record FILE  keep a JSON record of the registration
                              messages received, decoded
  --subscribers FILE          send the subscribers' requests of the JSON
                              plan in FILE to a publisher
                              (psim/subscribers.py)
  --subscriber-record FILE    keep a JSON record of those requests and of
                              the publisher's answers and data (the data's
                              values read by the served definitions)
  --token N=ACTION            answer token request N (from 1; * for every
                              other one) of the token service (service
                              code 113) with token (the default), error,
                              empty, partial, silent or bad (repeatable;
                              psim/tokens.py)
  --authorization-record FILE write each AUTHORIZATION_REQUEST (1227)
                              received to FILE, one JSON line each, with
                              its options and its payload decoded by the
                              served schema, and each permission request
                              (psim/authorization.py)
  --authorize N=ACTION        answer AUTHORIZATION_REQUEST N (from 1; * for
                              every other one) with success (the default:
                              a 1228, or a 1058 for a serviceId other than
                              99), refuse or silent (repeatable;
                              psim/authorizer.py)
  --permission N=ACTION       answer permission request N (REQUEST to
                              service code 14871) with grant (the
                              default), publish:CODE[,CODE...] (grant,
                              and the right to publish to those service
                              codes), error or silent (repeatable)
  --config N=ANSWER           answer configuration request N (CLIENTREQUEST
                              950 to service code 126; from 1; * for every
                              other one) with ENCODING/KIND[/ARGUMENT]:
                              ber or xml, then playlist/GROUPS, file/HEX,
                              nofiles, error/CODE/TEXT, desktop,
                              partial/GROUPS, silent or malformed
                              (repeatable; psim/configservice.py)
  --at STEP=ACTION            misbehave at a step (repeatable); steps:
                              greeting, grant, alive, session, alive-response,
                              alive-response/N, resolve, download,
                              download/N, subscribed, opened; actions:
                              silent, close, stall[:N], malformed, send:HEX,
                              pause[:S], events:FILE, control:FILE
                              (psim/script.py describes them; control:FILE
                              sends a SubscriptionLost or UpdateStreams,
                              psim/streamcontrol.py)
  --clients N                 serve N clients one after another (default 1;
                              1 to 1000), each with a fresh conversation
  --record FILE               write what the clients sent to FILE: their
                              CONNECTASKs, the simulator's checks of their
                              HOSTIPPORT and HOSTNAME lines, and the prolog,
                              payload length and payload bytes of each
                              session message
                              (psim/record.py describes the lines)
  --resolved-names FILE       write the service names the clients ask to
                              resolve to FILE, one per line
                              (psim/resolvednames.py)
  --tls-certificate FILE      answer the negotiation with START_TLS in place
  --tls-key FILE              of ALIVE and run the TLS step (psim/tls.py)
                              with this PEM certificate (chain) and key
  --tls-client-ca FILE        require a client certificate issued by a CA of
                              this PEM file
  --tls-max-version V         highest TLS version: 1.2 or 1.3
  --tls-handshake KIND        normal (default), garbage or silent
  --tls-status N              SSL_AUTH_RESPONSE status (default 0: passed)
  --tls-serial N              its serial number (default 0)
  --tls-client-id N           its client id (default 0)
  --tls-auth-bytes N          its payload size, 0-20 (default 20)
  --tls-mode MODE             alive (default: the session goes on in TLS) or
                              stop (STOP_TLS: it goes on in plain)
  --tls-one-record            the mode message shares the response's record
  --tls-plain-after HEX       bytes sent in plain right behind STOP_TLS

Signals: SIGUSR1 ends a `pause`; SIGUSR2 drops the current client; SIGHUP
pushes a revocation of the identity last authorized (psim/authorizer.py).

Exit status: 0 the client closed the connection (or a scripted close, or
the test dropped it); 1 the client sent something the server refuses;
2 bad command line; 3 the lifetime ran out; 4 the address and port are in
use.  With several clients, the
first conversation that did not end with 0 gives the status; the lifetime
running out while waiting for a client gives 3.

Examples:
  platformsim.py --port 0 --lifetime 30
  platformsim.py --at alive-response=silent        (a peer that falls silent)
  platformsim.py --at grant=stall:10               (a negotiation that stalls)
  platformsim.py --at session=send:010603d800000004 (a malformed packet)
  platformsim.py --compression zlib                (grants zlib when asked)
  platformsim.py --clients 2 --record /tmp/got     (two clients, recorded)
  platformsim.py --at session=pause                (reads nothing until SIGUSR1)
"""

import argparse
import errno
import ipaddress
import os
import socket
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from psim import (authorization, authorizer, configservice, control, incoming, metadata,  # noqa: E402
                  recap, registration, requests, resolution, routable, server, servicedefs,
                  subscribers, tls, tokens, wire)
from psim.connection import Connection  # noqa: E402
from psim.record import Recorder  # noqa: E402
from psim.resolvednames import ResolvedNames  # noqa: E402
from psim.script import Script, ScriptError  # noqa: E402
from psim.streamrecord import StreamRecord  # noqa: E402


def _version(text, parts, limit):
    fields = text.split(".")
    if len(fields) != parts or not all(field.isdigit() for field in fields):
        raise argparse.ArgumentTypeError("expected %d dot-separated numbers: %r" % (parts, text))
    numbers = tuple(int(field) for field in fields)
    if any(number > limit for number in numbers):
        raise argparse.ArgumentTypeError("each number must be at most %d: %r" % (limit, text))
    return numbers


def _lifetime(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not 0 < value <= 3600:
        raise argparse.ArgumentTypeError("must be above 0 and at most 3600: %r" % text)
    return value


def _compression(text):
    codes = []
    for name in text.split(","):
        if name not in wire.COMPRESSION_SCHEMES:
            raise argparse.ArgumentTypeError(
                "unknown compression scheme %r (known: %s)" % (name, ", ".join(wire.COMPRESSION_SCHEMES)))
        codes.append(wire.COMPRESSION_SCHEMES[name])
    return codes


def _loopback(text):
    try:
        address = ipaddress.IPv4Address(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not an IPv4 address: %r" % text) from None
    if not address.is_loopback:
        raise argparse.ArgumentTypeError("not a loopback address: %r" % text)
    return str(address)


def _hex(text):
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not hexadecimal bytes: %r" % text) from None


EXIT_IN_USE = 4  # the address and port are in use


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="platformsim", description="Platform simulator for tests.")
    parser.add_argument("--host", type=_loopback, default="127.0.0.1", metavar="ADDRESS")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=_lifetime, default=60.0)
    parser.add_argument("--protocol-version", type=lambda text: _version(text, 2, 15), default=(1, 6))
    parser.add_argument("--app-version", type=lambda text: _version(text, 4, 255), default=(1, 0, 0, 0))
    parser.add_argument("--features", default="")
    parser.add_argument("--point-of-presence", default=None, metavar="ID")
    parser.add_argument("--compression", type=_compression, default=[0])
    parser.add_argument("--definitions", action="append", default=[], metavar="DIR")
    parser.add_argument("--catalog-id", type=int, default=None)
    parser.add_argument("--chunk-bytes", type=int, default=4096)
    parser.add_argument("--resubmit", action="append", default=[],
                        choices=("resolve", "download", "request"))
    parser.add_argument("--resolve-version", default=None, metavar="TEXT")
    parser.add_argument("--empty-chunk", type=int, default=None, metavar="N")
    parser.add_argument("--restart-after", type=int, default=None, metavar="N")
    parser.add_argument("--at", action="append", default=[], metavar="STEP=ACTION")
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--request", action="append", default=[], metavar="N=ANSWERS")
    parser.add_argument("--disconnect-after", type=int, default=None, metavar="N")
    parser.add_argument("--request-record", default=None, metavar="FILE")
    parser.add_argument("--routable", action="append", default=[], metavar="KIND=MODE")
    parser.add_argument("--routable-record", default=None, metavar="FILE")
    parser.add_argument("--resolution", default=None, metavar="MODE")
    parser.add_argument("--resolution-record", default=None, metavar="FILE")
    parser.add_argument("--incoming", default=None, metavar="FILE")
    parser.add_argument("--incoming-record", default=None, metavar="FILE")
    parser.add_argument("--recap", default=None, metavar="MODE")
    parser.add_argument("--recap-record", default=None, metavar="FILE")
    parser.add_argument("--recap-stream", action="append", default=[], metavar="HANDLE=STREAM")
    parser.add_argument("--recap-events", default="whole", metavar="SHAPE")
    parser.add_argument("--stream-record", default=None, metavar="FILE")
    parser.add_argument("--record", default=None, metavar="FILE")
    parser.add_argument("--resolved-names", default=None, metavar="FILE")
    parser.add_argument("--register", action="append", default=[], metavar="PART=ACTION")
    parser.add_argument("--registration-record", default=None, metavar="FILE")
    parser.add_argument("--subscribers", default=None, metavar="FILE")
    parser.add_argument("--subscriber-record", default=None, metavar="FILE")
    parser.add_argument("--token", action="append", default=[], metavar="N=ACTION")
    parser.add_argument("--authorization-record", default=None, metavar="FILE")
    parser.add_argument("--authorize", action="append", default=[], metavar="N=ACTION")
    parser.add_argument("--permission", action="append", default=[], metavar="N=ACTION")
    parser.add_argument("--config", action="append", default=[], metavar="N=ANSWER")
    parser.add_argument("--tls-certificate", default=None, metavar="FILE")
    parser.add_argument("--tls-key", default=None, metavar="FILE")
    parser.add_argument("--tls-client-ca", default=None, metavar="FILE")
    parser.add_argument("--tls-max-version", choices=sorted(tls.VERSIONS), default=None)
    parser.add_argument("--tls-handshake", choices=tls.HANDSHAKES, default=tls.HANDSHAKE_NORMAL)
    parser.add_argument("--tls-status", type=int, default=0)
    parser.add_argument("--tls-serial", type=int, default=0)
    parser.add_argument("--tls-client-id", type=int, default=0)
    parser.add_argument("--tls-auth-bytes", type=int, default=tls.AUTH_PAYLOAD_BYTES)
    parser.add_argument("--tls-mode", choices=tls.MODES, default=tls.MODE_ALIVE)
    parser.add_argument("--tls-one-record", action="store_true")
    parser.add_argument("--tls-plain-after", type=_hex, default=b"", metavar="HEX")
    args = parser.parse_args(argv)
    args.tls = None
    if (args.tls_certificate is None) != (args.tls_key is None):
        parser.error("--tls-certificate and --tls-key go together")
    if not 0 <= args.tls_auth_bytes <= tls.AUTH_PAYLOAD_BYTES:
        parser.error("--tls-auth-bytes must be within 0 to 20")
    if args.tls_certificate is not None:
        args.tls = tls.Settings(args.tls_certificate, args.tls_key, client_ca=args.tls_client_ca,
                                max_version=args.tls_max_version, handshake=args.tls_handshake,
                                status=args.tls_status, serial=args.tls_serial,
                                client_id=args.tls_client_id, auth_bytes=args.tls_auth_bytes,
                                mode=args.tls_mode, one_record=args.tls_one_record,
                                plain_after=args.tls_plain_after)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be within 0 to 65535")
    if not 1 <= args.clients <= 1000:
        parser.error("--clients must be within 1 to 1000")
    script = Script()
    for entry in args.at:
        try:
            script.add(entry)
        except ScriptError as error:
            parser.error("--at: %s" % error)
    args.script = script
    args.request_settings = requests.Settings()
    for entry in args.request:
        try:
            args.request_settings.add_rule(entry)
        except requests.RuleError as error:
            parser.error("--request: %s" % error)
    if args.disconnect_after is not None and args.disconnect_after < 1:
        parser.error("--disconnect-after counts requests from 1")
    if (args.disconnect_after is not None or args.request_record) and not args.request_settings.active:
        args.request_settings.add_rule("*=hold")
    args.request_settings.disconnect_after = args.disconnect_after
    args.request_settings.record_path = args.request_record
    args.routable_settings = routable.Settings()
    for entry in args.routable:
        try:
            args.routable_settings.add_rule(entry)
        except routable.RuleError as error:
            parser.error("--routable: %s" % error)
    args.routable_settings.record_path = args.routable_record
    args.resolution_settings = resolution.Settings()
    try:
        if args.resolution is not None:
            args.resolution_settings.set_mode(args.resolution)
    except resolution.RuleError as error:
        parser.error("--resolution: %s" % error)
    args.resolution_settings.record_path = args.resolution_record
    args.incoming_settings = incoming.Settings()
    try:
        if args.incoming is not None:
            args.incoming_settings.load(args.incoming)
    except incoming.PlanError as error:
        parser.error("--incoming: %s" % error)
    args.incoming_settings.record_path = args.incoming_record
    args.recap_settings = recap.Settings()
    try:
        if args.recap is not None:
            args.recap_settings.set_mode(args.recap)
        args.recap_settings.set_shape(args.recap_events)
        for entry in args.recap_stream:
            args.recap_settings.add_stream(entry)
    except recap.SettingsError as error:
        parser.error("--recap: %s" % error)
    args.recap_settings.record_path = args.recap_record
    args.registration_settings = registration.Settings()
    for entry in args.register:
        try:
            args.registration_settings.add_rule(entry)
        except registration.RuleError as error:
            parser.error("--register: %s" % error)
    args.registration_settings.record_path = args.registration_record
    args.subscriber_settings = subscribers.Settings()
    if args.subscribers is not None:
        try:
            args.subscriber_settings.load(args.subscribers)
        except subscribers.PlanError as error:
            parser.error("--subscribers: %s" % error)
    args.subscriber_settings.record_path = args.subscriber_record
    if not 1 <= args.chunk_bytes <= 1 << 20:
        parser.error("--chunk-bytes must be within 1 to 1048576")
    if args.empty_chunk is not None and args.empty_chunk < 0:
        parser.error("--empty-chunk counts chunks from 0")
    if args.restart_after is not None and args.restart_after < 1:
        parser.error("--restart-after needs at least one chunk before the restart")
    if args.catalog_id is not None and not -(1 << 31) <= args.catalog_id < (1 << 31):
        parser.error("--catalog-id must fit a 32-bit signed int")
    args.token_settings = tokens.Settings()
    for entry in args.token:
        try:
            args.token_settings.add_rule(entry)
        except tokens.RuleError as error:
            parser.error("--token: %s" % error)
    args.authorizer_settings = authorizer.Settings()
    for option, entries, add in (
            ("--authorize", args.authorize, args.authorizer_settings.add_authorize_rule),
            ("--permission", args.permission, args.authorizer_settings.add_permission_rule)):
        for entry in entries:
            try:
                add(entry)
            except authorizer.RuleError as error:
                parser.error("%s: %s" % (option, error))
    args.config_settings = configservice.Settings()
    for entry in args.config:
        try:
            args.config_settings.add_rule(entry)
        except configservice.RuleError as error:
            parser.error("--config: %s" % error)
    args.definitions_by_service = {}
    for folder in args.definitions:
        try:
            args.definitions_by_service.update(servicedefs.load_folder(folder))
        except (OSError, servicedefs.DefinitionError) as error:
            parser.error("--definitions: %s" % error)
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    deadline = time.monotonic() + args.lifetime
    try:
        recorder = Recorder(args.record) if args.record is not None else None
    except OSError as error:
        sys.stderr.write("platformsim: --record: %s\n" % error)
        return 2
    try:
        args.resolved_names_record = (ResolvedNames(args.resolved_names)
                                      if args.resolved_names is not None else None)
    except OSError as error:
        sys.stderr.write("platformsim: --resolved-names: %s\n" % error)
        return 2
    try:
        args.authorization_record_file = (
            authorization.AuthorizationRecord(args.authorization_record)
            if args.authorization_record is not None else None)
    except OSError as error:
        sys.stderr.write("platformsim: --authorization-record: %s\n" % error)
        return 2
    try:
        args.stream_record_file = (StreamRecord(args.stream_record, server.log)
                                   if args.stream_record is not None else None)
    except OSError as error:
        sys.stderr.write("platformsim: --stream-record: %s\n" % error)
        return 2
    try:
        args.recap_record_file = (recap.Record(args.recap_record)
                                  if args.recap_record is not None else None)
    except OSError as error:
        sys.stderr.write("platformsim: --recap-record: %s\n" % error)
        return 2
    control.prepare()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((args.host, args.port))
    except OSError as error:
        listener.close()
        sys.stderr.write("platformsim: cannot listen at %s:%d: %s\n"
                         % (args.host, args.port, error.strerror))
        return EXIT_IN_USE if error.errno == errno.EADDRINUSE else 2
    listener.listen(1)
    sys.stdout.write("%d\n" % listener.getsockname()[1])
    sys.stdout.flush()

    status = 0
    try:
        for number in range(1, args.clients + 1):
            listener.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                client, address = listener.accept()
            except socket.timeout:
                server.log("no client within the lifetime")
                return status or server.EXIT_LIFETIME
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server.log("client %s:%d connected" % address)
            client_recorder = recorder.for_client(number, address) if recorder else None
            result = _converse(args, Connection(client, deadline), client_recorder)
            if client_recorder is not None:
                client_recorder.end(result)
            status = status or result
            if result == server.EXIT_LIFETIME:
                break
    finally:
        listener.close()
        if recorder is not None:
            recorder.close()
        if args.resolved_names_record is not None:
            args.resolved_names_record.close()
        if args.authorization_record_file is not None:
            args.authorization_record_file.close()
    return status


def _feature_text(args):
    """The CONNECTGRANT's feature text: `--features`, then the line that
    names the point of presence."""
    text = args.features
    if args.point_of_presence is not None:
        text += "CLUSTER_INSTANCE_ID:%s\r\n" % args.point_of_presence
    return text.encode("utf-8")


def _converse(args, connection, recorder):
    """One conversation; its exit status."""
    settings = server.Settings(protocol_version=args.protocol_version,
                               application_version=args.app_version,
                               features=_feature_text(args),
                               compression=args.compression,
                               metadata_settings=metadata.Settings(
                                   definitions=args.definitions_by_service,
                                   catalog_id=args.catalog_id,
                                   chunk_bytes=args.chunk_bytes,
                                   resubmit=args.resubmit,
                                   resolve_version=args.resolve_version,
                                   empty_chunk=args.empty_chunk,
                                   restart_after=args.restart_after,
                                   resolved_names=args.resolved_names_record),
                               echo=args.echo,
                               request_settings=args.request_settings,
                               routable_settings=args.routable_settings,
                               registration_settings=args.registration_settings,
                               token_settings=args.token_settings,
                               authorization_record=args.authorization_record_file,
                               authorizer_settings=args.authorizer_settings,
                               tls_settings=args.tls,
                               config_settings=args.config_settings,
                               stream_record=args.stream_record_file,
                               recap_settings=args.recap_settings,
                               recap_record=args.recap_record_file,
                               resolution_settings=args.resolution_settings,
                               incoming_settings=args.incoming_settings,
                               subscriber_settings=args.subscriber_settings)
    conversation = server.Conversation(connection, settings, args.script, recorder)
    control.conversation_begins()
    try:
        return conversation.run()
    except control.DropClient:
        server.log("dropping the client on request")
        return server.EXIT_CLIENT_CLOSED
    finally:
        control.conversation_ends()


if __name__ == "__main__":
    sys.exit(main())
