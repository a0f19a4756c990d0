"""One connection of the gateway: read the request stream, run the WSGI
application, write the CGI response, close."""

from __future__ import annotations

import logging
import socket
import time
from typing import Any, Callable

from zedvarn.settings import Settings
from zedvarn.stream import RequestStreamError, StreamReader
from zedvarn.wsgi.environ import ErrorStream, build_environ
from zedvarn.wsgi.response import (ConnectionLost, FileWrapper, Response,
                                   close_iterable)

log = logging.getLogger("zedvarn.wsgi")
access_log = logging.getLogger("zedvarn.wsgi.access")
app_log = logging.getLogger("zedvarn.wsgi.app")

# After refusing a stream, the rest the peer is still sending is read and
# dropped for at most this long, so that the refusal is not lost to a
# reset; then the connection is closed whatever remains.
DRAIN_SECONDS = 5.0

_INTERNAL_ERROR = (b"Status: 500 Internal Server Error\r\n"
                   b"Content-Type: text/plain; charset=us-ascii\r\n"
                   b"Content-Length: 22\r\n\r\n"
                   b"Internal Server Error\n")


def peer_name(address: Any) -> str:
    if isinstance(address, tuple) and len(address) >= 2:
        host, port = address[0], address[1]
        return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
    return str(address) or "unix"


def _refusal(error: RequestStreamError) -> bytes:
    if error.over_limit:
        status = b"413 Request Entity Too Large"
    else:
        status = b"400 Bad Request"
    text = b"Malformed request stream: %s\n" % str(error).encode(
        "ascii", "backslashreplace")
    return (b"Status: %s\r\nContent-Type: text/plain; charset=us-ascii\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (status, len(text), text))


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

    def handle(self, sock: socket.socket, address: Any) -> None:
        """Serves one connection and closes it."""
        peer = peer_name(address)
        started = time.monotonic()
        try:
            sock.settimeout(self.settings.timeout)
            self._serve(sock, peer, started)
        except Exception:
            log.exception("%s: unexpected failure", peer)
        finally:
            sock.close()

    def _serve(self, sock: socket.socket, peer: str, started: float) -> None:
        reader = StreamReader(sock, self._limits, read_ahead=True)
        try:
            head = reader.read_head()
        except RequestStreamError as error:
            self._refuse(sock, peer, error)
            return
        except OSError as error:
            log.info("%s: went away before the request was read (%s)",
                     peer, error)
            return
        body = reader.body()
        errors = ErrorStream(app_log, peer)
        environ = build_environ(head, body, errors, self.multithread,
                                self.multiprocess, FileWrapper)
        response = Response(sock, body,
                            environ["REQUEST_METHOD"].upper() == "HEAD",
                            self.settings.spool_memory)
        status = "-"
        try:
            self._run(environ, response)
            status = response.status or "-"
        except ConnectionLost as error:
            log.info("%s: went away during the request (%s)", peer, error)
            status = "lost"
        except BaseException as error:
            if body.failure is not None:
                log.info("%s: went away while the request body was read "
                         "(%s)", peer, body.failure)
                status = "lost"
            elif response.started:
                log.error("%s: application failed after the response "
                          "started; connection closed", peer,
                          exc_info=error)
                status = "aborted"
            else:
                log.error("%s: application failed", peer, exc_info=error)
                status = self._internal_error(sock, body, peer)
        finally:
            errors.flush()
            body.close()
        access_log.info(
            '%s "%s %s%s" %s %d %.1fms', peer, environ["REQUEST_METHOD"],
            environ["SCRIPT_NAME"], environ["PATH_INFO"],
            status.split(" ", 1)[0], response.body_bytes,
            (time.monotonic() - started) * 1000.0)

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
            close_iterable(result)

    def _internal_error(self, sock: socket.socket, body: Any,
                        peer: str) -> str:
        try:
            body.spool(self.settings.spool_memory)
            sock.sendall(_INTERNAL_ERROR)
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
            sock.sendall(_refusal(error))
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
