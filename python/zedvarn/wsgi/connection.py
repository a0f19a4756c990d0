"""One accepted connection of the gateway with the server's time limits:
a read or a write that makes no progress for `timeout` seconds ends it,
the head of the request stream must arrive within `header_timeout`, and
the body at no less than `min_body_rate` bytes a second. The limits are
the kernel's receive and send time-outs of a blocking socket, so that a
read or a write is one system call."""

from __future__ import annotations

import os
import socket
import struct
import time
from typing import Any, Optional

from zedvarn.cgi import reset_on_close
from zedvarn.settings import Settings

_HEAD, _BODY, _AFTER = range(3)

# Largest piece of a file that one sendfile call sends.
_SENDFILE_BLOCK = 1 << 20


class PeerTooSlow(TimeoutError):
    """The gateway stalled for --timeout, or sent the head or the body of
    the request stream too slowly."""


def _timeval(seconds: float) -> bytes:
    # A time-out of 0 is none at all: the least is one microsecond.
    whole, fraction = divmod(max(seconds, 1e-6), 1.0)
    return struct.pack("ll", int(whole), max(int(fraction * 1e6), 0))


def set_time_limits(sock: socket.socket, settings: Settings) -> None:
    """Gives `sock` the time-outs that a new connection starts with: a
    listening socket passes them on to every connection it accepts on
    Linux, which saves three system calls a request."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO,
                    _timeval(min(settings.timeout, settings.header_timeout)))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                    _timeval(settings.timeout))
    if sock.family != socket.AF_UNIX:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def inherits_time_limits(sock: socket.socket, settings: Settings) -> bool:
    """Whether an accepted `sock` has what set_time_limits() gave its
    listener."""
    size = len(_timeval(0))
    receive = _timeval(min(settings.timeout, settings.header_timeout))
    return (sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, size) ==
            _timeval(settings.timeout) and sock.getsockopt(
                socket.SOL_SOCKET, socket.SO_RCVTIMEO, size) == receive and (
                sock.family == socket.AF_UNIX or sock.getsockopt(
                    socket.IPPROTO_TCP, socket.TCP_NODELAY)))


class GatewayConnection:
    """An accepted connection whose socket has set_time_limits()' time-outs
    (inherited or set), `accepted` the monotonic time of its accept.

    recv_into() and sendall() raise PeerTooSlow when a limit is passed and
    ConnectionError or another OSError when the peer goes away. The head
    limit holds from the start; body_started() switches to the body's
    rate; response_started() to the stall limit alone."""

    __slots__ = ("sock", "request_id", "_timeout", "_receive_limit",
                 "_phase", "_head_deadline", "_header_timeout", "_rate",
                 "_received", "_waited", "_first")

    def __init__(self, sock: socket.socket, settings: Settings,
                 accepted: float) -> None:
        self.sock = sock
        # The request's id once its head has been read: for the lines
        # logged about the connection after that.
        self.request_id: Optional[str] = None
        self._timeout = settings.timeout
        self._header_timeout = settings.header_timeout
        self._receive_limit = min(settings.timeout, settings.header_timeout)
        self._head_deadline = accepted + settings.header_timeout
        self._rate = settings.min_body_rate
        self._phase = _HEAD
        self._received = 0
        self._waited = 0.0
        self._first = True

    def fileno(self) -> int:
        return self.sock.fileno()

    def body_started(self, received: int) -> None:
        """The head has been read; `received` bytes of the body came with
        it."""
        self._phase = _BODY
        self._received = received

    def response_started(self) -> None:
        """Reads from now on take the stall limit alone."""
        self._phase = _AFTER

    def recv(self, size: int) -> bytes:
        if self._first:
            self._first = False
            try:
                return self.sock.recv(size)
            except BlockingIOError:
                raise self._too_slow(self._receive_limit) from None
        buffer = bytearray(size)
        return bytes(memoryview(buffer)[:self.recv_into(buffer)])

    def recv_into(self, buffer: Any) -> int:
        if self._first:
            # The socket's limit is the head's whole time, less the
            # moment since the accept.
            self._first = False
            try:
                return self.sock.recv_into(buffer)
            except BlockingIOError:
                raise self._too_slow(self._receive_limit) from None
        if self._phase == _HEAD:
            left = self._head_deadline - time.monotonic()
            if left <= 0:
                raise self._too_slow(0.0)
            return self._receive(buffer, min(self._timeout, left))
        if self._phase == _BODY and self._rate:
            # Each byte received buys 1/rate seconds of waiting beyond the
            # header time-out; time the application spends between reads
            # is not waiting.
            left = (self._header_timeout + self._received / self._rate -
                    self._waited)
            if left <= 0:
                raise self._too_slow(0.0)
            started = time.monotonic()
            count = self._receive(buffer, min(self._timeout, left))
            self._waited += time.monotonic() - started
            self._received += count
            return count
        return self._receive(buffer, self._timeout)

    def _receive(self, buffer: Any, limit: float) -> int:
        if limit != self._receive_limit:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO,
                                 _timeval(limit))
            self._receive_limit = limit
        try:
            return self.sock.recv_into(buffer)
        except BlockingIOError:
            raise self._too_slow(limit) from None

    def _too_slow(self, limit: float) -> PeerTooSlow:
        if limit >= self._timeout:
            return PeerTooSlow("timed out: no progress for %g s" %
                               self._timeout)
        if self._phase == _HEAD:
            return PeerTooSlow("the request head took longer than %g s" %
                               self._header_timeout)
        return PeerTooSlow("the request body came slower than %d bytes a "
                           "second" % self._rate)

    def sendall(self, data: Any) -> None:
        try:
            self.sock.sendall(data)
        except BlockingIOError:
            raise self._too_slow(self._timeout) from None

    def sendfile(self, file: Any, offset: int, count: Any) -> int:
        """Sends `count` bytes (None: to its end) of the regular file
        `file` from `offset`; returns how many were sent."""
        socket_fd, file_fd = self.sock.fileno(), file.fileno()
        sent = 0
        while count is None or sent < count:
            size = _SENDFILE_BLOCK if count is None else min(
                _SENDFILE_BLOCK, count - sent)
            try:
                done = os.sendfile(socket_fd, file_fd, offset + sent, size)
            except BlockingIOError:
                raise self._too_slow(self._timeout) from None
            if done == 0:
                break
            sent += done
        file.seek(offset + sent)
        return sent

    def abort(self) -> None:
        """Ends the connection with a reset, which the gateway takes as a
        failure: a close would tell it that the response is complete."""
        reset_on_close(self.sock)
        self.sock.close()

    def close(self) -> None:
        self.sock.close()
