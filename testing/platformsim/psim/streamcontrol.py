"""Stream-control messages that the platform pushes to a subscriber:
SUBSCRIPTION_LOST (1212), which says that streams of the connection are
gone, and UPDATE_STREAMS (1293), which moves streams to another route or
asks for them to be resolved again.

A script action `control:FILE` (psim/script.py) sends one of them, written
from the JSON document in FILE, at the step it is scripted for.  Streams are
named by topic: the uts of a subscription (1208) or open (1290) that this
connection has answered; each names the stream id and handle the answer
gave it (psim/routable.py).  A topic that no answer named is an error of
the script.  The document:

  {"messageType": 1212, "encoding": "ber",
   "streams": ["//s/x/t"], "by": "handle",
   "results": [{"result": 4, "resultText": "gone", "category": "LOST",
                "sourceId": "sim", "subcategory": "moved"}]}

  {"messageType": 1293, "encoding": "xml",
   "reroute": [{"streams": ["//s/x/t"], "router": "B"}],
   "reresolve": [{"streams": ["//s/x/t"],
                  "resolution": [{"uts": "//s/x/t2", "router": "B"}]}],
   "connectivity": [{"router": "B"}, {"multicast": "239.1.1.0"}]}

`by` is "handle" (the default) or "id" for a SubscriptionLost; a reroute
names the streams by id, a reresolve by handle, as the platform does.  A
reroute without "router" suggests no route; a reresolve without
"resolution" asks for a plain resolution again, one with an entry without
"router" leaves that entry unrouted.  `encoding` is "ber" (the default) or
"xml"; the BER form uses context tags numbered by member position, the XML
form elements named as the members.
"""

import json
import xml.etree.ElementTree as ET

from . import ber
from . import requests

SUBSCRIPTION_LOST = 1212
UPDATE_STREAMS = 1293
BER_ENCODING = 2
XML_ENCODING = 1


class ControlError(ValueError):
    pass


def load(path):
    """The document of `path`, checked; raises ControlError."""
    try:
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
    except (OSError, ValueError) as error:
        raise ControlError("cannot read %s: %s" % (path, error)) from None
    return check(document)


def check(document):
    if not isinstance(document, dict):
        raise ControlError("the document is not an object")
    kind = document.get("messageType")
    if kind not in (SUBSCRIPTION_LOST, UPDATE_STREAMS):
        raise ControlError("messageType %r is neither 1212 nor 1293" % (kind,))
    if document.get("encoding", "ber") not in ("ber", "xml"):
        raise ControlError("encoding %r is neither ber nor xml" % (document.get("encoding"),))
    if kind == SUBSCRIPTION_LOST:
        if document.get("by", "handle") not in ("handle", "id"):
            raise ControlError("by %r is neither handle nor id" % (document.get("by"),))
        _topics(document.get("streams", []))
        if not isinstance(document.get("results", []), list):
            raise ControlError("results is not a list")
    else:
        for entry in document.get("reroute", []) + document.get("reresolve", []):
            if not isinstance(entry, dict):
                raise ControlError("an update is not an object")
            _topics(entry.get("streams", []))
    return document


def _topics(topics):
    if not isinstance(topics, list) or not all(isinstance(t, str) for t in topics):
        raise ControlError("streams is not a list of topics")


def _stream(streams, topic, part):
    """The stream id (part 0) or handle (part 1) of `topic`."""
    if topic not in streams:
        raise ControlError("no stream was opened for %r" % topic)
    return streams[topic][part]


# ---- the values -------------------------------------------------------------

def lost_value(document, streams):
    """(member name, value) pairs of the SubscriptionLost, in member order."""
    by_id = document.get("by", "handle") == "id"
    numbers = [_stream(streams, topic, 0 if by_id else 1) for topic in document.get("streams", [])]
    results = []
    for result in document.get("results", []):
        results.append(result)
    return {"subscriptionStreamId": numbers if by_id else [],
            "result": results,
            "subscriptionHandles": [] if by_id else numbers}


# ---- BER --------------------------------------------------------------------

def _int(tag, value):
    return ber.prim(ber.CONTEXT, tag, ber.integer_octets(value))


def _text(tag, value):
    return ber.prim(ber.CONTEXT, tag, value.encode("utf-8"))


def _record(tag, children):
    return ber.seq(ber.CONTEXT, tag, children)


def _element(children):
    return ber.seq(ber.UNIVERSAL, ber.TAG_SEQUENCE, children)


def _integers(tag, values):
    return _record(tag, [ber.prim(ber.UNIVERSAL, ber.TAG_INTEGER, ber.integer_octets(v))
                         for v in values])


def _result_code(result):
    children = [_int(0, result.get("result", 0))]
    for tag, name in ((1, "resultText"), (2, "sourceId")):
        if name in result:
            children.append(_text(tag, result[name]))
    if "resultCode" in result:
        children.append(_int(3, result["resultCode"]))
    if "category" in result:
        children.append(_text(4, result["category"]))
    if "subcategory" in result:
        children.append(_text(6, result["subcategory"]))
    return _element(children)


def _route_success(tag, router):
    return _record(tag, [_record(0, [_text(0, router)])] if router else [])


def _reachable(entry):
    if "router" in entry:
        selection = _text(1, entry["router"])
    else:
        selection = _record(0, [_text(0, entry.get("multicast", "239.0.0.0")), _int(2, 0),
                                _int(3, 0), _int(4, 0), _int(5, 0)])
    return _element([_record(0, [selection])])


def lost_ber(document, streams):
    value = lost_value(document, streams)
    return ber.encode(_element([
        _integers(0, value["subscriptionStreamId"]),
        _record(1, [_result_code(result) for result in value["result"]]),
        _integers(2, value["subscriptionHandles"])]))


def update_ber(document, streams):
    routes = []
    for entry in document.get("reroute", []):
        children = [_integers(0, [_stream(streams, t, 0) for t in entry.get("streams", [])])]
        if entry.get("router"):
            children.append(_route_success(1, entry["router"]))
        routes.append(_element(children))
    resolutions = []
    for entry in document.get("reresolve", []):
        children = [_integers(0, [_stream(streams, t, 1) for t in entry.get("streams", [])])]
        if entry.get("resolution") is not None:
            routed = []
            for stream in entry["resolution"]:
                parts = [_record(0, [_text(0, stream["uts"])])]
                if stream.get("router"):
                    parts.append(_route_success(1, stream["router"]))
                routed.append(_element(parts))
            children.append(_record(1, [_record(0, routed)]))
        resolutions.append(_element(children))
    connectivity = [_reachable(entry) for entry in document.get("connectivity", [])]
    return ber.encode(_element([_record(0, routes), _record(1, resolutions),
                                _record(2, [_record(0, connectivity)])]))


# ---- XML --------------------------------------------------------------------

def _sub(parent, name, text=None):
    node = ET.SubElement(parent, name)
    if text is not None:
        node.text = str(text)
    return node


def lost_xml(document, streams):
    value = lost_value(document, streams)
    root = ET.Element("SubscriptionLost")
    for number in value["subscriptionStreamId"]:
        _sub(root, "subscriptionStreamId", number)
    for result in value["result"]:
        node = _sub(root, "result")
        _sub(node, "result", result.get("result", 0))
        for name in ("resultText", "sourceId", "resultCode", "category", "subcategory"):
            if name in result:
                _sub(node, name, result[name])
    for number in value["subscriptionHandles"]:
        _sub(root, "subscriptionHandles", number)
    return ET.tostring(root, encoding="utf-8")


def _route_xml(parent, name, router):
    node = _sub(parent, name)
    if router:
        _sub(_sub(node, "route"), "routerId", router)


def update_xml(document, streams):
    root = ET.Element("UpdateStreams")
    for entry in document.get("reroute", []):
        node = _sub(root, "rerouteList")
        for topic in entry.get("streams", []):
            _sub(node, "streamIdList", _stream(streams, topic, 0))
        if entry.get("router"):
            _route_xml(node, "newRoute", entry["router"])
    for entry in document.get("reresolve", []):
        node = _sub(root, "reresolveList")
        for topic in entry.get("streams", []):
            _sub(node, "streamHandleList", _stream(streams, topic, 1))
        if entry.get("resolution") is not None:
            routing = _sub(node, "newResolution")
            for stream in entry["resolution"]:
                routed = _sub(routing, "routedStreamList")
                _sub(_sub(routed, "dataSet"), "uts", stream["uts"])
                if stream.get("router"):
                    _route_xml(routed, "routeResult", stream["router"])
    connectivity = _sub(root, "connectivity")
    for entry in document.get("connectivity", []):
        reachable = _sub(connectivity, "reachableList")
        if "router" in entry:
            _sub(reachable, "routerId", entry["router"])
        else:
            multicast = _sub(reachable, "multicastEndpointRange")
            _sub(multicast, "ipAddress", entry.get("multicast", "239.0.0.0"))
            for name in ("udpPortStart", "udpPortEnd", "pgmPortStart", "pgmPortEnd"):
                _sub(multicast, name, 0)
    return ET.tostring(root, encoding="utf-8")


def payload(document, streams):
    """(payload bytes, encoding code) of the document's message."""
    xml = document.get("encoding", "ber") == "xml"
    if document["messageType"] == SUBSCRIPTION_LOST:
        body = lost_xml(document, streams) if xml else lost_ber(document, streams)
    else:
        body = update_xml(document, streams) if xml else update_ber(document, streams)
    return body, XML_ENCODING if xml else BER_ENCODING


def message(document, streams):
    """The framed message: a long prolog (service code 0, one context-id
    word 0) and the payload."""
    body, encoding = payload(document, streams)
    return requests.build_packet(document["messageType"], 0, bytes(4), payload=body,
                                 encoding=encoding)
