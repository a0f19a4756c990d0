"""The access log of the application servers: one line a request, with its
id, method, path, status, bytes and duration, as text or as one JSON object
a line, in the forms of the zedvarn-fcgi responder's. Text from outside has
its control bytes escaped, so that no request can forge a line."""

from __future__ import annotations

import json
import logging
import os
import threading
import time
from typing import Any, Mapping

log = logging.getLogger("zedvarn.access_log")

FORMATS = ("text", "json")

_HEX = "\\x%02x"
# In a text line the control bytes, and the quote and the backslash that
# delimit a field, as \xHH; other bytes as they are.
_TEXT_ESCAPES = {code: _HEX % code for code in range(0x20)}
_TEXT_ESCAPES.update({0x7f: _HEX % 0x7f, ord('"'): _HEX % ord('"'),
                      ord("\\"): _HEX % ord("\\")})
# In a JSON string the control bytes and those above 0x7f as \u00HH (the
# character of the same number), so that every line is ASCII and valid
# JSON whatever the request held.
_JSON_ESCAPES = {code: "\\u%04x" % code
                 for code in list(range(0x20)) + list(range(0x7f, 0x100))}
_JSON_ESCAPES.update({ord('"'): '\\"', ord("\\"): "\\\\"})


def text_field(text: str) -> bytes:
    """`text` (a native string whose characters are bytes, as a WSGI
    environ holds them) as a text line's field."""
    return text.translate(_TEXT_ESCAPES).encode("latin-1", "backslashreplace")


def json_field(text: str) -> str:
    """`text` as the content of a JSON string, in ASCII."""
    escaped = text.translate(_JSON_ESCAPES)
    if escaped.isascii():
        return escaped
    # Characters beyond ISO-8859-1 (not from a WSGI environ), as JSON
    # writes them, with surrogate pairs beyond the first plane.
    return "".join(json.dumps(character)[1:-1] if ord(character) > 0xff
                   else character for character in escaped)


def request_path(environ: Mapping[str, Any]) -> str:
    """The path of a request as the web server had it: REQUEST_URI, else
    SCRIPT_NAME, PATH_INFO and "?" QUERY_STRING when there is one."""
    uri = environ.get("REQUEST_URI")
    if uri is not None:
        return uri
    path = environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", "")
    query = environ.get("QUERY_STRING")
    return path + "?" + query if query else path


class _Clock:
    """The time of a line, UTC to the millisecond: 2026-12-21T12:00:00.123Z.
    The text of the whole second is kept, as many lines share it."""

    def __init__(self) -> None:
        self._second: tuple[int, str] = (-1, "")

    def now(self) -> str:
        now = time.time()
        whole = int(now)
        second, text = self._second
        if second != whole:
            text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole))
            self._second = (whole, text)
        return "%s.%03dZ" % (text, int((now - whole) * 1000))


def format_line(when: str, request_id: str, method: str, path: str,
                status: int, sent: int, seconds: float,
                form: str = "text") -> bytes:
    """One line, its line feed included:

        2026-12-21T12:00:00.123Z 4f2a9c "GET /app?x=1" 200 1234 0.001234

    or with `form` "json" {"time":"...","id":"...","method":"GET",
    "path":"/app?x=1","status":200,"bytes":1234,"duration":0.001234}.
    `when` is the time as _Clock writes it, `status` 0 when no answer was
    sent, `sent` the bytes of the answer."""
    if form == "json":
        return ('{"time":"%s","id":"%s","method":"%s","path":"%s",'
                '"status":%d,"bytes":%d,"duration":%.6f}\n' % (
                    when, json_field(request_id), json_field(method),
                    json_field(path), status, sent, seconds)).encode("ascii")
    return b'%s %s "%s %s" %d %d %.6f\n' % (
        when.encode("ascii"), text_field(request_id), text_field(method),
        text_field(path), status, sent, seconds)


class AccessLog:
    """The lines go to the file `path`, opened to append ("-" is standard
    error), each in one write, so that processes and threads never mix
    their lines. reopen() opens the path anew on the same descriptor (after
    a rotation); the processes forked before keep the file they had.

    Opening raises OSError; a failed write is logged once (logger
    zedvarn.access_log) until writing works again, and the request goes
    on."""

    def __init__(self, path: str, form: str = "text") -> None:
        if form not in FORMATS:
            raise ValueError("an access log is text or json, not %r" % form)
        self.path = path
        self.form = form
        self._clock = _Clock()
        self._failing = False
        self._lock = threading.Lock()
        if path == "-":
            self._path = None
            self.descriptor = 2
        else:
            self._path = os.path.abspath(path)
            self.descriptor = self._open()

    def _open(self) -> int:
        return os.open(self._path, os.O_WRONLY | os.O_APPEND | os.O_CREAT |
                       os.O_CLOEXEC | os.O_NOCTTY, 0o640)

    def write(self, request_id: str, method: str, path: str, status: int,
              sent: int, seconds: float) -> None:
        """Appends the line of one request (see format_line)."""
        line = format_line(self._clock.now(), request_id, method, path,
                           status, sent, seconds, self.form)
        try:
            written = os.write(self.descriptor, line)
            while written < len(line):
                written += os.write(self.descriptor, line[written:])
        except OSError as error:
            if not self._failing:
                self._failing = True
                log.error("cannot write the access log %s: %s", self.path,
                          error)
            return
        self._failing = False

    def reopen(self) -> None:
        """Opens the path anew in place of the file held; raises OSError
        (and keeps the file held) when it cannot be opened."""
        if self._path is None:
            return
        with self._lock:
            fresh = self._open()
            try:
                os.dup2(fresh, self.descriptor, inheritable=False)
            finally:
                os.close(fresh)

    def close(self) -> None:
        if self._path is not None and self.descriptor >= 0:
            os.close(self.descriptor)
            self.descriptor = -1
