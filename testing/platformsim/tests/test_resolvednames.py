"""The record of resolved service names: every resolve request's name, in
order, known or not; downloads are not resolves."""

import os
import tempfile
import unittest

from .test_metadata import DEFINITIONS, download_request, read_packet, request_packet, \
    resolve_request
from .simclient import Simulator, negotiate


class ResolvedNamesTest(unittest.TestCase):
    def test_names_in_request_order(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "names")
            with Simulator("--definitions", DEFINITIONS, "--resolved-names", path) as sim:
                sock = sim.connect()
                try:
                    negotiate(sim, sock)
                    for request in (resolve_request(b"//zelqor/mktdata"),
                                    download_request(b"mktdata-definitions", b"4.12.0"),
                                    resolve_request(b"//kvr/apiauth")):
                        sock.sendall(request_packet(request))
                        read_packet(sock)
                finally:
                    sock.close()
                sim.wait()
            with open(path, encoding="utf-8") as names:
                self.assertEqual("//zelqor/mktdata\n//kvr/apiauth\n", names.read())

    def test_unwritable_record_is_a_command_line_failure(self):
        with Simulator("--resolved-names", "/nonexistent-folder/names") as sim:
            self.assertIsNone(sim.port)
            self.assertEqual(2, sim.wait())
            self.assertIn("--resolved-names", sim.stderr())


if __name__ == "__main__":
    unittest.main()
