"""One request through an ASGI application: its receive() and send(), what
happens when the application or the peer fails, and how the request ended
(for the metrics and the access log)."""

from __future__ import annotations

import asyncio
import logging
from typing import Any, Callable, Optional

from zedvarn.asgi.connection import ConnectionLost, GatewayConnection
from zedvarn.asgi.response import ApplicationError, header_block
from zedvarn.asgi.scope import REQUEST_ID_KEY
from zedvarn.cgi import id_header, internal_error, short_body, without_body

log = logging.getLogger("zedvarn.asgi")


class RequestCycle:
    """Runs the application for the request on `connection` with `scope`.

    The response's header block goes out with its first body message, so
    that an application that fails before one gets a clean 500; just
    before, the rest of the request body is spooled off the socket (the
    gateway reads nothing until it has sent all of it). The response ends
    with the body message without more_body, which closes the connection;
    the application may go on after it (a background task). A response
    that cannot be whole ends in a reset instead: so does a body that ends
    short of its Content-Length once the header block went out (before,
    it is the application's error and a 500).

    Whatever the application raises ends its request alone, SystemExit,
    KeyboardInterrupt and a CancelledError of its own included; only the
    server's cancellation of the task goes on up.

    Every line logged about the request begins with its id (the scope's
    zedvarn.request_id); with `echo` the header block ends with an
    X-Request-ID header of it, unless the application set one. Once run()
    has returned, `status` is the status of the answer sent (0: none, not
    even a byte of it), `sent_bytes` the bytes of the answer written and
    `raised` whether the application raised."""

    __slots__ = ("connection", "scope", "_spool_memory", "_head_only",
                 "_status", "_header", "_content_length", "_sent",
                 "_started", "_complete", "_body_taken", "_sending",
                 "_lost", "_peer", "_echoed", "status", "sent_bytes",
                 "raised")

    def __init__(self, connection: GatewayConnection, scope: dict[str, Any],
                 spool_memory: int, echo: bool = False) -> None:
        self.connection = connection
        self.scope = scope
        self._spool_memory = spool_memory
        identity = scope[REQUEST_ID_KEY]
        self._peer = "%s %s" % (identity, connection.peer)
        self._echoed = identity if echo else None
        self.status = 0
        self.sent_bytes = 0
        self.raised = False
        self._head_only = scope["method"] == "HEAD"
        self._status: Any = None
        self._header = b""
        self._content_length: Optional[int] = None
        # Body bytes sent; whether the header block went out; whether the
        # body is whole.
        self._sent = 0
        self._started = False
        self._complete = False
        self._body_taken = False
        self._sending = False
        # Why a write failed: the peer went away or stalled.
        self._lost: Optional[BaseException] = None

    async def receive(self) -> dict[str, Any]:
        connection = self.connection
        while not self._body_taken:
            if connection.failure is not None or connection.closed:
                self._body_taken = True
                break
            piece = connection.take_body()
            if piece is None:
                await connection.wait_for_body()
                continue
            more = connection.body_left > 0
            self._body_taken = not more
            return {"type": "http.request", "body": piece, "more_body": more}
        if not self._complete:
            await connection.wait_for_end()
        return {"type": "http.disconnect"}

    async def send(self, message: dict[str, Any]) -> None:
        kind = message["type"]
        if kind == "http.response.body":
            if self._status is None:
                raise ApplicationError("http.response.body before "
                                       "http.response.start")
            if self._complete:
                raise ApplicationError("http.response.body after the "
                                       "response was complete")
            if self._sending:
                raise ApplicationError("send() again before the last one "
                                       "returned")
            body = message.get("body", b"")
            if type(body) is not bytes:
                if not isinstance(body, (bytearray, memoryview)):
                    raise ApplicationError("the body must be bytes, not %s"
                                           % type(body).__name__)
                body = bytes(body)
            more = message.get("more_body", False)
            short = False
            if self._content_length is not None:
                room = self._content_length - self._sent
                if len(body) > room:
                    body = body[:max(room, 0)]
                elif (not more and len(body) < room and not self._head_only
                      and not without_body(self._status)):
                    short = True
            if self._head_only:
                body = b""
            if short and not self._started:
                raise ApplicationError(short_body(self._sent + len(body),
                                                  self._content_length))
            self._sending = True
            try:
                await self._write(body, more, short)
            finally:
                self._sending = False
        elif kind == "http.response.start":
            if self._status is not None:
                raise ApplicationError("a second http.response.start")
            self._header, self._content_length = header_block(
                message["status"], message.get("headers", ()),
                self._echoed)
            self._status = message["status"]
        else:
            raise ApplicationError("unknown message type %r" % (kind,))

    async def _write(self, body: bytes, more: bool, short: bool) -> None:
        """Sends `body` (after the header block, the first time); the
        last one, `more` false, ends the connection: with a reset when
        the body is `short` of its Content-Length."""
        connection = self.connection
        try:
            if not self._started:
                await connection.read_whole_body(self._spool_memory)
                self._started = True
                data = self._header + body
            else:
                data = body
            if not more:
                self._complete = True
            if data:
                await connection.write(data)
        except ConnectionLost as error:
            self._lost = error
            raise
        finally:
            # An answer is sent once a byte of it is.
            self.sent_bytes = connection.sent_bytes
            if self.sent_bytes:
                self.status = self._status
        if short:
            log.error("%s: %s; connection reset", self._peer,
                      short_body(self._sent + len(body),
                                 self._content_length))
            connection.abort()
        self._sent += len(body)
        if not more:
            connection.close()

    async def run(self, application: Callable[..., Any]) -> None:
        """Runs the application to its end, and ends the connection as its
        outcome says."""
        connection = self.connection
        try:
            await application(self.scope, self.receive, self.send)
        except BaseException as error:
            if (isinstance(error, asyncio.CancelledError) and
                    asyncio.current_task().cancelling()):
                # The server stops without waiting any longer.
                self._cut()
                raise
            # The ConnectionLost of a send() that comes back out is the
            # peer's failure, not the application's.
            self.raised = error is not self._lost
            await self._failed(error)
        else:
            if not self._complete and self._lost is None:
                await self._failed(None)
            elif self._lost is not None:
                self._went_away()
        finally:
            if not connection.closed and self._complete:
                connection.close()
            connection.release()

    def _cut(self) -> None:
        """Ends a response that cannot be whole: a reset once its header
        block went out, which the gateway takes as a failure; a close
        otherwise."""
        if self._started and not self._complete:
            self.connection.abort()
        else:
            self.connection.close()

    def _went_away(self) -> None:
        log.info("%s: went away during the request (%s)", self._peer,
                 self._lost)
        # A peer that only stalled must not take what it got as whole.
        self._cut()

    async def _failed(self, error: Optional[BaseException]) -> None:
        """The application raised `error`, or returned (None) before its
        response was complete."""
        connection = self.connection
        peer = self._peer
        if self._lost is not None:
            self._went_away()
        elif connection.failure is not None and not self._complete:
            log.info("%s: went away while the request body was read (%s)",
                     peer, connection.failure)
            connection.close()
        elif connection.gone and not self._complete:
            log.info("%s: went away during the request (it closed the "
                     "connection)", peer)
            self._cut()
        elif self._complete:
            log.error("%s: application failed after its response was sent",
                      peer, exc_info=error)
        elif self._started:
            if error is None:
                log.error("%s: application returned before its response was "
                          "complete; connection reset", peer)
            else:
                log.error("%s: application failed after the response "
                          "started; connection reset", peer, exc_info=error)
            connection.abort()
        else:
            if error is None:
                log.error("%s: application returned without a response",
                          peer)
            else:
                log.error("%s: application failed", peer, exc_info=error)
            await self._internal_error()

    async def _internal_error(self) -> None:
        connection = self.connection
        self._complete = True
        answer = internal_error(id_header(self._echoed))
        try:
            await connection.read_whole_body(self._spool_memory)
            await connection.write(answer)
        except ConnectionLost as error:
            log.info("%s: went away before the error response (%s)",
                     self._peer, error)
        self.sent_bytes = connection.sent_bytes
        if self.sent_bytes:
            self.status = 500
        connection.close()
