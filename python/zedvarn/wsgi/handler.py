"""One connection of the gateway: read the request stream, run the WSGI
application, write the CGI response, close; and account for the request
in the metrics and the access log, under its request id."""

from __future__ import annotations

import logging
import socket
import time
from typing import Any, Callable, Optional

from zedvarn.access_log import AccessLog, request_path
from zedvarn.cgi import (DRAIN_SECONDS, id_header, internal_error, refusal,
                         too_busy)
from zedvarn.metrics import BoardRow, MetricsBoard
from zedvarn.request_id import new_request_id, request_id
from zedvarn.settings import Settings
from zedvarn.stream import RequestStreamError, StreamReader
from zedvarn.wsgi.connection import GatewayConnection, PeerTooSlow
from zedvarn.wsgi.environ import (ErrorStream, build_environ, peer_name,
                                  server_entries)
from zedvarn.wsgi.response import (ConnectionLost, FileWrapper, Response,
                                    ResponseCut)

log = logging.getLogger("zedvarn.wsgi")
app_log = logging.getLogger("zedvarn.wsgi.app")

# The key of the request's id in the environ.
REQUEST_ID_KEY = "zedvarn.request_id"


def _status_code(status: Optional[str]) -> int:
    # start_response() has checked that it begins with three digits.
    return int(status[:3]) if status else 0


class ConnectionHandler:
    """Serves connections of the gateway with one WSGI application. Every
    failure ends in this class: nothing a peer or the application does
    leaves it other than by returning. `multithread` and `multiprocess`
    are what the environ says of the server.

    Every request gets its id (zedvarn.request_id in the environ, and in
    every log line about it). With `board`, a request beyond
    settings.max_in_flight in flight across its rows is answered at once
    with 503; `access_log` gets a line per request."""

    def __init__(self, application: Callable[..., Any], settings: Settings,
                 *, multithread: bool, multiprocess: bool,
                 board: Optional[MetricsBoard] = None,
                 access_log: Optional[AccessLog] = None) -> None:
        self.application = application
        self.settings = settings
        self.multithread = multithread
        self.multiprocess = multiprocess
        self._limits = settings.stream_limits
        self._spool_memory = settings.spool_memory
        self._board = board
        self._max_in_flight = settings.max_in_flight if board else 0
        self._access_log = access_log
        self._echo = settings.echo_request_id
        self._server_entries = server_entries(multithread, multiprocess,
                                              FileWrapper)

    def handle(self, sock: socket.socket, address: Any,
               accepted: Optional[float] = None,
               row: Optional[BoardRow] = None) -> None:
        """Serves one connection and closes it. `sock` has the time-outs
        of set_time_limits(); `accepted` is the monotonic time of its
        accept (by default now); `row`, of the handler's board, counts
        the request (the calling thread's own: a row has one writer)."""
        if accepted is None:
            accepted = time.monotonic()
        connection = GatewayConnection(sock, self.settings, accepted)
        try:
            if self._serve(connection, address, accepted, row):
                connection.close()
            else:
                connection.abort()
        except Exception:
            where = peer_name(address)
            if connection.request_id is not None:
                where = "%s %s" % (connection.request_id, where)
            log.exception("%s: unexpected failure", where)
            connection.abort()

    def _serve(self, connection: GatewayConnection, address: Any,
               accepted: float, row: Optional[BoardRow]) -> bool:
        """Serves the request; False when the connection must end in a
        reset because the response is not whole."""
        reader = StreamReader(connection, self._limits, read_ahead=True)
        try:
            head = reader.read_head()
        except RequestStreamError as error:
            if error.truncated:
                log.warning("%s: request stream ended early: %s",
                            peer_name(address), error)
                return True
            # Refused with an answer: a request, without a method or path.
            identity = new_request_id()
            sent = self._refuse(connection.sock, "%s %s" % (
                identity, peer_name(address)), error, identity)
            self._account(row, identity, "-", "-", 413 if error.over_limit
                          else 400, sent, accepted, False, begun=False)
            return True
        except PeerTooSlow as error:
            log.info("%s: dropped before the request was read: %s",
                     peer_name(address), error)
            return True
        except OSError as error:
            log.info("%s: went away before the request was read (%s)",
                     peer_name(address), error)
            return True
        body = reader.body()
        connection.body_started(body.length - body.on_source)
        errors = ErrorStream(app_log, address)
        environ = build_environ(head, body, errors, self._server_entries)
        identity = request_id(environ.get("HTTP_X_REQUEST_ID"))
        environ[REQUEST_ID_KEY] = identity
        errors.request_id = identity
        connection.request_id = identity
        echoed = identity if self._echo else None
        if row is not None:
            row.begin()
            if (self._max_in_flight and
                    self._board.in_flight() > self._max_in_flight):
                row.shed()
                return self._shed(connection, body, environ, identity,
                                  echoed, address, accepted, row)
        response = Response(connection, body,
                            environ["REQUEST_METHOD"].upper() == "HEAD",
                            self._spool_memory, echoed)
        status = 0
        sent = 0
        raised = False
        whole = True
        try:
            self._run(environ, response)
        except ConnectionLost as error:
            log.info("%s %s: went away during the request (%s)", identity,
                     peer_name(address), error)
            # A peer that only stalled must not take what it got as whole.
            whole = not response.started
        except ResponseCut as error:
            log.error("%s %s: %s; connection reset", identity,
                      peer_name(address), error)
            whole = False
        except BaseException as error:
            peer = "%s %s" % (identity, peer_name(address))
            if body.failure is not None:
                log.info("%s: went away while the request body was read "
                         "(%s)", peer, body.failure)
            elif response.started:
                raised = True
                log.error("%s: application failed after the response "
                          "started; connection reset", peer,
                          exc_info=error)
                whole = False
            else:
                raised = True
                log.error("%s: application failed", peer, exc_info=error)
                sent = self._internal_error(connection, body, peer, echoed)
                status = 500 if sent else 0
        finally:
            errors.flush()
            body.close()
        if response.sent_bytes:
            status = _status_code(response.status)
            sent = response.sent_bytes
        self._account(row, identity, environ["REQUEST_METHOD"],
                      request_path(environ), status, sent, accepted, raised)
        return whole

    def _account(self, row: Optional[BoardRow], identity: str, method: str,
                 path: str, status: int, sent: int, accepted: float,
                 raised: bool, begun: bool = True) -> None:
        seconds = time.monotonic() - accepted
        if row is not None:
            row.finish(status, seconds, raised, begun)
        if self._access_log is not None:
            self._access_log.write(identity, method, path, status, sent,
                                   seconds)

    def _run(self, environ: dict[str, Any], response: Response) -> None:
        result = self.application(environ, response.start_response)
        try:
            if (type(result) is FileWrapper and response.status is not None
                    and response.send_file(result)):
                pass
            else:
                for block in result:
                    response.write(block)
                    # An application may yield without end: what can no
                    # longer be sent is not asked for.
                    if response.complete:
                        break
            response.finish()
        finally:
            close = getattr(result, "close", None)
            if close is not None:
                close()

    def _internal_error(self, connection: GatewayConnection, body: Any,
                        peer: str, echoed: Optional[str]) -> int:
        """Sends the 500 page; the bytes sent, 0 when the peer is gone."""
        answer = internal_error(id_header(echoed))
        try:
            body.spool(self._spool_memory)
            connection.response_started()
            connection.sendall(answer)
        except Exception as error:
            log.info("%s: went away before the error response (%s)", peer,
                     error)
            return 0
        return len(answer)

    def _shed(self, connection: GatewayConnection, body: Any,
              environ: dict[str, Any], identity: str,
              echoed: Optional[str], address: Any, accepted: float,
              row: BoardRow) -> bool:
        """Answers 503 at once, then reads the rest of the body off the
        socket (the gateway reads the answer only once it has sent the
        whole request) without keeping it."""
        answer = too_busy(self._max_in_flight, id_header(echoed))
        sent = 0
        try:
            connection.sendall(answer)
            sent = len(answer)
            buffer = bytearray(min(body.remaining, 1 << 16))
            while body.readinto(buffer):
                pass
        except Exception as error:
            log.info("%s %s: went away while refused as too busy (%s)",
                     identity, peer_name(address), error)
        finally:
            body.close()
        self._account(row, identity, environ["REQUEST_METHOD"],
                      request_path(environ), 503 if sent else 0, sent,
                      accepted, False, begun=False)
        return True

    def _refuse(self, sock: socket.socket, peer: str,
                error: RequestStreamError, identity: str) -> int:
        """Answers a malformed stream; the bytes sent."""
        log.warning("%s: malformed request stream: %s", peer, error)
        answer = refusal(error,
                         id_header(identity if self._echo else None))
        sent = 0
        try:
            sock.sendall(answer)
            sent = len(answer)
            sock.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + DRAIN_SECONDS
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                sock.settimeout(left)
                if not sock.recv(1 << 16):
                    break
        except OSError:
            pass
        return sent
