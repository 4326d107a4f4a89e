"""What the judges of runwithsim.py's runs share: reading the simulator's
record of what it received (`--record FILE`, psim/record.py), reporting
the mismatches found and the judge's command line.

A judge script puts this folder on its module path, then:

    def main(scratch):
        problems = []
        ...
        return judging.report(problems)

    if __name__ == "__main__":
        judging.run(main, "my_judge.py")
"""

import struct
import sys


def records(path):
    """(kind, fields) of every line of a record file: "client",
    "connectask", "check", "message" or "end", and its key=value tokens."""
    with open(path) as source:
        lines = [line.split() for line in source if line.strip()]
    return [(words[0], dict(word.split("=", 1) for word in words[1:])) for words in lines]


def messages(path, message_type, service_code):
    """The payloads (bytes) of the session messages of that type to that
    service code, in the order they were read."""
    payloads = []
    for kind, fields in records(path):
        if kind != "message":
            continue
        prolog = bytes.fromhex(fields["prolog"])
        if struct.unpack(">H", prolog[2:4])[0] == message_type and \
                struct.unpack(">I", prolog[12:16])[0] == service_code:
            payloads.append(bytes.fromhex(fields["data"]))
    return payloads


def report(problems):
    """Prints each problem on a line of its own; the judge's exit status."""
    for problem in problems:
        print("judge: " + problem)
    return 1 if problems else 0


def run(main, name):
    """Exits with main(SCRATCH) for the command line "NAME SCRATCH"."""
    if len(sys.argv) != 2:
        print("usage: %s SCRATCH" % name, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
