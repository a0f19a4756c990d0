"""One connection of the gateway: read the request stream, run the WSGI
application, write the CGI response, close."""

from __future__ import annotations

import logging
import re
import socket
import time
from typing import Any, Callable, Optional

from zedvarn.cgi import DRAIN_SECONDS, INTERNAL_ERROR, refusal
from zedvarn.settings import Settings
from zedvarn.stream import RequestStreamError, StreamReader
from zedvarn.wsgi.connection import GatewayConnection, PeerTooSlow
from zedvarn.wsgi.environ import (ErrorStream, build_environ, peer_name,
                                  server_entries)
from zedvarn.wsgi.response import ConnectionLost, FileWrapper, Response

log = logging.getLogger("zedvarn.wsgi")
access_log = logging.getLogger("zedvarn.wsgi.access")
app_log = logging.getLogger("zedvarn.wsgi.app")

_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def log_text(text: str) -> str:
    """Outside text as a log line shows it: control bytes as \\xHH, as
    the gateway's own lines write them, so that no text forges a line."""
    if _CONTROL.search(text) is None:
        return text
    return _CONTROL.sub(lambda match: "\\x%02x" % ord(match.group()), text)


class ConnectionHandler:
    """Serves connections of the gateway with one WSGI application. Every
    failure ends in this class: nothing a peer or the application does
    leaves it other than by returning. `multithread` and `multiprocess`
    are what the environ says of the server."""

    def __init__(self, application: Callable[..., Any], settings: Settings,
                 *, multithread: bool, multiprocess: bool) -> None:
        self.application = application
        self.settings = settings
        self.multithread = multithread
        self.multiprocess = multiprocess
        self._limits = settings.stream_limits
        self._spool_memory = settings.spool_memory
        self._access_log = settings.access_log
        self._server_entries = server_entries(multithread, multiprocess,
                                              FileWrapper)

    def handle(self, sock: socket.socket, address: Any,
               accepted: Optional[float] = None) -> None:
        """Serves one connection and closes it. `sock` has the time-outs
        of set_time_limits(); `accepted` is the monotonic time of its
        accept (by default now)."""
        if accepted is None:
            accepted = time.monotonic()
        connection = GatewayConnection(sock, self.settings, accepted)
        try:
            if self._serve(connection, address, accepted):
                connection.close()
            else:
                connection.abort()
        except Exception:
            log.exception("%s: unexpected failure", peer_name(address))
            connection.abort()

    def _serve(self, connection: GatewayConnection, address: Any,
               accepted: float) -> bool:
        """Serves the request; False when the connection must end in a
        reset because the response is not whole."""
        reader = StreamReader(connection, self._limits, read_ahead=True)
        try:
            head = reader.read_head()
        except RequestStreamError as error:
            self._refuse(connection.sock, peer_name(address), error)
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
        response = Response(connection, body,
                            environ["REQUEST_METHOD"].upper() == "HEAD",
                            self._spool_memory)
        status = "-"
        whole = True
        try:
            self._run(environ, response)
            status = response.status or "-"
        except ConnectionLost as error:
            log.info("%s: went away during the request (%s)",
                     peer_name(address), error)
            status = "lost"
            # A peer that only stalled must not take what it got as whole.
            whole = not response.started
        except BaseException as error:
            peer = peer_name(address)
            if body.failure is not None:
                log.info("%s: went away while the request body was read "
                         "(%s)", peer, body.failure)
                status = "lost"
            elif response.started:
                log.error("%s: application failed after the response "
                          "started; connection reset", peer,
                          exc_info=error)
                status = "aborted"
                whole = False
            else:
                log.error("%s: application failed", peer, exc_info=error)
                status = self._internal_error(connection, body, peer)
        finally:
            errors.flush()
            body.close()
        if self._access_log:
            access_log.info(
                '%s "%s %s%s" %s %d %.1fms', peer_name(address),
                log_text(environ["REQUEST_METHOD"]),
                log_text(environ["SCRIPT_NAME"]),
                log_text(environ["PATH_INFO"]), status.split(" ", 1)[0],
                response.body_bytes, (time.monotonic() - accepted) * 1000.0)
        return whole

    def _run(self, environ: dict[str, Any], response: Response) -> None:
        result = self.application(environ, response.start_response)
        try:
            if (type(result) is FileWrapper and response.status is not None
                    and response.send_file(result)):
                pass
            else:
                for block in result:
                    response.write(block)
                    if response.head_only and response.headers_sent:
                        break
            response.finish()
        finally:
            close = getattr(result, "close", None)
            if close is not None:
                close()

    def _internal_error(self, connection: GatewayConnection, body: Any,
                        peer: str) -> str:
        try:
            body.spool(self._spool_memory)
            connection.response_started()
            connection.sendall(INTERNAL_ERROR)
        except Exception as error:
            log.info("%s: went away before the error response (%s)", peer,
                     error)
            return "lost"
        return "500"

    def _refuse(self, sock: socket.socket, peer: str,
                error: RequestStreamError) -> None:
        if error.truncated:
            log.warning("%s: request stream ended early: %s", peer, error)
            return
        log.warning("%s: malformed request stream: %s", peer, error)
        try:
            sock.sendall(refusal(error))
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
