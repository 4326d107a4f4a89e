"""The connection's handling of a client that closes while the simulator
answers it: what the client sent before its close is still read."""

import socket
import time
import unittest

from psim import connection


class ClosedClientTest(unittest.TestCase):
    def setUp(self):
        self.client, server = socket.socketpair()
        self.connection = connection.Connection(server, time.monotonic() + 10)
        self.addCleanup(self.connection.close)

    def test_bytes_sent_before_the_close_are_read_after_a_failed_send(self):
        # The client sends its last request and closes before the answer to
        # an earlier one goes out: the answer is dropped, the last request
        # is still read, and only then is the close reported.
        self.client.sendall(b"last request")
        self.client.close()
        self.connection.send(b"an answer the client no longer reads")
        self.assertEqual(self.connection.read_exact(4), b"last")
        self.connection.send(b"another answer")
        self.assertEqual(self.connection.read_exact(8), b" request")
        with self.assertRaises(connection.ClientClosed):
            self.connection.send(b"nothing left to answer")
        with self.assertRaises(connection.ClientClosed):
            self.connection.read_exact(1)

    def test_a_send_to_a_client_gone_with_nothing_unread_reports_the_close(self):
        self.client.close()
        with self.assertRaises(connection.ClientClosed):
            self.connection.send(b"an answer")


if __name__ == "__main__":
    unittest.main()
