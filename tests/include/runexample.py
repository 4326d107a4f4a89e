#!/usr/bin/env python3
"""Runs the example application against a loopback port that refuses
connections and checks how it ends: exit status 2 (the session did not
start), the reason on standard error, and the types of the events it took
on standard output, the first being a session status event.

Usage: runexample.py EXAMPLE [README BUILT_SOURCE]
With README and BUILT_SOURCE, first checks that the source the example was
built from is the README's current block, so that a README edited since
the build fails rather than passing on the old text.
"""

import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readmeblock  # noqa: E402

SESSION_STATUS = 2
NOT_STARTED = 2


def refusing_port():
    # A port that was free a moment ago and that nobody listens on.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) not in (2, 4):
        raise SystemExit(__doc__)
    example = sys.argv[1]
    if len(sys.argv) == 4:
        with open(sys.argv[3], encoding='utf-8') as f:
            if f.read() != readmeblock.extract(sys.argv[2]):
                raise SystemExit('the README block changed since the build: rebuild')
    run = subprocess.run([example, '127.0.0.1', str(refusing_port())],
                         capture_output=True, text=True, timeout=120)
    print(run.stdout, end='')
    print(run.stderr, end='', file=sys.stderr)
    failures = []
    if run.returncode != NOT_STARTED:
        failures.append('exit status %d, not %d' % (run.returncode, NOT_STARTED))
    if not run.stderr.startswith('session not started: '):
        failures.append('no "session not started" line on standard error')
    types = [int(t) for t in re.findall(r'^event type (\d+)$', run.stdout, re.M)]
    if not types or types[0] != SESSION_STATUS or len(types) > 2:
        failures.append('event types %r: want one or two, the first %d' %
                        (types, SESSION_STATUS))
    if failures:
        raise SystemExit('; '.join(failures))


if __name__ == '__main__':
    main()
