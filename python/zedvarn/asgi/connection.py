"""One connection of the gateway on a worker's event loop: the request
stream read as it arrives (the head, then the body into a buffer that the
application's receive() empties), the response written as it is sent, and
the server's time limits: a read or a write that makes no progress for
`timeout` seconds ends the connection, the head must arrive within
`header_timeout`, and the body at no less than `min_body_rate` bytes a
second."""

from __future__ import annotations

import asyncio
import collections
import logging
import socket
from typing import Any, Callable, Optional

from zedvarn.cgi import (DRAIN_SECONDS, id_header, peer_name, refusal,
                         reset_on_close)
from zedvarn.request_id import new_request_id
from zedvarn.settings import Settings
from zedvarn.stream import (HeadParser, RequestHead, RequestStreamError,
                            StreamLimits, spool_file)

log = logging.getLogger("zedvarn.asgi")

# Largest read from the socket.
_READ_SIZE = 1 << 18
# Body bytes read ahead of the application: beyond them reading pauses
# until it takes some, as a blocking server's reads would wait.
READ_AHEAD = 1 << 16
# Largest piece of a spooled body that one receive() hands over.
_SPOOL_PIECE = 1 << 18

# The phases of a connection.
_HEAD, _BODY, _READ, _REFUSED = range(4)


class ConnectionLost(OSError):
    """The gateway went away, or stalled past a time limit, before the
    response was whole."""


class PeerTooSlow(TimeoutError):
    """The gateway stalled for --timeout, or sent the head or the body of
    the request stream too slowly."""


def _expire(waiter: asyncio.Future) -> None:
    if not waiter.done():
        waiter.set_result(False)


def _wake_all(waiters: list[asyncio.Future]) -> None:
    for waiter in waiters:
        if not waiter.done():
            waiter.set_result(True)
    waiters.clear()


class GatewayConnection:
    """An accepted connection, a non-blocking socket, from its first byte
    to its close.

    `on_head(connection)` is called once the head of the stream has come
    (`head`); the request then takes the body with take_body() and
    wait_for_body(), and writes with write(). `on_close(connection)` is
    called when the socket is closed. Whatever the peer does before its
    head has come ends here: a malformed stream is refused (under a new
    request id, which settings.echo_request_id sends back; then
    `on_refused(connection, request_id, status, sent_bytes)` is called,
    when given), one that ends early or too slowly is logged and closed."""

    __slots__ = (
        "_loop", "sock", "_fd", "address", "head", "_parser", "_phase",
        "_on_head", "_on_close", "_timeout", "_header_timeout", "_rate",
        "_accepted", "_progress", "_timer", "_reading", "_length",
        "_received", "_delivered", "_pending", "_pending_size", "_spool",
        "_body_waiters", "_waiting_since", "_waited", "failure", "gone",
        "_end_waiters", "_out", "_out_waiter", "_out_progress",
        "_out_timer", "closed", "task", "_on_refused", "_echo",
        "sent_bytes")

    def __init__(self, loop: asyncio.AbstractEventLoop, sock: socket.socket,
                 address: Any, settings: Settings, limits: StreamLimits,
                 on_head: Callable[[GatewayConnection], None],
                 on_close: Callable[[GatewayConnection], None],
                 on_refused: Optional[Callable[
                     [GatewayConnection, str, int, int], None]] = None
                 ) -> None:
        self._loop = loop
        self._on_refused = on_refused
        self._echo = settings.echo_request_id
        self.sock = sock
        self._fd = sock.fileno()
        self.address = address
        self.head: Optional[RequestHead] = None
        self._parser: Optional[HeadParser] = HeadParser(limits)
        self._phase = _HEAD
        self._on_head = on_head
        self._on_close = on_close
        self._timeout = settings.timeout
        self._header_timeout = settings.header_timeout
        self._rate = settings.min_body_rate
        now = loop.time()
        self._accepted = now
        # When the last byte came; a stall is measured from it.
        self._progress = now
        self._timer: Optional[asyncio.TimerHandle] = loop.call_at(
            now + min(settings.timeout, settings.header_timeout),
            self._check_head)
        self._reading = True
        # The body: its length, the bytes taken off the socket and those
        # handed to the application; the ones between wait in `_pending`
        # or, once spooled, in `_spool`.
        self._length = 0
        self._received = 0
        self._delivered = 0
        self._pending: collections.deque[bytes] = collections.deque()
        self._pending_size = 0
        self._spool: Any = None
        # Whoever waits for body bytes, and the time spent waiting, which
        # the body's rate allows for.
        self._body_waiters: list[asyncio.Future] = []
        self._waiting_since = 0.0
        self._waited = 0.0
        # Why the body could not be read to its end (the peer's error or
        # a RequestStreamError), and whether the peer is gone after it.
        self.failure: Optional[BaseException] = None
        self.gone = False
        self._end_waiters: list[asyncio.Future] = []
        # The rest of a write that the socket did not take at once.
        self._out: Optional[memoryview] = None
        self._out_waiter: Optional[asyncio.Future] = None
        self._out_progress = 0.0
        self._out_timer: Optional[asyncio.TimerHandle] = None
        # The bytes that the socket took of what write() was given, a
        # write that failed part of the way included.
        self.sent_bytes = 0
        self.closed = False
        # The request's task, once its head has come.
        self.task: Optional[asyncio.Task] = None
        loop.add_reader(self._fd, self._readable)

    @property
    def peer(self) -> str:
        return peer_name(self.address)

    @property
    def accepted(self) -> float:
        """The loop's time of the accept."""
        return self._accepted

    @property
    def ended(self) -> bool:
        """Whether the peer is gone, its body failed or the connection is
        closed: receive() has nothing more to give than http.disconnect."""
        return self.closed or self.gone or self.failure is not None

    # Reading.

    def _readable(self) -> None:
        try:
            data = self.sock.recv(_READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            self._ended(error)
            return
        if not data:
            self._ended(None)
        elif self._phase == _BODY:
            self._body_data(data)
        elif self._phase == _HEAD:
            self._head_data(data)
        # Bytes beyond the stream, or after a refusal, are dropped.

    def _head_data(self, data: bytes) -> None:
        self._progress = self._loop.time()
        try:
            head = self._parser.feed(data)
        except RequestStreamError as error:
            self._refuse(error)
            return
        if head is None:
            return
        self._timer.cancel()
        self._timer = None
        rest = self._parser.rest
        self._parser = None
        self.head = head
        length = self._length = head.content_length
        if len(rest) > length:
            rest = rest[:length]
        if rest:
            self._pending.append(rest)
            self._pending_size = len(rest)
        self._received = len(rest)
        if self._received < length:
            self._phase = _BODY
            if self._pending_size >= READ_AHEAD:
                self._pause()
        else:
            self._phase = _READ
        self._on_head(self)

    def _body_data(self, data: bytes) -> None:
        left = self._length - self._received
        if len(data) >= left:
            data = data[:left]
            self._phase = _READ
        self._received += len(data)
        if self._spool is not None:
            self._spool.write(data)
        else:
            self._pending.append(data)
            self._pending_size += len(data)
            if self._pending_size >= READ_AHEAD and self._phase == _BODY:
                self._pause()
        self._wake_body_waiters()

    def _ended(self, error: Optional[OSError]) -> None:
        """The peer closed its side (`error` None) or the socket failed."""
        phase = self._phase
        if phase == _HEAD:
            if error is None:
                log.warning("%s: request stream ended early: %s", self.peer,
                            self._parser.end())
            else:
                log.info("%s: went away before the request was read (%s)",
                         self.peer, error)
            self.close()
            return
        if phase == _REFUSED:
            self.close()
            return
        self._pause()
        if phase == _BODY:
            self.failure = error or RequestStreamError(
                "content", self.head.length,
                "stream ended after %d of %d bytes" % (self._received,
                                                       self._length),
                truncated=True)
        else:
            self.gone = True
        self._wake_body_waiters()
        _wake_all(self._end_waiters)

    def _pause(self) -> None:
        if self._reading:
            self._reading = False
            self._loop.remove_reader(self._fd)

    def _resume(self) -> None:
        if not self._reading and not self.closed and not self.gone:
            self._reading = True
            self._loop.add_reader(self._fd, self._readable)

    def _check_head(self) -> None:
        """The timer of the head: dropped at a stall of --timeout or when
        the head takes longer than --header-timeout."""
        self._timer = None
        if self._phase != _HEAD or self.closed:
            return
        now = self._loop.time()
        head_deadline = self._accepted + self._header_timeout
        stall_deadline = self._progress + self._timeout
        if now >= stall_deadline and stall_deadline <= head_deadline:
            reason = "timed out: no progress for %g s" % self._timeout
        elif now >= head_deadline:
            reason = ("the request head took longer than %g s" %
                      self._header_timeout)
        else:
            self._timer = self._loop.call_at(
                min(head_deadline, stall_deadline), self._check_head)
            return
        log.info("%s: dropped before the request was read: %s", self.peer,
                 reason)
        self.close()

    def _refuse(self, error: RequestStreamError) -> None:
        """Answers a malformed stream with its refusal, then reads and drops
        what the peer still sends for a while, so that the refusal is not
        lost to a reset."""
        identity = new_request_id()
        log.warning("%s %s: malformed request stream: %s", identity,
                    self.peer, error)
        self._phase = _REFUSED
        self._parser = None
        self._timer.cancel()
        answer = refusal(error, id_header(identity if self._echo else None))
        sent = 0
        try:
            sent = self.sock.send(answer)
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            self.close()
        else:
            self._timer = self._loop.call_later(DRAIN_SECONDS, self.close)
        if self._on_refused is not None:
            self._on_refused(self, identity, 413 if error.over_limit else 400,
                             sent)

    # The body, for the request.

    @property
    def body_left(self) -> int:
        """Body bytes not yet handed to the application."""
        return self._length - self._delivered

    def take_body(self) -> Optional[bytes]:
        """The body bytes at hand (b"" when every one has been taken), or
        None when the next ones have yet to come: wait_for_body() then."""
        if self._pending:
            if len(self._pending) == 1:
                piece = self._pending.popleft()
            else:
                piece = b"".join(self._pending)
                self._pending.clear()
            self._pending_size = 0
            self._delivered += len(piece)
            if self._phase == _BODY and self._spool is None:
                self._resume()
            return piece
        if self._delivered == self._length:
            return b""
        if self._spool is not None and self._phase == _READ:
            piece = self._spool.read(_SPOOL_PIECE)
            if not piece:
                self.failure = RequestStreamError(
                    "content", self.head.length, "spool ended early")
                return None
            self._delivered += len(piece)
            return piece
        return None

    async def wait_for_body(self) -> None:
        """Waits until more of the body has come or it has failed (then
        `failure` says why): the peer's stall of --timeout fails it, and so
        does a body slower than --min-body-rate, whose waiting may take
        --header-timeout seconds and one more second for every
        min_body_rate bytes received."""
        if self._phase != _BODY or self.failure is not None or self.closed:
            return
        limit = self._timeout
        if self._rate:
            left = (self._header_timeout + self._received / self._rate -
                    self._waited)
            limit = min(limit, left)
        if limit <= 0:
            self._fail_body(limit)
            return
        loop = self._loop
        waiter = loop.create_future()
        if not self._body_waiters:
            self._waiting_since = loop.time()
        self._body_waiters.append(waiter)
        timer = loop.call_later(limit, _expire, waiter)
        try:
            progressed = await waiter
        finally:
            timer.cancel()
            if waiter in self._body_waiters:
                self._body_waiters.remove(waiter)
                if not self._body_waiters:
                    self._waited += loop.time() - self._waiting_since
        if not progressed and self._phase == _BODY and self.failure is None:
            self._fail_body(limit)

    def _wake_body_waiters(self) -> None:
        if self._body_waiters:
            self._waited += self._loop.time() - self._waiting_since
            _wake_all(self._body_waiters)

    def _fail_body(self, limit: float) -> None:
        if limit >= self._timeout:
            reason = "timed out: no progress for %g s" % self._timeout
        else:
            reason = ("the request body came slower than %d bytes a second"
                      % self._rate)
        self.failure = PeerTooSlow(reason)
        self._pause()
        self._wake_body_waiters()
        _wake_all(self._end_waiters)

    async def read_whole_body(self, memory_limit: int) -> None:
        """Takes the rest of the body off the socket into a spool (memory
        up to `memory_limit` bytes, then a temporary file), from which
        take_body() goes on: the gateway reads nothing of the response
        until it has sent the whole request. Raises ConnectionLost when
        the body cannot be read to its end."""
        if self._phase == _BODY and self.failure is None:
            spool = self._spool = spool_file(memory_limit)
            for piece in self._pending:
                spool.write(piece)
            self._pending.clear()
            self._pending_size = 0
            self._resume()
            while self._phase == _BODY and self.failure is None:
                await self.wait_for_body()
            spool.seek(0)
        if self.failure is not None and self._phase == _BODY:
            raise ConnectionLost("request body: %s" % self.failure)

    async def wait_for_end(self) -> None:
        """Waits until the peer is gone, the body has failed or the
        connection is closed."""
        if self.ended:
            return
        waiter = self._loop.create_future()
        self._end_waiters.append(waiter)
        try:
            await waiter
        finally:
            if waiter in self._end_waiters:
                self._end_waiters.remove(waiter)

    # Writing.

    async def write(self, data: bytes) -> None:
        """Sends `data` whole; raises ConnectionLost when the peer has gone
        or makes no progress taking it for --timeout seconds."""
        if self.closed:
            raise ConnectionLost("the connection is closed")
        try:
            sent = self.sock.send(data)
        except (BlockingIOError, InterruptedError):
            sent = 0
        except OSError as error:
            raise ConnectionLost(str(error)) from error
        self.sent_bytes += sent
        if sent == len(data):
            return
        loop = self._loop
        self._out = memoryview(data)[sent:]
        self._out_progress = loop.time()
        waiter = self._out_waiter = loop.create_future()
        loop.add_writer(self._fd, self._writable)
        self._out_timer = loop.call_at(self._out_progress + self._timeout,
                                       self._check_write)
        try:
            await waiter
        finally:
            if self._out_timer is not None:
                self._out_timer.cancel()
                self._out_timer = None
            if not self.closed:
                loop.remove_writer(self._fd)
            self._out = None
            self._out_waiter = None

    def _writable(self) -> None:
        waiter = self._out_waiter
        if waiter is None or waiter.done():
            return
        try:
            sent = self.sock.send(self._out)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            waiter.set_exception(ConnectionLost(str(error)))
            return
        self.sent_bytes += sent
        self._out_progress = self._loop.time()
        self._out = self._out[sent:]
        if not self._out:
            waiter.set_result(None)

    def _check_write(self) -> None:
        """The timer of a write: a stall of --timeout ends it. epoll says
        that a socket is writable only once a third of its buffer is free,
        which a slow but steady reader may take longer than that to make;
        so the timer tries to send before it gives up, and whatever the
        socket takes is progress."""
        self._out_timer = None
        waiter = self._out_waiter
        if waiter is None or waiter.done():
            return
        due = self._out_progress + self._timeout
        if self._loop.time() >= due:
            self._writable()
            if waiter.done():
                return
            due = self._out_progress + self._timeout
            if self._loop.time() >= due:
                waiter.set_exception(ConnectionLost(
                    "timed out: no progress for %g s" % self._timeout))
                return
        self._out_timer = self._loop.call_at(due, self._check_write)

    # The end.

    def close(self) -> None:
        """Closes the socket, which ends the response for the gateway."""
        if self.closed:
            return
        self.closed = True
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        if self._reading:
            self._reading = False
            self._loop.remove_reader(self._fd)
        if self._out_waiter is not None:
            self._loop.remove_writer(self._fd)
            if not self._out_waiter.done():
                self._out_waiter.set_exception(
                    ConnectionLost("the connection is closed"))
        self.sock.close()
        self._wake_body_waiters()
        _wake_all(self._end_waiters)
        self._on_close(self)

    def abort(self) -> None:
        """Ends the connection with a reset, which the gateway takes as a
        failure: a close would tell it that the response is complete."""
        if not self.closed:
            reset_on_close(self.sock)
        self.close()

    def reset_at_exit(self) -> None:
        """Makes the close that the end of the process makes a reset: no
        more than setting the socket's linger, which any thread may do."""
        reset_on_close(self.sock)

    def release(self) -> None:
        """Drops the body that the request left (its spool file)."""
        self._pending.clear()
        if self._spool is not None:
            self._spool.close()
            self._spool = None
