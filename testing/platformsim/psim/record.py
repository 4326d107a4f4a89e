"""The record: what the simulator received, written to a file for a test
to read (`--record FILE`).

One line per record, flushed at once, each a kind followed by `key=value`
tokens separated by single blanks; no value holds a blank (free text is
written in hexadecimal):

  client number=N peer=ADDRESS:PORT
      a client was accepted (N counts from 1)
  connectask framing=prolog|legacy protocol=MAJOR.MINOR version=A.B.C.D
             client-type=N compression-mask=MASK|absent features=HEX
      the client's CONNECTASK: the version of its prolog (legacy: 0.0),
      the version text's four numbers, the product type of the connect
      message, option 10's mask (bit n asks for scheme n; "absent" without
      the option) and the connect message's feature text
  check feature=NAME result=pass|fail|missing value=HEX expected=HEX
      the simulator's own check of a feature line of the CONNECTASK:
      HOSTIPPORT against the peer address of the connection and HOSTNAME
      against this host's name (socket.gethostname()); "missing" when the
      text has no such line, "fail" when the line differs or comes twice;
      value is the first line's value (empty when missing)
  message prolog=HEX payload=N data=HEX
      a session message in the prolog framing, as it was read: the whole
      prolog image, the payload length (its packet length less the prolog
      and the padding) and the payload bytes (empty when there are none)
  end number=N status=S
      the conversation with client N ended with exit status S

Feature lines are "NAME:VALUE" separated by CR LF; blanks after the colon
do not belong to the value.
"""

import socket

CHECKED_FEATURES = ("HOSTIPPORT", "HOSTNAME")


def feature_lines(text):
    """(name, value) of every "NAME:VALUE" line of a feature text."""
    lines = []
    for line in text.split(b"\r\n"):
        if not line:
            continue
        name, _, value = line.partition(b":")
        lines.append((name.decode("latin-1"), value.lstrip(b" ")))
    return lines


def check_features(text, peer, host_name):
    """The verdicts on HOSTIPPORT and HOSTNAME: (name, result, value,
    expected) for each."""
    expected = {
        "HOSTIPPORT": ("%s:%d" % peer).encode("ascii"),
        "HOSTNAME": host_name.encode("utf-8"),
    }
    lines = feature_lines(text)
    verdicts = []
    for name in CHECKED_FEATURES:
        values = [value for line_name, value in lines if line_name == name]
        if not values:
            verdicts.append((name, "missing", b"", expected[name]))
        elif len(values) > 1 or values[0] != expected[name]:
            verdicts.append((name, "fail", values[0], expected[name]))
        else:
            verdicts.append((name, "pass", values[0], expected[name]))
    return verdicts


class Recorder:
    """Writes the record of every client to one file; `for_client` gives
    the recorder of one conversation."""

    def __init__(self, path):
        self._file = open(path, "w", encoding="ascii")

    def write(self, kind, **fields):
        tokens = [kind] + ["%s=%s" % (key.replace("_", "-"), value) for key, value in fields.items()]
        self._file.write(" ".join(tokens) + "\n")
        self._file.flush()

    def for_client(self, number, peer):
        self.write("client", number=number, peer="%s:%d" % peer)
        return ClientRecorder(self, number, peer)

    def close(self):
        self._file.close()


class ClientRecorder:
    """The record of one conversation; the conversation calls it."""

    def __init__(self, recorder, number, peer):
        self._recorder = recorder
        self._number = number
        self._peer = peer

    def connectask(self, legacy, protocol, version, client_type, mask, features):
        self._recorder.write(
            "connectask", framing="legacy" if legacy else "prolog",
            protocol="%d.%d" % protocol, version="%d.%d.%d.%d" % tuple(version),
            client_type=client_type, compression_mask="absent" if mask is None else mask,
            features=features.hex())
        for name, result, value, expected in check_features(features, self._peer,
                                                            socket.gethostname()):
            self._recorder.write("check", feature=name, result=result, value=value.hex(),
                                  expected=expected.hex())

    def message(self, prolog, payload):
        self._recorder.write("message", prolog=prolog.image.hex(), payload=prolog.payload_bytes,
                             data=payload.hex())

    def end(self, status):
        self._recorder.write("end", number=self._number, status=status)

