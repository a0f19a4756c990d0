"""The WSGI environ of one request: the stream's keys as native strings,
wsgi.input over the body and wsgi.errors into logging."""

from __future__ import annotations

import io
import logging
from typing import Any, Callable, Optional

from zedvarn.cgi import peer_name
from zedvarn.cgi import url_scheme as scheme_of
from zedvarn.stream import RequestBody, RequestHead

# A CGI variable that PEP 3333 requires but a web server may leave out
# (RFC 3875 allows an empty or absent one) gets this value.
_CGI_DEFAULTS = (("SCRIPT_NAME", ""), ("PATH_INFO", ""), ("QUERY_STRING", ""),
                 ("REQUEST_METHOD", "GET"), ("SERVER_NAME", ""),
                 ("SERVER_PORT", ""), ("SERVER_PROTOCOL", "HTTP/1.0"))

# Read size of wsgi.input's buffer; larger reads go to the socket directly.
INPUT_BUFFER_SIZE = 1 << 16


class BodyInput(io.BufferedReader):
    """wsgi.input: a buffered reader over the body whose read(n) never asks
    for more than the whole body, so that a large n (read(sys.maxsize) for
    "all of it") costs no buffer of that size."""

    def __init__(self, body: RequestBody) -> None:
        super().__init__(body, INPUT_BUFFER_SIZE)
        self._length = body.length

    def read(self, size: Optional[int] = -1) -> bytes:
        if size is not None and size > self._length:
            size = self._length
        return super().read(size)


class ErrorStream(io.TextIOBase):
    """wsgi.errors: text written by the application goes to `logger`, one
    record per line, each begun with `request_id` (when set) and the peer;
    flush() also sends an unfinished line."""

    def __init__(self, logger: logging.Logger, peer: Any) -> None:
        super().__init__()
        self._logger = logger
        # The peer's address; its name is made at the first line.
        self._address = peer
        self._peer: Optional[str] = None
        self._partial = ""
        self.request_id: Optional[str] = None

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        if not isinstance(text, str):
            raise TypeError("wsgi.errors takes str, not %s" %
                            type(text).__name__)
        lines = (self._partial + text).split("\n")
        self._partial = lines.pop()
        for line in lines:
            self._logger.error("%s: %s", self._name(), line)
        return len(text)

    def flush(self) -> None:
        if self._partial:
            self._logger.error("%s: %s", self._name(), self._partial)
            self._partial = ""

    def _name(self) -> str:
        if self._peer is None:
            self._peer = peer_name(self._address)
            if self.request_id is not None:
                self._peer = "%s %s" % (self.request_id, self._peer)
        return self._peer


def url_scheme(environ: dict[str, Any]) -> str:
    """wsgi.url_scheme of the CGI variables in `environ`."""
    return scheme_of(environ.get("HTTPS", ""),
                     environ.get("REQUEST_SCHEME", ""))


def server_entries(multithread: bool, multiprocess: bool,
                   file_wrapper: Callable[..., Any]) -> dict[str, Any]:
    """The wsgi.* entries that are the same in every environ of a server."""
    return {"wsgi.version": (1, 0), "wsgi.input_terminated": True,
            "wsgi.multithread": multithread,
            "wsgi.multiprocess": multiprocess, "wsgi.run_once": False,
            "wsgi.file_wrapper": file_wrapper}


def build_environ(head: RequestHead, body: RequestBody,
                  errors: ErrorStream, server: dict[str, Any]
                  ) -> dict[str, Any]:
    """The environ for a request: every key of the stream, decoded as
    ISO-8859-1 (so that every byte survives), the first of two records of
    the same name winning, except HTTP_CONTENT_TYPE and HTTP_CONTENT_LENGTH,
    which PEP 3333 does not allow; CONTENT_LENGTH is the body length the
    stream announced, which is what wsgi.input reads. `server` holds the
    entries of server_entries()."""
    # Built from the last record to the first, so that the first wins.
    environ: dict[str, Any] = dict(reversed(head.text_records))
    # Some web servers (lighttpd) pass these headers on as HTTP_ variables
    # too; PEP 3333 has them only as the CGI variables.
    content_type = environ.pop("HTTP_CONTENT_TYPE", None)
    if content_type is not None:
        environ.setdefault("CONTENT_TYPE", content_type)
    environ.pop("HTTP_CONTENT_LENGTH", None)
    for key, value in _CGI_DEFAULTS:
        environ.setdefault(key, value)
    if head.content_length or "CONTENT_LENGTH" in environ:
        environ["CONTENT_LENGTH"] = str(head.content_length)
    environ.update(server)
    environ["wsgi.url_scheme"] = url_scheme(environ)
    environ["wsgi.input"] = BodyInput(body)
    environ["wsgi.errors"] = errors
    return environ
