"""The CGI response of one request: start_response() with the checks of
PEP 3333, the header block, the body as the application yields it, and
wsgi.file_wrapper."""

from __future__ import annotations

import os
import re
import stat
from typing import Any, Callable, Optional

from zedvarn.cgi import HOP_BY_HOP, short_body, without_body
from zedvarn.stream import RequestBody
from zedvarn.wsgi.connection import GatewayConnection

# Status is the CGI response's own line.
_NOT_FOR_APPLICATIONS = HOP_BY_HOP | {"status"}

_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+\Z")
_STATUS = re.compile(r"[1-9][0-9]{2} [^\x00-\x1f\x7f]*\Z")
_BAD_VALUE = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")
_DIGITS = re.compile(r"[0-9]+\Z")


class ApplicationError(Exception):
    """The application broke PEP 3333 (a bad status or header, body bytes
    that are not bytes, a second start_response ...)."""


class ResponseCut(Exception):
    """The body ended short of its Content-Length after the header block
    had gone: the response cannot be whole."""


class ConnectionLost(Exception):
    """The gateway went away: sending failed, or the request body could not
    be read to its end before the response started."""


def check_status(status: Any) -> None:
    if type(status) is not str:
        raise ApplicationError("status must be str, not %s" %
                               type(status).__name__)
    if not _STATUS.match(status):
        raise ApplicationError("bad status %r: three digits, a space and a "
                               "reason phrase" % status)
    _check_latin1("status", status)


def check_headers(headers: Any) -> Optional[int]:
    """Checks the application's header list; returns its Content-Length,
    or None without one."""
    if type(headers) is not list:
        raise ApplicationError("response headers must be a list, not %s" %
                               type(headers).__name__)
    content_length = None
    for header in headers:
        if type(header) is not tuple or len(header) != 2:
            raise ApplicationError("header %r is not a (name, value) tuple" %
                                   (header,))
        name, value = header
        if type(name) is not str or type(value) is not str:
            raise ApplicationError("header %r: name and value must be str" %
                                   (header,))
        if _TOKEN.match(name) is None:
            raise ApplicationError("bad header name %r" % name)
        lower = name.lower()
        if lower in _NOT_FOR_APPLICATIONS:
            raise ApplicationError("header %r is not for an application" %
                                   name)
        if _BAD_VALUE.search(value) is not None:
            raise ApplicationError("header %s: control character in %r" %
                                   (name, value))
        if not value.isascii():
            _check_latin1("header " + name, value)
        if lower == "content-length":
            digits = value.strip(" \t")
            if _DIGITS.match(digits) is None:
                raise ApplicationError("bad Content-Length %r" % value)
            content_length = int(digits)
    return content_length


def _check_latin1(what: str, text: str) -> None:
    try:
        text.encode("latin-1")
    except UnicodeEncodeError:
        raise ApplicationError("%s %r is not ISO-8859-1" % (what, text))


class FileWrapper:
    """wsgi.file_wrapper: iterates over a file in blocks; the server sends
    a regular file with socket.sendfile instead."""

    def __init__(self, filelike: Any, blksize: int = 1 << 16) -> None:
        self.filelike = filelike
        self.blksize = blksize
        if hasattr(filelike, "close"):
            self.close = filelike.close

    def __iter__(self):
        read = self.filelike.read
        while True:
            data = read(self.blksize)
            if not data:
                return
            yield data


def _regular_file(filelike: Any) -> bool:
    try:
        return stat.S_ISREG(os.fstat(filelike.fileno()).st_mode)
    except (AttributeError, OSError, ValueError, TypeError,
            NotImplementedError):
        return False


class Response:
    """Writes one CGI response to the gateway's connection.

    Nothing is sent before the first non-empty body block (or the end of
    the body), as PEP 3333 asks; just before that, the unread rest of the
    request body is spooled off the socket, since the gateway reads nothing
    until it has sent the whole request. A HEAD request gets the header
    block only; a body longer than its Content-Length is cut there. With
    `request_id`, the header block ends with an X-Request-ID header of it,
    unless the application gave one.
    """

    def __init__(self, connection: GatewayConnection, body: RequestBody,
                 head_only: bool, spool_memory: int,
                 request_id: Optional[str] = None) -> None:
        self._connection = connection
        self._body = body
        self.head_only = head_only
        self._spool_memory = spool_memory
        self.status: Optional[str] = None
        self._headers: list[tuple[str, str]] = []
        self._content_length: Optional[int] = None
        self.headers_sent = False
        self.body_bytes = 0
        # Every byte sent, the header block's included.
        self.sent_bytes = 0
        self._request_id = request_id

    @property
    def started(self) -> bool:
        return self.headers_sent

    @property
    def complete(self) -> bool:
        """Whether nothing more of the body can be sent: its Content-Length
        is reached, or a HEAD request's header block has gone."""
        if self.head_only:
            return self.headers_sent
        return (self._content_length is not None and
                self.body_bytes >= self._content_length)

    def start_response(self, status: str, headers: list[tuple[str, str]],
                       exc_info: Any = None) -> Callable[[bytes], None]:
        if exc_info:
            try:
                if self.headers_sent:
                    raise exc_info[1].with_traceback(exc_info[2])
            finally:
                exc_info = None
        elif self.status is not None:
            raise ApplicationError("start_response called a second time "
                                   "without exc_info")
        check_status(status)
        self._content_length = check_headers(headers)
        self.status = status
        self._headers = headers
        return self.write

    def write(self, data: bytes) -> None:
        """Sends one body block (the write() callable and the iterable's
        blocks alike)."""
        if type(data) is not bytes:
            if not isinstance(data, (bytes, bytearray)):
                raise ApplicationError("body blocks must be bytes, not %s" %
                                       type(data).__name__)
            data = bytes(data)
        if self.status is None:
            raise ApplicationError("body before start_response")
        if not data:
            return
        if self._content_length is not None:
            room = self._content_length - self.body_bytes
            if room <= 0:
                return
            data = data[:room]
        if self.head_only:
            if not self.headers_sent:
                self._send(self._header_block())
            return
        if self.headers_sent:
            self._send(data)
        else:
            self._send(self._header_block() + data)
        self.body_bytes += len(data)

    def finish(self) -> None:
        """Ends the body; sends the header block if nothing went yet."""
        if self.status is None:
            raise ApplicationError("the application returned without "
                                   "calling start_response")
        short = (self._content_length is not None and not self.head_only
                 and self.body_bytes < self._content_length
                 and not without_body(int(self.status[:3])))
        if short and not self.headers_sent:
            raise ApplicationError(short_body(self.body_bytes,
                                              self._content_length))
        if not self.headers_sent:
            self._send(self._header_block())
        if short:
            raise ResponseCut(short_body(self.body_bytes,
                                         self._content_length))

    def send_file(self, wrapper: FileWrapper) -> bool:
        """Sends a wrapped regular file with sendfile; False when the file
        does not allow it (the caller then iterates the wrapper)."""
        filelike = wrapper.filelike
        if self.head_only or self.status is None or not _regular_file(
                filelike):
            return False
        try:
            offset = filelike.tell()
        except (AttributeError, OSError):
            return False
        count = None
        if self._content_length is not None:
            count = max(self._content_length - self.body_bytes, 0)
        self._send(self._header_block())
        if count == 0:
            return True
        try:
            sent = self._connection.sendfile(filelike, offset, count)
        except OSError as error:
            raise ConnectionLost(str(error)) from error
        self.body_bytes += sent
        self.sent_bytes += sent
        return True

    def _header_block(self) -> bytes:
        lines = ["%s: %s\r\n" % header for header in self._headers]
        if self._request_id is not None and not any(
                name.lower() == "x-request-id" for name, _ in self._headers):
            lines.append("X-Request-ID: %s\r\n" % self._request_id)
        return ("Status: %s\r\n%s\r\n" % (self.status, "".join(lines))
                ).encode("latin-1")

    def _send(self, data: bytes) -> None:
        if not self.headers_sent:
            if self._body.on_source:
                try:
                    self._body.spool(self._spool_memory)
                except Exception as error:
                    raise ConnectionLost("request body: %s" % error
                                         ) from error
            self._connection.response_started()
            self.headers_sent = True
        try:
            self._connection.sendall(data)
        except OSError as error:
            raise ConnectionLost(str(error)) from error
        self.sent_bytes += len(data)

