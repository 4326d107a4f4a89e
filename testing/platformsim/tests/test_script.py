"""Scripted misbehaviour, the command line and the bounded lifetime.

Each scripted case half-closes the client's side after its last message:
the simulator then sees the end of the client's bytes and closes, so what
the client received before the close is exactly what the simulator sent,
with no timed wait."""

import struct
import subprocess
import unittest

from .simclient import (PATIENCE, POST_GRANT_ALIVE, PYTHON, SIMULATOR, Simulator, connectask,
                        expected_greeting, finish, legacy_connectask, prolog, recv_exact,
                        recv_until_closed, send)

GRANT_BYTES = 84   # the default prolog CONNECTGRANT


def grant_of(sim):
    return bytes.fromhex(
        "010603b8 00000054 000f0105 00000009 00000000 00000000 00030009"
        + b"Version 1.0.0.0".ljust(32, b"\0").hex()
        + "00000000 %08x 00000010 00000000 00000000 00000009" % sim.pid)


REQUEST = prolog(1280, context=(0x11,))
RESPONSE = bytes.fromhex("01060501 00000018 00060105 00000000 00000000 00000011")


def damaged(message):
    """The message with its length field set to 4."""
    return message[:4] + struct.pack(">I", 4) + message[8:]


class ScriptTest(unittest.TestCase):
    def converse(self, sim, requests):
        """Connects, sends the CONNECTASK and then `requests` ALIVE_REQUESTs,
        half-closes and returns everything the simulator sent."""
        sock = sim.connect()
        send(sock, connectask() + REQUEST * requests)
        return finish(sock)

    def test_actions_at_each_step(self):
        # (script, ALIVE_REQUESTs sent, what the simulator sends, as a
        # function of the simulator's greeting and grant); a scripted close
        # (but the first) gets no more bytes than it reads, so that it ends
        # with a plain close rather than a reset
        cases = [
            ([], 2, lambda g, c: g + c + POST_GRANT_ALIVE + RESPONSE * 2),
            (["greeting=silent"], 0, lambda g, c: b""),
            (["greeting=close"], 0, lambda g, c: b""),
            (["greeting=stall"], 0, lambda g, c: g[:44]),
            (["greeting=stall:30"], 0, lambda g, c: g[:30]),
            (["greeting=stall:0"], 0, lambda g, c: b""),
            (["greeting=malformed"], 0, lambda g, c: damaged(g)),
            (["greeting=send:0000"], 0, lambda g, c: bytes(2) + c + POST_GRANT_ALIVE),
            (["grant=silent"], 1, lambda g, c: g),
            (["grant=close"], 0, lambda g, c: g),
            (["grant=stall"], 1, lambda g, c: g + c[:42]),
            (["grant=stall:10"], 1, lambda g, c: g + c[:10]),
            (["grant=stall:500"], 1, lambda g, c: g + c),
            (["grant=malformed"], 1, lambda g, c: g + damaged(c)),
            (["grant=send:01 02 03"], 1, lambda g, c: g + bytes([1, 2, 3]) + POST_GRANT_ALIVE + RESPONSE),
            (["alive=silent"], 1, lambda g, c: g + c),
            (["alive=close"], 0, lambda g, c: g + c),
            (["alive=stall"], 1, lambda g, c: g + c + POST_GRANT_ALIVE[:12]),
            (["alive=malformed"], 1, lambda g, c: g + c + damaged(POST_GRANT_ALIVE)),
            (["session=silent"], 1, lambda g, c: g + c + POST_GRANT_ALIVE),
            (["session=close"], 0, lambda g, c: g + c + POST_GRANT_ALIVE),
            (["session=stall"], 1, lambda g, c: g + c + POST_GRANT_ALIVE + POST_GRANT_ALIVE[:12]),
            (["session=malformed"], 1, lambda g, c: g + c + POST_GRANT_ALIVE + damaged(POST_GRANT_ALIVE)),
            (["session=send:01060500ffffffff"], 1,
             lambda g, c: g + c + POST_GRANT_ALIVE + bytes.fromhex("01060500ffffffff") + RESPONSE),
            (["alive-response=silent"], 3, lambda g, c: g + c + POST_GRANT_ALIVE),
            (["alive-response=close"], 1, lambda g, c: g + c + POST_GRANT_ALIVE),
            (["alive-response=malformed"], 3, lambda g, c: g + c + POST_GRANT_ALIVE + damaged(RESPONSE)),
            (["alive-response=send:abcd"], 2, lambda g, c: g + c + POST_GRANT_ALIVE + bytes.fromhex("abcdabcd")),
            (["alive-response/2=silent"], 3, lambda g, c: g + c + POST_GRANT_ALIVE + RESPONSE),
            (["alive-response/3=close"], 3, lambda g, c: g + c + POST_GRANT_ALIVE + RESPONSE * 2),
            (["alive-response/2=stall:5"], 3, lambda g, c: g + c + POST_GRANT_ALIVE + RESPONSE + RESPONSE[:5]),
            (["alive-response=silent", "alive-response/1=send:00"], 3,
             lambda g, c: g + c + POST_GRANT_ALIVE + bytes(1)),
            (["grant=send:aa", "alive=send:bb", "session=send:cc"], 1,
             lambda g, c: g + bytes.fromhex("aabbcc") + RESPONSE),
        ]
        for script, requests, expected in cases:
            args = [item for entry in script for item in ("--at", entry)]
            with self.subTest(script=script), Simulator(*args) as sim:
                received = self.converse(sim, requests)
                want = expected(expected_greeting(sim.port), grant_of(sim))
                self.assertEqual(want.hex(), received.hex())
                self.assertEqual(0, sim.wait())

    def test_scripted_legacy_grant(self):
        with Simulator("--at", "grant=stall:100") as sim:
            sock = sim.connect()
            recv_exact(sock, 88)
            sock.sendall(legacy_connectask())
            received = finish(sock)
            self.assertEqual(100, len(received))
            self.assertEqual("000003b8 00000074 c0000000".replace(" ", ""), received[:12].hex())
            self.assertEqual(0, sim.wait())


class CommandLineTest(unittest.TestCase):
    def test_bad_command_lines_are_refused(self):
        # (arguments, text expected on standard error)
        cases = [
            (["--at", "grant"], "expected STEP=ACTION"),
            (["--at", "welcome=close"], "unknown step"),
            (["--at", "grant=explode"], "unknown action"),
            (["--at", "grant=stall:x"], "stall takes a byte count"),
            (["--at", "grant=send:zz"], "send takes hexadecimal bytes"),
            (["--at", "grant=send:"], "send needs at least one byte"),
            (["--at", "grant/2=close"], "only alive-response, download and incoming take an ordinal"),
            (["--at", "alive-response/0=close"], "ordinals count from 1"),
            (["--at", "grant=close", "--at", "grant=silent"], "scripted twice"),
            (["--compression", "lz4"], "unknown compression scheme"),
            (["--compression", "none,lzw"], "unknown compression scheme"),
            (["--protocol-version", "1.16"], "at most 15"),
            (["--protocol-version", "1"], "expected 2 dot-separated numbers"),
            (["--app-version", "1.2.3.256"], "at most 255"),
            (["--lifetime", "0"], "must be above 0"),
            (["--lifetime", "soon"], "not a number"),
            (["--port", "70000"], "--port must be within 0 to 65535"),
            (["--clients", "0"], "--clients must be within 1 to 1000"),
            (["--clients", "1001"], "--clients must be within 1 to 1000"),
            (["--record", "/nonexistent-directory/record"], "--record"),
            (["--at", "session=pause:x"], "pause takes a number of seconds"),
            (["--at", "session=pause:-1"], "pause takes 0 to 3600 seconds"),
            (["--at", "session=pause:nan"], "pause takes 0 to 3600 seconds"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = subprocess.run([PYTHON, "-B", SIMULATOR] + args, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=PATIENCE)
                self.assertEqual(2, result.returncode)
                self.assertEqual(b"", result.stdout)
                self.assertIn(text, result.stderr.decode())

    def test_port_is_the_first_line_and_listens_on_loopback(self):
        with Simulator() as sim:
            self.assertIsNotNone(sim.port)
            self.assertGreater(sim.port, 0)
            sock = sim.connect()
            self.assertEqual("127.0.0.1", sock.getpeername()[0])
            finish(sock)
            self.assertEqual(0, sim.wait())


class LifetimeTest(unittest.TestCase):
    # Short lifetimes: these tests wait for the simulator's own deadline.

    def test_no_client_within_the_lifetime(self):
        with Simulator(lifetime=0.2) as sim:
            self.assertEqual(3, sim.wait())
            self.assertIn("no client within the lifetime", sim.stderr())

    def test_lifetime_ends_a_silent_client_and_a_silent_script(self):
        # (script, whether the client sends its CONNECTASK)
        cases = [([], False), (["session=silent"], True), (["grant=stall"], True)]
        for script, ask in cases:
            args = [item for entry in script for item in ("--at", entry)]
            with self.subTest(script=script), Simulator(*args, lifetime=1.0) as sim:
                sock = sim.connect()
                if ask:
                    sock.sendall(connectask())
                received = recv_until_closed(sock)
                sock.close()
                self.assertEqual(expected_greeting(sim.port), received[:88])
                self.assertEqual(3, sim.wait())
                self.assertIn("maximum lifetime reached", sim.stderr())


if __name__ == "__main__":
    unittest.main()
