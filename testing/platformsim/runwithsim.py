#!/usr/bin/python3
"""Runs an application against the platform simulator, then judges it.

    /usr/bin/python3 runwithsim.py [--timeout SECONDS] [--judge SCRIPT]
        [--loopback-block] PROGRAM [PROGRAM_ARGUMENT ...] -- [SIMULATOR_ARGUMENT ...]
        [-- SECOND_SIMULATOR_ARGUMENT ...]

An end-to-end test of the library as an application sees it: PROGRAM is
a C program written against include/qvlink/qvlink.h alone.  The runner

1. makes a scratch folder and writes "$SCRATCH" in every argument (of the
   program and of the simulator) as that folder's path, so that the
   simulator's records and plans can live there, and "$CRLF" as a carriage
   return and a line feed (which the end of a feature line needs, and
   which CTest's files cannot carry);
2. starts `platformsim.py --port 0 SIMULATOR_ARGUMENT ...` and reads its
   port from its first line; after a second `--`, starts a second
   simulator with the arguments that follow it the same way, on the same
   address;
   With `--loopback-block` the simulator listens on an address of the
   loopback block that testing/tlscertificates.py makes loopbackblock.pem
   for (127.84.0.1 to 127.84.0.254), taken at random, and another one
   when the port is in use there (the simulator exits with 4), at most 16
   times: so that a test can have the simulator at a fixed port (such as a
   leased-line remote's, `--port 8194` among the simulator's arguments)
   without colliding with another run;
3. runs `PROGRAM ADDRESS PORT PROGRAM_ARGUMENT ...` (ADDRESS is 127.0.0.1
   or the block's address; with a second simulator `PROGRAM ADDRESS PORT
   SECOND_PORT PROGRAM_ARGUMENT ...`) with the simulator's process id in
   the environment variable QV_PLATFORMSIM_PID (so that the program can
   signal it: SIGUSR2 drops the client, SIGHUP pushes an authorization
   update), the second one's in QV_PLATFORMSIM2_PID, and the scratch
   folder in QV_SCRATCH;
4. stops the simulators (SIGTERM, then SIGKILL after a bounded wait), so
   that every record they keep is complete;
5. when `--judge` names a Python script, runs `python3 SCRIPT SCRATCH`:
   it reads the simulator's records and exits non-zero on a mismatch.

The test passes when the program and the judge both exit with 0; the
runner exits with the first non-zero status otherwise (2 for its own
failures: the simulator did not start, the program timed out).  Every wait
is bounded by --timeout (default 120 seconds) in all.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "platformsim.py")
STOP_SECONDS = 5.0
EXIT_IN_USE = 4
BLOCK_ATTEMPTS = 16

sys.path.insert(0, os.path.dirname(HERE))
from tlscertificates import LOOPBACK_BLOCK_PREFIX, LOOPBACK_BLOCK_SIZE  # noqa: E402


def _fail(message):
    print("runwithsim: " + message, file=sys.stderr, flush=True)
    return 2


def _read_port(simulator, deadline):
    """The port on the simulator's first line, or None when it did not
    print one before the deadline."""
    line = b""
    fd = simulator.stdout.fileno()
    os.set_blocking(fd, False)
    while not line.endswith(b"\n"):
        if time.monotonic() >= deadline or simulator.poll() is not None:
            return None
        try:
            chunk = os.read(fd, 64)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        if not chunk:
            return None
        line += chunk
    text = line.split(b"\n", 1)[0].decode("ascii", "replace").strip()
    return int(text) if text.isdigit() and 0 < int(text) < 65536 else None


def _stop(simulator):
    if simulator.poll() is None:
        simulator.send_signal(signal.SIGTERM)
        try:
            simulator.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            simulator.kill()
            simulator.wait()


def _start_simulator(arguments, loopback_block, deadline, host=None):
    """(simulator, address, port) of a started simulator on `host`, or on
    an address of its choice when none is given; port None when it printed
    none."""
    for _ in range(BLOCK_ATTEMPTS if loopback_block and host is None else 1):
        if host is None:
            host = ("%s%d" % (LOOPBACK_BLOCK_PREFIX, random.randint(1, LOOPBACK_BLOCK_SIZE))
                    if loopback_block else "127.0.0.1")
        simulator = subprocess.Popen(
            ["/usr/bin/python3", "-B", SIMULATOR, "--port", "0", "--host", host] + arguments,
            stdout=subprocess.PIPE)
        port = _read_port(simulator, min(deadline, time.monotonic() + 20.0))
        if port is not None or not loopback_block:
            break
        _stop(simulator)
        if simulator.returncode != EXIT_IN_USE:
            break
        host = None
    return simulator, host, port


def main(argv):
    groups = [[]]
    for argument in argv:
        if argument == "--" and len(groups) < 3:
            groups.append([])
        else:
            groups[-1].append(argument)
    own = groups[0]
    simulators_arguments = groups[1:] or [[]]
    parser = argparse.ArgumentParser(prog="runwithsim.py")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--judge", default=None, metavar="SCRIPT")
    parser.add_argument("--loopback-block", action="store_true")
    parser.add_argument("program")
    parser.add_argument("program_arguments", nargs="*")
    options = parser.parse_args(own)

    deadline = time.monotonic() + options.timeout
    scratch = tempfile.mkdtemp(prefix="qv-runwithsim-")
    try:
        def expand(argument):
            return argument.replace("$SCRATCH", scratch).replace("$CRLF", "\r\n")

        simulators = []
        try:
            host = None
            ports = []
            for arguments in simulators_arguments:
                simulator, host, port = _start_simulator(
                    [expand(argument) for argument in arguments], options.loopback_block,
                    deadline, host)
                simulators.append(simulator)
                if port is None:
                    return _fail("the simulator printed no port")
                ports.append(str(port))
            environment = dict(os.environ, QV_PLATFORMSIM_PID=str(simulators[0].pid),
                               QV_SCRATCH=scratch)
            if len(simulators) > 1:
                environment["QV_PLATFORMSIM2_PID"] = str(simulators[1].pid)
            command = [options.program, host] + ports + [
                expand(argument) for argument in options.program_arguments]
            try:
                status = subprocess.run(command, env=environment,
                                        timeout=max(1.0, deadline - time.monotonic())).returncode
            except subprocess.TimeoutExpired:
                return _fail("the program did not end within %g s" % options.timeout)
        finally:
            for simulator in simulators:
                _stop(simulator)
        if status != 0:
            print("runwithsim: the program exited with %d" % status, file=sys.stderr, flush=True)
            return status if status > 0 else 1
        if options.judge:
            try:
                judged = subprocess.run(["/usr/bin/python3", "-B", options.judge, scratch],
                                        timeout=max(1.0, deadline - time.monotonic())).returncode
            except subprocess.TimeoutExpired:
                return _fail("the judge did not end in time")
            if judged != 0:
                print("runwithsim: the judge exited with %d" % judged, file=sys.stderr, flush=True)
                return judged if judged > 0 else 1
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
