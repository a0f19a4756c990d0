"""WSGI applications for the server's tests. `validated` is `raw` behind
wsgiref.validate, whose warnings are errors here, so that a breach of
PEP 3333 by the server or by these applications fails the test; `raw`
alone serves the cases that break PEP 3333 on purpose."""

import hashlib
import io
import json
import logging
import os
import tempfile
import time
import urllib.parse
import warnings
import wsgiref.validate

warnings.simplefilter("error", wsgiref.validate.WSGIWarning)

log = logging.getLogger("test.app")

MIB = 1 << 20


def pattern(size, seed=0):
    """`size` bytes that differ from block to block."""
    block = hashlib.sha256(b"%d" % seed).digest() * 2048   # 64 KiB
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


class Tracked:
    """An iterable whose close() is logged, to see that it is called."""

    def __init__(self, blocks, name):
        self._blocks = blocks
        self._name = name

    def __iter__(self):
        return iter(self._blocks)

    def close(self):
        log.warning("closed %s", self._name)


def query(environ):
    return dict(urllib.parse.parse_qsl(environ.get("QUERY_STRING", "")))


def text(start_response, body, status="200 OK", extra=()):
    start_response(status, [("Content-Type", "text/plain"),
                            ("Content-Length", str(len(body)))] + list(extra))
    return [body]


def environ_page(environ, start_response):
    shown = {key: value for key, value in environ.items()
             if isinstance(value, str)}
    for key in ("wsgi.multithread", "wsgi.multiprocess", "wsgi.run_once",
                "wsgi.input_terminated"):
        shown[key] = environ[key]
    shown["wsgi.version"] = list(environ["wsgi.version"])
    body = json.dumps(shown).encode("ascii")
    return text(start_response, body,
                extra=[("Content-Type-Echo", environ.get("CONTENT_TYPE", ""))])


def digest(environ, start_response):
    """Reads the body in the ways applications do (sized reads, lines,
    then the rest) and answers its length and hash."""
    stream = environ["wsgi.input"]
    size = int(query(environ).get("first", "7"))
    data = stream.read(size)
    data += stream.readline()
    while True:
        block = stream.read(65536)
        if not block:
            break
        data += block
    assert stream.read(10) == b""
    body = b"%d %s" % (len(data), hashlib.sha256(data).hexdigest().encode())
    return text(start_response, body)


def read_slowly(environ, start_response):
    """Reads the body `piece` bytes at a time, `wait` seconds apart, and
    answers its length and hash."""
    parameters = query(environ)
    piece = int(parameters.get("piece", "10000"))
    wait = float(parameters.get("wait", "0.2"))
    stream = environ["wsgi.input"]
    hasher = hashlib.sha256()
    length = 0
    while True:
        time.sleep(wait)
        block = stream.read(piece)
        if not block:
            break
        hasher.update(block)
        length += len(block)
    return text(start_response, b"%d %s" % (length,
                                            hasher.hexdigest().encode()))


def streamed(environ, start_response):
    """`size` bytes in blocks of `block`; `wait` seconds before each."""
    parameters = query(environ)
    size = int(parameters.get("size", "1000000"))
    block = int(parameters.get("block", "65536"))
    wait = float(parameters.get("wait", "0"))
    data = pattern(size)
    start_response("200 OK", [("Content-Type", "application/octet-stream")])

    def blocks():
        for start in range(0, size, block):
            if wait:
                time.sleep(wait)
            yield data[start:start + block]
    return Tracked(blocks(), environ["PATH_INFO"])


def answer_before_reading(environ, start_response):
    """Writes `size` bytes of response before it reads any of the body,
    then the length and hash of the body."""
    size = int(query(environ).get("size", str(50 * MIB)))
    start_response("200 OK", [("Content-Type", "application/octet-stream")])

    def blocks():
        data = pattern(MIB, 1)
        for _ in range(size // MIB):
            yield data
        stream = environ["wsgi.input"]
        hasher = hashlib.sha256()
        length = 0
        while True:
            block = stream.read(MIB)
            if not block:
                break
            hasher.update(block)
            length += len(block)
        yield b"\n%d %s" % (length, hasher.hexdigest().encode())
    return blocks()


def written(environ, start_response):
    write = start_response("200 OK", [("Content-Type", "text/plain")])
    write(b"first ")
    write(b"")
    write(b"second ")
    return [b"", b"third"]


def file_response(environ, start_response):
    """A regular file through wsgi.file_wrapper (sent with sendfile), or
    with memory=1 a file in memory (read in blocks)."""
    size = int(query(environ).get("size", str(3 * MIB)))
    if query(environ).get("memory"):
        spool = io.BytesIO()
    else:
        spool = tempfile.TemporaryFile()
    spool.write(pattern(size, 2))
    spool.seek(int(query(environ).get("skip", "0")))
    start_response("200 OK", [("Content-Type", "application/octet-stream")])
    return environ["wsgi.file_wrapper"](spool, 65536)


def failing(environ, start_response):
    raise RuntimeError("failure in the view, secret=42")


def failing_late(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])

    def blocks():
        yield b"partial answer"
        raise RuntimeError("failure after the start")
    return Tracked(blocks(), environ["PATH_INFO"])


def failing_with_exc_info(environ, start_response):
    """Starts, fails, and calls start_response again with exc_info before
    anything was sent, as frameworks do for their error pages."""
    start_response("200 OK", [("Content-Type", "text/plain")])
    try:
        raise ValueError("caught")
    except ValueError:
        import sys
        start_response("503 Service Unavailable",
                       [("Content-Type", "text/plain")], sys.exc_info())
    return [b"try later"]


def sleeping(environ, start_response):
    seconds = float(query(environ).get("seconds", "1"))
    log.warning("sleeping %g", seconds)
    time.sleep(seconds)
    return text(start_response, b"slept %g" % seconds)


def waiting(environ, start_response):
    """Answers once the file `file` exists (for at most a minute), so that
    a test holds a request in flight for as long as it needs."""
    path = query(environ)["file"]
    log.warning("waiting for %s", path)
    deadline = time.monotonic() + 60
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)
    return text(start_response, b"waited %d" % os.getpid())


# What /leak keeps, as a leaking application does.
_kept = []


def leaking(environ, start_response):
    """Keeps 100 KB more each request; answers its pid and how many it
    keeps."""
    _kept.append(bytes(100000))
    return text(start_response, b"%d %d" % (os.getpid(), len(_kept)))


def error_lines(environ, start_response):
    """Writes two lines to wsgi.errors."""
    errors = environ["wsgi.errors"]
    errors.write("first error line\nsecond ")
    errors.write("error line\n")
    return text(start_response, b"written")


def head_page(environ, start_response):
    body = b"a body that a HEAD request must not get"
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return Tracked([body], environ["PATH_INFO"])


def redirect(environ, start_response):
    start_response("302 Found", [("Location", "/elsewhere"),
                                 ("Content-Type", "text/plain"),
                                 ("Set-Cookie", "a=1; Path=/"),
                                 ("Set-Cookie", "b=2; Path=/")])
    return [b"moved"]


def pid_page(environ, start_response):
    return text(start_response, b"%d" % os.getpid())


def crash(environ, start_response):
    """Ends the worker process at once (for the supervisor's tests)."""
    os._exit(3)


ROUTES = {
    "/environ": environ_page,
    "/digest": digest,
    "/read-slowly": read_slowly,
    "/stream": streamed,
    "/answer-before-reading": answer_before_reading,
    "/write": written,
    "/file": file_response,
    "/fail": failing,
    "/fail-late": failing_late,
    "/exc-info": failing_with_exc_info,
    "/sleep": sleeping,
    "/wait": waiting,
    "/leak": leaking,
    "/errors": error_lines,
    "/head": head_page,
    "/redirect": redirect,
    "/pid": pid_page,
    "/crash": crash,
}


BAD_RESPONSES = {
    "status-int": (200, [("Content-Type", "text/plain")]),
    "status-no-reason": ("200", [("Content-Type", "text/plain")]),
    "status-newline": ("200 OK\r\nX-Injected: 1", []),
    "header-newline": ("200 OK", [("X-Split", "a\r\nX-Injected: 1")]),
    "header-colon-name": ("200 OK", [("X:Bad", "v")]),
    "header-space-name": ("200 OK", [("X Bad", "v")]),
    "header-bytes": ("200 OK", [(b"X-Bytes", b"v")]),
    "header-not-tuple": ("200 OK", [["X-List", "v"]]),
    "header-hop-by-hop": ("200 OK", [("Connection", "close")]),
    "header-not-latin1": ("200 OK", [("X-Text", "\u20ac")]),
    "headers-tuple": ("200 OK", (("X-A", "b"),)),
    "length-negative": ("200 OK", [("Content-Length", "-5")]),
    "length-signed": ("200 OK", [("Content-Length", "+5")]),
    "length-underscore": ("200 OK", [("Content-Length", "1_0")]),
}


def without_end():
    while True:
        yield b"0123456789"


# Bodies that do not match their Content-Length: (status, length, the
# body for an environ).
MISMATCHED = {
    "/endless": ("200 OK", "10", lambda environ: without_end()),
    "/endless-file": ("200 OK", "10", lambda environ: environ[
        "wsgi.file_wrapper"](open("/dev/zero", "rb"))),
    "/short": ("200 OK", "100", lambda environ: [b"only ", b"ten b"]),
    "/short-empty": ("200 OK", "100", lambda environ: []),
    "/not-modified": ("304 Not Modified", "100", lambda environ: []),
}


def raw(environ, start_response):
    path = environ["PATH_INFO"]
    if path.startswith("/bad/"):
        status, headers = BAD_RESPONSES[path[len("/bad/"):]]
        start_response(status, headers)
        return [b"should not be sent"]
    if path == "/str-body":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return ["text, not bytes"]
    if path == "/twice":
        start_response("200 OK", [])
        start_response("200 OK", [])
        return [b""]
    if path == "/no-start":
        return [b"body without a status"]
    if path in MISMATCHED:
        status, length, body = MISMATCHED[path]
        start_response(status, [("Content-Length", length)])
        return body(environ)
    if path == "/truncate":
        start_response("200 OK", [("Content-Length", "5")])
        return [b"abc", b"defgh"]
    handler = ROUTES.get(path)
    if handler is None:
        return text(start_response, b"not found " + path.encode("latin-1"),
                    "404 Not Found")
    return handler(environ, start_response)


validated = wsgiref.validate.validator(raw)
