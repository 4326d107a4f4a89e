"""The configuration service: answers the playlist request of a leased-line
client.

Active once a rule is given (`--config N=ANSWER`).  A CLIENTREQUEST (950)
to service code 126 is a configuration request; its BER payload is read
with psim/ber.py (a `Request` whose selection [4] GetPlatformConfig holds
taskname [0], hostinfo [1], platfver [2] ...) and the task name is logged.
Requests are numbered from 1 in order of arrival over the simulator's whole
life (its clients one after another share the numbering, so that a test can
script the calls it makes in turn); request N gets the answer
of rule N, else of rule `*`, else none.  Every answer is a SERVERRESPONSE
(962) to service code 126 carrying the request's context-id words exactly as
they came and, when the request had one, its GUID option (type 26); the
payload encoding (the low four bits of byte 16) is the scripted one.

ANSWER is ENCODING/KIND[/ARGUMENT], ENCODING `ber` (2) or `xml` (1):

  playlist/GROUPS  a `PlatformConfig` (conf "platformsim") with two files:
                   "playlist.xml", whose body is the playlist document of
                   GROUPS, and "notes.txt", whose body is not XML (a client
                   reads the first file only)
  file/HEX         a `PlatformConfig` with one file whose body is the bytes
                   HEX (UTF-8 text)
  nofiles          a `PlatformConfig` without files
  error/CODE/TEXT  an `Error` (errorCode CODE, errorMsg TEXT)
  desktop          a `DesktopConfig` with the body "desktop"
  partial/GROUPS   the playlist answer twice: first with the partial flag
                   (flags bit 1), then as the final answer
  silent           no answer at all
  malformed        payload octets that are no `Response` in the encoding

GROUPS is host groups separated by ";"; a group is hosts separated by "+",
optionally followed by "@LIMIT" (its MaxNumConnections; absent without
it); a host is HOSTNAME:PORT:PRIORITY.  For example
"127.0.0.5:8194:2+127.0.0.6:8194:1@1;10.0.0.1:8196:0".  The playlist's
PlaylistId is "platformsim", its Source "psim".

BER form of a `Response`: a universal SEQUENCE holding the [0] wrapper,
which holds the selection as a constructed context-specific element whose
tag is the selection id (PlatformConfig 4, Error 5, DesktopConfig 6); record
members are context-specific elements tagged by their field ids; the list of
files is a constructed [1] of universal SEQUENCEs.  XML form: the document
element "Response" with one child named by the selection's element name,
each member a child element, each list item a repetition of its element.
"""

import re
import struct
import xml.etree.ElementTree as ElementTree

from . import ber

CLIENTREQUEST = 950
SERVERRESPONSE = 962
SERVICE_CODE = 126
OPTION_GUID = 26
PARTIAL_FLAG = 1

ENCODINGS = {"xml": 1, "ber": 2}
KINDS = ("playlist", "file", "nofiles", "error", "desktop", "partial", "silent", "malformed")

PLATFORM_CONFIG = 4
ERROR = 5
DESKTOP_CONFIG = 6
SELECTION_NAMES = {PLATFORM_CONFIG: "PlatformConfig", ERROR: "Error",
                   DESKTOP_CONFIG: "DesktopConfig"}

PLAYLIST_ID = "platformsim"
PLAYLIST_SOURCE = "psim"
CONF = "platformsim"
EXTRA_FILE = ("notes.txt", "not a playlist <")
MALFORMED = {1: b"<Response><PlatformConfig>", 2: b"\x30\x80\xa0\x80\xa4"}


class RuleError(ValueError):
    pass


def _integer(text, what):
    try:
        return int(text, 0)
    except ValueError:
        raise RuleError("%s is not a number: %r" % (what, text)) from None


def parse_groups(text):
    """[(limit or None, [(hostname, port, priority), ...]), ...] of GROUPS."""
    groups = []
    for group_text in text.split(";"):
        hosts_text, at, limit_text = group_text.partition("@")
        limit = _integer(limit_text, "limit") if at else None
        hosts = []
        for host_text in hosts_text.split("+") if hosts_text else []:
            parts = host_text.split(":")
            if len(parts) != 3:
                raise RuleError("a host is HOSTNAME:PORT:PRIORITY: %r" % host_text)
            port = _integer(parts[1], "port")
            if not 0 <= port <= 65535:
                raise RuleError("port out of range: %r" % host_text)
            hosts.append((parts[0], port, _integer(parts[2], "priority")))
        groups.append((limit, hosts))
    return groups


def parse_answer(text):
    """(encoding id, kind, argument) of an ANSWER."""
    encoding_name, _, rest = text.partition("/")
    if encoding_name not in ENCODINGS:
        raise RuleError("the answer begins with ber/ or xml/: %r" % text)
    kind, _, argument = rest.partition("/")
    if kind not in KINDS:
        raise RuleError("unknown kind %r (known: %s)" % (kind, ", ".join(KINDS)))
    encoding = ENCODINGS[encoding_name]
    if kind in ("playlist", "partial"):
        return encoding, kind, parse_groups(argument)
    if kind == "file":
        try:
            return encoding, kind, bytes.fromhex(argument).decode("utf-8")
        except ValueError:
            raise RuleError("file/HEX takes hexadecimal UTF-8 bytes: %r" % text) from None
    if kind == "error":
        code, slash, message = argument.partition("/")
        if not slash:
            raise RuleError("error/CODE/TEXT: %r" % text)
        code = _integer(code, "error code")
        if not -(1 << 31) <= code < (1 << 31):
            raise RuleError("error code out of the 32-bit range: %r" % text)
        return encoding, kind, (code, message)
    if argument:
        raise RuleError("%s takes no argument: %r" % (kind, text))
    return encoding, kind, None


_KEY = re.compile(r"^(\*|[0-9]+)$")


class Settings:
    def __init__(self):
        self.rules = {}             # request number (or "*") -> (encoding, kind, argument)
        self.received = 0           # requests so far, over every conversation

    @property
    def active(self):
        return bool(self.rules)

    def add_rule(self, text):
        key, separator, answer = text.partition("=")
        if not separator or not _KEY.match(key):
            raise RuleError("expected N=ANSWER or *=ANSWER, got %r" % text)
        if key != "*":
            key = int(key)
            if key < 1:
                raise RuleError("requests count from 1: %r" % text)
        if key in self.rules:
            raise RuleError("request %s has two rules" % key)
        self.rules[key] = parse_answer(answer)


def handles(prolog):
    return (not prolog.short_form and prolog.message_type == CLIENTREQUEST
            and prolog.service_code == SERVICE_CODE)


# ---- the playlist document and the response writers -------------------------

def playlist_document(groups, playlist_id=PLAYLIST_ID, source=PLAYLIST_SOURCE):
    """The playlist XML text of GROUPS."""
    root = ElementTree.Element("Configuration")
    for limit, hosts in groups:
        group = ElementTree.SubElement(root, "Playlist")
        for hostname, port, priority in hosts:
            host = ElementTree.SubElement(group, "Host")
            for name, value in (("Name", "host-%s" % hostname), ("Hostname", hostname),
                                ("Port", str(port)), ("Priority", str(priority))):
                ElementTree.SubElement(host, name).text = value
        if limit is not None:
            ElementTree.SubElement(group, "MaxNumConnections").text = str(limit)
    ElementTree.SubElement(root, "PlaylistId").text = playlist_id
    ElementTree.SubElement(root, "Source").text = source
    return ElementTree.tostring(root, encoding="unicode")


def platform_config(files, conf=CONF):
    """A `Response` value: (selection id, [(member name, tag, value)]), a
    list value being a list of such member lists."""
    items = [[("name", 0, name), ("body", 1, body)] for name, body in files]
    return PLATFORM_CONFIG, [("conf", 0, conf), ("files", 1, items)]


def error_response(code, message):
    return ERROR, [("errorCode", 0, code), ("errorMsg", 1, message)]


def desktop_config(body):
    return DESKTOP_CONFIG, [("body", 0, body)]


def _ber_members(members):
    nodes = []
    for _, tag, value in members:
        if isinstance(value, list):
            nodes.append(ber.seq(ber.CONTEXT, tag, [
                ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, _ber_members(item)) for item in value]))
        elif isinstance(value, int):
            nodes.append(ber.prim(ber.CONTEXT, tag, ber.integer_octets(value)))
        else:
            nodes.append(ber.prim(ber.CONTEXT, tag, value.encode("utf-8")))
    return nodes


def encode_ber(response, style="indefinite"):
    selection, members = response
    return ber.encode(ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, [
        ber.seq(ber.CONTEXT, 0, [ber.seq(ber.CONTEXT, selection, _ber_members(members))])]),
        style)


def _xml_members(parent, members):
    for name, _, value in members:
        if isinstance(value, list):
            for item in value:
                _xml_members(ElementTree.SubElement(parent, name), item)
        else:
            ElementTree.SubElement(parent, name).text = str(value)


def encode_xml(response):
    selection, members = response
    root = ElementTree.Element("Response")
    _xml_members(ElementTree.SubElement(root, SELECTION_NAMES[selection]), members)
    return (b'<?xml version="1.0" encoding="UTF-8" ?>'
            + ElementTree.tostring(root, encoding="utf-8", xml_declaration=False))


def encode(response, encoding):
    return encode_xml(response) if encoding == 1 else encode_ber(response)


def build_response(context_bytes, guid, encoding, payload, flags=0):
    """The SERVERRESPONSE packet: a long prolog with the request's
    context-id bytes and GUID option, then the payload and its padding."""
    options = b"" if guid is None else struct.pack(">HH", OPTION_GUID, 1 + len(guid) // 4) + guid
    context_words = len(context_bytes) // 4
    prolog_words = 5 + context_words + len(options) // 4
    padding = (4 - len(payload) % 4) % 4
    header = struct.pack(">BBHIHBBIBBH", 1, 6, SERVERRESPONSE,
                         prolog_words * 4 + len(payload) + padding, prolog_words,
                         (padding << 6) | context_words, 5, SERVICE_CODE, encoding, 0, flags)
    return header + context_bytes + options + payload + bytes(padding)


def request_task_name(payload):
    """The task name of a GetPlatformConfig request; raises ber.BerError
    for a payload that is no such request."""
    selection = ber.top_selection(payload)
    if selection.tag_number != PLATFORM_CONFIG:
        raise ber.BerError("selection [%d] is not GetPlatformConfig" % selection.tag_number)
    return ber.text_of(selection.child(0))


class Service:
    """The configuration requests of one conversation."""

    def __init__(self, settings, log):
        self._settings = settings
        self._log = log

    def replies(self, prolog, payload):
        """The packets that answer one configuration request."""
        self._settings.received += 1
        number = self._settings.received
        try:
            task = request_task_name(payload)
        except (ber.BerError, UnicodeDecodeError) as error:
            task = "unreadable (%s)" % error
        rule = self._settings.rules.get(number, self._settings.rules.get("*"))
        answer = "silent" if rule is None else rule[1]
        self._log("configuration request %d, task %s: %s" % (number, task, answer))
        if rule is None:
            return []
        encoding, kind, argument = rule
        start = prolog.header_words * 4
        context = bytes(prolog.image[start:start + prolog.context_words * 4])
        guid = prolog.option(OPTION_GUID)

        def packet(body, flags=0):
            return build_response(context, guid, encoding, body, flags)

        if kind == "silent":
            return []
        if kind == "malformed":
            return [packet(MALFORMED[encoding])]
        if kind in ("playlist", "partial"):
            files = [("playlist.xml", playlist_document(argument)), EXTRA_FILE]
            body = encode(platform_config(files), encoding)
            if kind == "partial":
                return [packet(body, PARTIAL_FLAG), packet(body)]
            return [packet(body)]
        if kind == "file":
            return [packet(encode(platform_config([("playlist.xml", argument)]), encoding))]
        if kind == "nofiles":
            return [packet(encode(platform_config([]), encoding))]
        if kind == "error":
            return [packet(encode(error_response(*argument), encoding))]
        return [packet(encode(desktop_config("desktop"), encoding))]
