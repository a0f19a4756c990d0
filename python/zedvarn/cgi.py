"""What the servers of this package owe a CGI request and a CGI response,
whatever the interface their applications speak (WSGI or ASGI): the scheme
that the web server names, a peer's name in the log, the headers that a
response leaves to the web server, the responses that have no body, the
answers to a malformed stream and
to an application that failed, and the reset that tells the gateway
that a response was cut short."""

from __future__ import annotations

import socket
import struct
from typing import Any, Optional

from zedvarn.settings import RETRY_AFTER
from zedvarn.stream import RequestStreamError

# Headers that belong to one HTTP connection: the web server sets its own,
# so an application that sets one is at fault.
HOP_BY_HOP = frozenset(("connection", "keep-alive", "proxy-authenticate",
                        "proxy-authorization", "te", "trailers",
                        "transfer-encoding", "upgrade"))

def without_body(status: int) -> bool:
    """Whether a response of `status` has no body, whatever its
    Content-Length says (a 304's is the length of what a 200 would have
    sent)."""
    return 100 <= status < 200 or status in (204, 304)


def short_body(sent: int, length: int) -> str:
    """What is wrong with a body that ended after `sent` bytes of its
    Content-Length of `length`."""
    return ("the body ended after %d of the %d bytes of its Content-Length"
            % (sent, length))


# After refusing a stream, the rest the peer is still sending is read and
# dropped for at most this long, so that the refusal is not lost to a
# reset; then the connection is closed whatever remains.
DRAIN_SECONDS = 5.0


# SO_LINGER on, for no time: a close sends a reset and drops what is
# still unsent.
_RESET = struct.pack("ii", 1, 0)


def reset_on_close(sock: socket.socket) -> None:
    """Makes the close of `sock`, by anyone or by the end of the process,
    a reset, which the gateway takes as a failure: a normal close would
    tell it that the response is complete. No more than setting the
    socket's linger, which any thread may do; a socket already closed is
    left alone."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _RESET)
    except OSError:
        pass


def id_header(request_id: Optional[str]) -> bytes:
    """The X-Request-ID header line of `request_id`; b"" for None (the id
    is not sent back)."""
    if request_id is None:
        return b""
    return b"X-Request-ID: %s\r\n" % request_id.encode("ascii")


def too_busy(limit: int, headers: bytes = b"") -> bytes:
    """The answer to a request beyond `limit` requests in flight (503,
    with Retry-After); `headers` as for internal_error()."""
    text = b"Too busy: %d requests in flight already.\n" % limit
    return (b"Status: 503 Service Unavailable\r\nRetry-After: %d\r\n"
            b"Content-Type: text/plain; charset=us-ascii\r\n"
            b"Content-Length: %d\r\n%s\r\n%s" % (
                RETRY_AFTER, len(text), headers, text))


def internal_error(headers: bytes = b"") -> bytes:
    """The answer to an application that failed before its response
    started: nothing of the failure reaches the client. `headers` are
    more header lines, each ending in CR LF."""
    return (b"Status: 500 Internal Server Error\r\n"
            b"Content-Type: text/plain; charset=us-ascii\r\n"
            b"Content-Length: 22\r\n%s\r\n"
            b"Internal Server Error\n" % headers)


INTERNAL_ERROR = internal_error()

_TRUE_HTTPS = ("on", "1", "yes", "true")


def url_scheme(https: str, request_scheme: str) -> str:
    """"https" when the web server says so through the variables HTTPS
    (`https`) or REQUEST_SCHEME (`request_scheme`), otherwise "http"."""
    if https.lower() in _TRUE_HTTPS:
        return "https"
    scheme = request_scheme.lower()
    if scheme in ("http", "https"):
        return scheme
    return "http"


def peer_name(address: Any) -> str:
    """HOST:PORT ([HOST]:PORT for IPv6) of a peer's address, or its Unix
    socket name ("unix" for none)."""
    if isinstance(address, tuple) and len(address) >= 2:
        host, port = address[0], address[1]
        return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
    return str(address) or "unix"


def refusal(error: RequestStreamError, headers: bytes = b"") -> bytes:
    """The CGI response to a malformed stream: 400, or 413 for a length
    beyond the limits, naming the field and its offset; `headers` as for
    internal_error()."""
    if error.over_limit:
        status = b"413 Request Entity Too Large"
    else:
        status = b"400 Bad Request"
    text = b"Malformed request stream: %s\n" % str(error).encode(
        "ascii", "backslashreplace")
    return (b"Status: %s\r\nContent-Type: text/plain; charset=us-ascii\r\n"
            b"Content-Length: %d\r\n%s\r\n%s" % (status, len(text), headers,
                                                 text))
