"""Recap requests as the simulator reads and answers them: the handles of
a RecapRequest written here by hand (as the client writes it), its refusal
of other bytes, the RecapResponse it writes (read back by openssl
asn1parse), and the recap events of one stream, read by the independent
payload reader of testing/eventpayload.py."""

import os
import subprocess
import sys
import unittest

from psim import ber, events, recap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import eventpayload  # noqa: E402

REQUEST_OF_5 = bytes.fromhex("3080A0803080800105000000000000")


class RecapTest(unittest.TestCase):
    def test_reads_the_handles(self):
        self.assertEqual([5], recap.read_handles(REQUEST_OF_5))
        two = bytes.fromhex("3080A080308080010500003080800201F40000 00000000".replace(" ", ""))
        self.assertEqual([5, 500], recap.read_handles(two))
        self.assertEqual([], recap.read_handles(bytes.fromhex("30800000")))
        for bad in ("", "0480", "3080A0050000", "3080A08004000000000000"):
            with self.assertRaises((ber.BerError, IndexError), msg=bad):
                recap.read_handles(bytes.fromhex(bad))

    def test_writes_the_response(self):
        body = recap.response_payload([5, 6], 0)
        self.assertEqual("3080a0803080800105a1808001000000000030808001"
                         "06a1808001000000000000000000", body.hex())
        parsed = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-i"], input=body,
                                capture_output=True, check=False)
        self.assertEqual(0, parsed.returncode, parsed.stderr)

    def test_recap_events(self):
        whole = eventpayload.read_plain(events.payload(recap.recap_events(50, 5, "whole")))
        self.assertEqual(1, len(whole))
        self.assertEqual((50, 9999), (whole[0]["streamId"], whole[0]["eventId"]))
        parts = events.payload(recap.recap_events(60, 6, "parts"))
        words = [int.from_bytes(parts[8 + i * 28 + 16:8 + i * 28 + 20], "big") & 0xF00
                 for i in range(3)]
        self.assertEqual([0x500, 0x600, 0x700], words)

    def test_settings(self):
        settings = recap.Settings()
        self.assertFalse(settings.active)
        settings.set_mode("error")
        settings.add_stream("5=50")
        self.assertEqual({5: 50}, settings.streams)
        for bad in ("5", "x=1", "5=y"):
            with self.assertRaises(recap.SettingsError):
                settings.add_stream(bad)
        with self.assertRaises(recap.SettingsError):
            settings.set_mode("loud")


if __name__ == "__main__":
    unittest.main()
