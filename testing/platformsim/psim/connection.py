"""The client connection: exact reads and whole writes, each bounded by the
simulator's end of life.

Every wait goes through `Connection`, so no read or write can outlive the
deadline.  It is also the one place where bytes enter and leave the socket:
a transformation of the stream after the negotiation (compression) belongs
here, between the socket and the conversation.

With zlib (`start_zlib`) each direction is one zlib stream (two-byte
header, window 15) that is never finished: every send is deflated and ends
with a sync flush (00 00 FF FF), so the client can inflate it at once, and
everything received is inflated before it is read.

With TLS (`start_tls`, psim/tls.py) every send is encrypted last and
everything received decrypted first; `send_raw` and `receive_raw` bypass
both layers for the TLS handshake itself.
"""

import select
import socket
import time
import zlib


class ClientClosed(Exception):
    """The client closed or reset the connection."""


class LifetimeOver(Exception):
    """The simulator's maximum lifetime ran out."""


class CorruptStream(Exception):
    """The client's compressed bytes are not a zlib stream."""


class Connection:
    _CHUNK = 65536

    def __init__(self, sock, deadline):
        self._sock = sock
        self._deadline = deadline
        self._buffer = bytearray()
        self._deflater = None
        self._inflater = None
        self._tls = None
        self._waker = None
        # Set once a send finds the client gone.  What the client sent before
        # it closed is still read and handled (a close request written just
        # before the socket's close must reach the records): sends are dropped
        # while such bytes remain, and the close is reported once none do.
        self._client_gone = False

    def set_waker(self, fd, callback):
        """While the connection waits for the client, `callback` runs
        whenever `fd` turns readable (it reads the descriptor itself and may
        send), also when the client's bytes are there at the same time."""
        self._waker = (fd, callback)

    def start_zlib(self):
        """From now on both directions go through zlib.  Bytes the client
        sent already and that are not read yet belong to its zlib stream."""
        self._deflater = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 15)
        self._inflater = zlib.decompressobj(15)
        waiting = bytes(self._buffer)
        self._buffer = bytearray(self._inflate(waiting)) if waiting else bytearray()

    def _inflate(self, data):
        try:
            plain = self._inflater.decompress(data)
        except zlib.error as error:
            raise CorruptStream(str(error)) from None
        if self._inflater.eof:
            raise CorruptStream("the client ended its zlib stream")
        return plain

    @property
    def deadline(self):
        """The end of the simulator's life (time.monotonic())."""
        return self._deadline

    def start_tls(self, layer):
        """From now on both directions go through `layer` (encrypt and
        decrypt)."""
        self._tls = layer

    def take_buffered(self):
        """The bytes received but not read yet, which are then gone."""
        data = bytes(self._buffer)
        self._buffer.clear()
        return data

    def local_address(self):
        return self._sock.getsockname()

    def _remaining(self):
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise LifetimeOver()
        return remaining

    def receive_raw(self):
        """The next bytes from the socket, as they came."""
        while self._waker is not None:
            fd, callback = self._waker
            readable, _, _ = select.select([self._sock, fd], [], [], self._remaining())
            if not readable:
                raise LifetimeOver()
            if fd in readable:
                callback()
            if self._sock in readable:
                break
        self._sock.settimeout(self._remaining())
        try:
            data = self._sock.recv(self._CHUNK)
        except socket.timeout:
            raise LifetimeOver() from None
        except (ConnectionResetError, ConnectionAbortedError):
            raise ClientClosed() from None
        if not data:
            raise ClientClosed()
        return data

    def _receive_more(self):
        data = self.receive_raw()
        if self._tls is not None:
            data = self._tls.decrypt(data)
        if self._inflater is not None and data:
            return self._inflate(data)
        return data

    def read_exact(self, count):
        """Exactly `count` bytes; ClientClosed when the client closes first."""
        while len(self._buffer) < count:
            self._buffer += self._receive_more()
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data

    def skip(self, count):
        """Reads and drops `count` bytes without holding them."""
        while count > 0:
            if not self._buffer:
                self._buffer += self._receive_more()
            taken = min(count, len(self._buffer))
            del self._buffer[:taken]
            count -= taken

    def drain(self):
        """Reads and drops everything until the client closes (ClientClosed)
        or the lifetime runs out (LifetimeOver)."""
        self._buffer.clear()
        while True:
            self._receive_more()

    def send(self, data):
        if not data:
            return
        if self._deflater is not None:
            data = self._deflater.compress(data) + self._deflater.flush(zlib.Z_SYNC_FLUSH)
        if self._tls is not None:
            data = self._tls.encrypt(data)
        self.send_raw(data)

    def send_raw(self, data):
        """Sends `data` as it is; drops it once the client has gone."""
        if not self._client_gone:
            self._sock.settimeout(self._remaining())
            try:
                self._sock.sendall(data)
                return
            except socket.timeout:
                raise LifetimeOver() from None
            except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
                self._client_gone = True
        if not self._unread_input():
            raise ClientClosed()

    def _unread_input(self):
        """Whether bytes the client sent are still to be handled."""
        if self._buffer:
            return True
        try:
            return bool(self._sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except OSError:
            return False

    def close(self):
        try:
            self._sock.close()
        except OSError:
            pass
