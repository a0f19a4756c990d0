"""The CGI response of an ASGI application: the header block of its
http.response.start, with the checks that keep a header from forging
another."""

from __future__ import annotations

import http
import re
from typing import Any, Optional

from zedvarn.cgi import HOP_BY_HOP, id_header

# Status is the CGI response's own line.
_NOT_FOR_APPLICATIONS = frozenset(
    name.encode("ascii") for name in HOP_BY_HOP) | {b"status"}

_TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+\Z")
_BAD_VALUE = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")
_DIGITS = re.compile(rb"[0-9]+\Z")

_STATUS_LINES = {status.value: b"Status: %d %s\r\n" % (
    status.value, status.phrase.encode("ascii")) for status in http.HTTPStatus}


class ApplicationError(Exception):
    """The application broke the ASGI protocol: a message out of order or
    of an unknown type, a bad status or header, a body that is not
    bytes."""


def status_line(status: Any) -> bytes:
    line = _STATUS_LINES.get(status)
    if line is not None and type(status) is int:
        return line
    if type(status) is not int or not 100 <= status <= 999:
        raise ApplicationError("bad status %r: a number from 100 to 999" %
                               (status,))
    return b"Status: %d Unknown\r\n" % status


def header_block(status: Any, headers: Any,
                 request_id: Optional[str] = None
                 ) -> tuple[bytes, Optional[int]]:
    """The CGI header block of an http.response.start, and the body length
    that its Content-Length announces (None without one). A header that an
    HTTP response cannot carry, or that the web server sets itself, is the
    application's error. With `request_id`, the block ends with an
    X-Request-ID header of it, unless the application set one."""
    parts = [status_line(status)]
    content_length = None
    has_id = False
    try:
        pairs = list(headers)
    except TypeError:
        raise ApplicationError("response headers must be an iterable of "
                               "[name, value] pairs, not %r" % (headers,))
    for header in pairs:
        try:
            name, value = header
        except (TypeError, ValueError):
            raise ApplicationError("header %r is not a [name, value] pair" %
                                   (header,))
        if type(name) is not bytes or type(value) is not bytes:
            raise ApplicationError("header %r: name and value must be bytes" %
                                   (header,))
        if _TOKEN.match(name) is None:
            raise ApplicationError("bad header name %r" % name)
        lower = name.lower()
        if lower in _NOT_FOR_APPLICATIONS:
            raise ApplicationError("header %r is not for an application" %
                                   name)
        if _BAD_VALUE.search(value) is not None:
            raise ApplicationError("header %s: control character in %r" % (
                name.decode("ascii"), value))
        if lower == b"x-request-id":
            has_id = True
        elif lower == b"content-length":
            # Digits alone: int() would take a sign or an underscore too.
            digits = value.strip(b" \t")
            if _DIGITS.match(digits) is None:
                raise ApplicationError("bad Content-Length %r" % value)
            content_length = int(digits)
        parts.append(b"%s: %s\r\n" % (name, value))
    if request_id is not None and not has_id:
        parts.append(id_header(request_id))
    parts.append(b"\r\n")
    return b"".join(parts), content_length
