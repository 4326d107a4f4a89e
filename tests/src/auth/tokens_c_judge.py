#!/usr/bin/python3
"""Judges tokens_c.c's run by the simulator's record of the authorization
requests it read (authorization.jsonl, psim/authorization.py) and the
application's record of the tokens it was given (tokens.txt: the token
taken from its event queue, then the one taken from the session).

    python3 tokens_c_judge.py SCRATCH

Both tokens must be the simulator's tokens of the user's logon, naming
the effective user (pwd, as `id -un` does); the simulator must have read
three authorization requests to the authorization service, each carrying
in its token member, and in nothing else, the library's copy of a token
("TOKEN#N": the library has the token service copy a token for its
connection and authorizes with the copy): the first token, the second,
then the first again (the second session's own identity).

Exits 0 when that holds, 1 with a line per mismatch otherwise.
"""

import json
import os
import pwd
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "platformsim"))
import judging  # noqa: E402


def main(scratch):
    problems = []
    with open(os.path.join(scratch, "tokens.txt")) as source:
        tokens = source.read().split("\n")[:2]
    user = pwd.getpwuid(os.geteuid()).pw_name
    prefix = "sim-token:kind=logon;user=%s;" % user
    for token in tokens:
        if not token.startswith(prefix):
            problems.append("the token %r does not start with %r" % (token, prefix))
    with open(os.path.join(scratch, "authorization.jsonl")) as source:
        requests = [json.loads(line) for line in source if line.strip()]
    got = [(r["service"], r["members"]) for r in requests if r["message_type"] == 1227]
    wanted = tokens + tokens[:1]
    copies = [(service, members, token) for (service, members), token in zip(got, wanted)
              if service == "//kvr/apiauth" and list(members or {}) == ["token"]
              and re.fullmatch(re.escape(token) + r"#[0-9]+", members["token"])]
    if len(got) != len(wanted) or len(copies) != len(wanted):
        problems.append("authorization requests %s, expected copies of %s" % (got, wanted))
    return judging.report(problems)


if __name__ == "__main__":
    judging.run(main, "tokens_c_judge.py")
