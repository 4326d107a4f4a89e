"""The record, per client, of the stream requests that name streams or
routers: `--stream-record FILE`.

Each client served (`--clients`) gets one entry, in order of arrival:

  closes    one list per CLOSE request (1292): its stream handles, in order
  routers   one list per RESOLVEANDROUTE request (1288): the router ids of
            its connectivity, in order

A request whose payload does not read as BER (psim/ber.py) is recorded as
null.  The file holds {"clients": [...]} and is rewritten whole (by rename)
when a client begins and after every recorded request, so that a reader
never sees half a file.  Recording neither answers nor drops anything: the
requests go on to whatever else handles them.
"""

import json
import os

from . import ber

CLOSE = 1292
RESOLVEANDROUTE = 1288


def _members(node, tag):
    """The elements of the list member `tag` of `node` ([] when absent)."""
    found = node.child(tag) if node is not None else None
    return list(found.children) if found is not None and found.constructed else []


def _sequence(payload):
    root = ber.decode(payload)
    if root.tag_class != ber.UNIVERSAL or root.tag_number != ber.TAG_SEQUENCE:
        raise ber.BerError("the request is not a SEQUENCE")
    return root


def close_handles(payload):
    """The stream handles of a CLOSE request: SEQUENCE { [0] { INTEGER ... } }."""
    handles = []
    for node in _members(_sequence(payload), 0):
        if node.tag_class != ber.UNIVERSAL or node.tag_number != ber.TAG_INTEGER:
            raise ber.BerError("a stream handle is not an INTEGER")
        handles.append(ber.integer_value(node.content))
    return handles


def router_ids(payload):
    """The router ids of a RESOLVEANDROUTE request's connectivity ([1]): each
    reachable element's [0] choice whose selection [1] holds the id."""
    ids = []
    for reachable in _members(_sequence(payload).child(1), 0):
        choice = reachable.child(0)
        if choice is None or not choice.constructed or not choice.children:
            continue
        selected = choice.children[0]
        if selected.tag_class == ber.CONTEXT and selected.tag_number == 1:
            ids.append(ber.text_of(selected))
    return ids


class StreamRecord:
    """Shared by the conversations of one run."""

    def __init__(self, path, log):
        self._path = path
        self._log = log
        self._clients = []
        self._write()

    def begin_client(self):
        self._clients.append({"closes": [], "routers": []})
        self._write()

    def observe(self, prolog, payload):
        """Records the request when it is one of the two kinds."""
        if prolog.short_form or not self._clients:
            return
        if prolog.message_type == CLOSE:
            key, reader = "closes", close_handles
        elif prolog.message_type == RESOLVEANDROUTE:
            key, reader = "routers", router_ids
        else:
            return
        try:
            entry = reader(payload)
        except (ber.BerError, IndexError, UnicodeDecodeError) as error:
            self._log("stream record: unreadable %d payload: %s" % (prolog.message_type, error))
            entry = None
        self._clients[-1][key].append(entry)
        self._write()

    def _write(self):
        temporary = self._path + ".tmp"
        with open(temporary, "w") as out:
            json.dump({"clients": self._clients}, out)
        os.replace(temporary, self._path)
