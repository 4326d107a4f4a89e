"""The update signal (psim/control.py) while the simulator waits for its
client (psim/connection.py): a SIGHUP wakes the wait even when it is taken
while the main thread is already blocked, and the update is pushed in the
same wait when the client's bytes are there too."""

import os
import signal
import socket
import threading
import time
import unittest

from psim import connection, control

SELECT_CALLS = (23, 270)  # select and pselect6 on x86-64


def blocked_in_select(native_id):
    """Whether the thread waits in the kernel's select now."""
    try:
        with open("/proc/self/task/%d/syscall" % native_id) as status:
            return int(status.read().split()[0]) in SELECT_CALLS
    except (OSError, ValueError, IndexError):
        return False


class UpdateSignalTest(unittest.TestCase):
    def setUp(self):
        control.prepare()
        self.client, server = socket.socketpair()
        self.addCleanup(self.client.close)
        self.connection = connection.Connection(server, time.monotonic() + 10)
        self.addCleanup(self.connection.close)
        self.updates = []
        self.reply = b""  # what the client sends once it sees an update
        self.connection.set_waker(control.update_fd(), self.push)

    def push(self):
        self.updates.append(control.take_updates())
        self.client.sendall(self.reply)

    def test_a_signal_taken_while_the_wait_blocks_wakes_it(self):
        # Another thread takes the signal once the main thread waits: the
        # main thread itself is not interrupted, as when the signal comes
        # just before it enters select.
        main = threading.main_thread().native_id
        self.reply = b"after the update"

        def signal_when_waiting():
            end = time.monotonic() + 10
            while not blocked_in_select(main) and time.monotonic() < end:
                time.sleep(0.001)
            signal.pthread_kill(threading.get_ident(), signal.SIGHUP)

        signaller = threading.Thread(target=signal_when_waiting)
        signaller.start()
        try:
            data = self.connection.receive_raw()
        finally:
            signaller.join()
        self.assertEqual(self.updates, [1])
        self.assertEqual(data, b"after the update")

    def test_an_update_asked_for_with_bytes_waiting_is_pushed_in_that_wait(self):
        self.client.sendall(b"before")
        os.kill(os.getpid(), signal.SIGHUP)
        self.assertEqual(self.connection.receive_raw(), b"before")
        self.assertEqual(self.updates, [1])

    def test_other_signals_ask_for_no_update(self):
        self.client.sendall(b"x")
        os.kill(os.getpid(), signal.SIGUSR2)  # outside a conversation: ignored
        os.kill(os.getpid(), signal.SIGHUP)
        os.kill(os.getpid(), signal.SIGHUP)
        self.connection.receive_raw()
        self.assertEqual(self.updates, [2])


if __name__ == "__main__":
    unittest.main()
