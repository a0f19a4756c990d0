"""ASGI applications for the server's tests. `checked` is `raw` behind
`checking`, which holds the server to the ASGI 3.0 HTTP and lifespan
specifications (the scope's keys and types, the messages of receive(),
what send() returns): a breach fails the request, so that the test sees
it. The paths answer as those of wsgi_apps do, so that the fault cases run
against either server; `raw` alone serves the cases that break the
protocol on purpose."""

import asyncio
import hashlib
import json
import logging
import os
import sys
import time
import urllib.parse

from wsgi_apps import MIB, pattern

log = logging.getLogger("test.app")

SCOPE_TYPES = {
    "type": str, "asgi": dict, "http_version": str, "method": str,
    "scheme": str, "path": str, "raw_path": bytes, "query_string": bytes,
    "root_path": str, "headers": list, "client": (tuple, list, type(None)),
    "server": (tuple, list, type(None)), "state": dict,
}


def check_scope(scope):
    if scope["type"] == "lifespan":
        assert scope["asgi"]["version"] == "3.0", scope
        assert isinstance(scope["state"], dict), scope
        return
    assert scope["type"] == "http", "a scope the gateway cannot carry: %r" % (
        scope["type"],)
    assert set(SCOPE_TYPES) <= set(scope), scope
    for key, kind in SCOPE_TYPES.items():
        assert isinstance(scope[key], kind), (key, scope[key])
    assert scope["asgi"] == {"version": "3.0", "spec_version": "2.3"}
    assert scope["http_version"] in ("1.0", "1.1", "2", "3"), scope
    assert scope["method"] == scope["method"].upper(), scope
    assert scope["scheme"] in ("http", "https"), scope
    for name, value in scope["headers"]:
        assert type(name) is bytes and type(value) is bytes, (name, value)
        assert name == name.lower(), name
    for address in (scope["client"], scope["server"]):
        if address is not None:
            host, port = address
            assert isinstance(host, str), address
            assert port is None or isinstance(port, int), address


def checking(application):
    """`application` with every scope, received message and send() of the
    server checked."""
    async def checked_application(scope, receive, send):
        check_scope(scope)
        body_done = False

        async def checked_receive():
            nonlocal body_done
            message = await receive()
            kind = message["type"]
            if scope["type"] == "lifespan":
                assert kind in ("lifespan.startup", "lifespan.shutdown"), kind
            elif kind == "http.request":
                assert not body_done, "http.request after the whole body"
                assert type(message["body"]) is bytes, message
                assert type(message["more_body"]) is bool, message
                body_done = not message["more_body"]
            else:
                assert kind == "http.disconnect", message
            return message

        async def checked_send(message):
            result = await send(message)
            assert result is None, result

        await application(scope, checked_receive, checked_send)
    return checked_application


def query(scope):
    return dict(urllib.parse.parse_qsl(scope["query_string"].decode()))


async def read_body(receive):
    """The whole body; raises for a disconnect before its end."""
    pieces = []
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            raise ConnectionError("disconnected during the body")
        pieces.append(message["body"])
        if not message["more_body"]:
            return b"".join(pieces)


async def start(send, status=200, headers=((b"content-type",
                                            b"text/plain"),)):
    await send({"type": "http.response.start", "status": status,
                "headers": list(headers)})


async def answer(send, body, status=200, headers=()):
    await start(send, status, [(b"content-type", b"text/plain"),
                               (b"content-length", b"%d" % len(body)),
                               *headers])
    await send({"type": "http.response.body", "body": body})


def shown(value):
    """A scope's value as JSON: bytes as ISO-8859-1 text."""
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, (list, tuple)):
        return [shown(item) for item in value]
    if isinstance(value, dict):
        return {key: shown(item) for key, item in value.items()}
    return value


async def scope_page(scope, receive, send):
    await answer(send, json.dumps(shown(scope)).encode())


async def digest(scope, receive, send):
    data = await read_body(receive)
    await answer(send, b"%d %s" % (len(data),
                                   hashlib.sha256(data).hexdigest().encode()))


async def pieces(scope, receive, send):
    """The body's pieces as receive() gave them: their sizes and flags."""
    seen = []
    while True:
        message = await receive()
        seen.append([len(message["body"]), message["more_body"]])
        if not message["more_body"]:
            break
    await answer(send, json.dumps(seen).encode())


async def read_slowly(scope, receive, send):
    """Takes `wait` seconds for every `piece` bytes of the body it
    receives before it receives more; answers its length and hash."""
    parameters = query(scope)
    piece = int(parameters.get("piece", "10000"))
    wait = float(parameters.get("wait", "0.2"))
    hasher = hashlib.sha256()
    length = 0
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            raise ConnectionError("disconnected during the body")
        hasher.update(message["body"])
        length += len(message["body"])
        await asyncio.sleep(wait * max(len(message["body"]) // piece, 1))
        if not message["more_body"]:
            break
    await answer(send, b"%d %s" % (length, hasher.hexdigest().encode()))


async def streamed(scope, receive, send):
    """`size` bytes in blocks of `block`; `wait` seconds before each."""
    parameters = query(scope)
    size = int(parameters.get("size", "1000000"))
    block = int(parameters.get("block", "65536"))
    wait = float(parameters.get("wait", "0"))
    data = pattern(size)
    try:
        await start(send, headers=[(b"content-type",
                                    b"application/octet-stream")])
        for offset in range(0, size, block):
            if wait:
                await asyncio.sleep(wait)
            await send({"type": "http.response.body",
                        "body": data[offset:offset + block],
                        "more_body": True})
        await send({"type": "http.response.body"})
    finally:
        log.warning("closed %s", scope["path"])


async def answer_before_reading(scope, receive, send):
    """Sends `size` bytes of response before it receives any of the body,
    then the length and hash of the body."""
    size = int(query(scope).get("size", str(50 * MIB)))
    await start(send, headers=[(b"content-type", b"application/octet-stream")])
    data = pattern(MIB, 1)
    for _ in range(size // MIB):
        await send({"type": "http.response.body", "body": data,
                    "more_body": True})
    hasher = hashlib.sha256()
    length = 0
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            raise ConnectionError("disconnected during the body")
        hasher.update(message["body"])
        length += len(message["body"])
        if not message["more_body"]:
            break
    await send({"type": "http.response.body", "body": b"\n%d %s" % (
        length, hasher.hexdigest().encode())})


async def written(scope, receive, send):
    await start(send)
    for piece in (b"first ", b"", b"second "):
        await send({"type": "http.response.body", "body": piece,
                    "more_body": True})
    await send({"type": "http.response.body", "body": b"third"})


async def failing(scope, receive, send):
    raise RuntimeError("failure in the view, secret=42")


async def failing_after_start(scope, receive, send):
    """Starts, then fails before any body: nothing went out yet."""
    await start(send)
    raise RuntimeError("failure before the body, secret=43")


async def failing_late(scope, receive, send):
    try:
        await start(send)
        await send({"type": "http.response.body", "body": b"partial answer",
                    "more_body": True})
        raise RuntimeError("failure after the start")
    finally:
        log.warning("closed %s", scope["path"])


async def no_response(scope, receive, send):
    pass


async def exiting(scope, receive, send):
    raise SystemExit(3)


async def interrupted(scope, receive, send):
    raise KeyboardInterrupt


async def cancelling_itself(scope, receive, send):
    """Raises a cancellation that no one asked for of its task."""
    raise asyncio.CancelledError("cancelled by the application")


async def declared_length(scope, receive, send):
    """`body` bytes (default 10) under the status `status` (default 200)
    and the Content-Length `value`, whatever it is."""
    parameters = query(scope)
    await start(send, int(parameters.get("status", "200")),
                [(b"content-length", parameters["value"].encode("latin-1"))])
    await send({"type": "http.response.body",
                "body": b"x" * int(parameters.get("body", "10"))})


async def short_late(scope, receive, send):
    """Sends 10 bytes of the 100 of its Content-Length, then ends its
    body."""
    await start(send, headers=[(b"content-length", b"100")])
    await send({"type": "http.response.body", "body": b"0123456789",
                "more_body": True})
    await send({"type": "http.response.body"})


async def incomplete(scope, receive, send):
    await start(send)
    await send({"type": "http.response.body", "body": b"half of it",
                "more_body": True})


async def blocking(scope, receive, send):
    """Blocks the event loop for `seconds`, as a blocking call does."""
    seconds = float(query(scope).get("seconds", "1"))
    log.warning("blocking %g", seconds)
    time.sleep(seconds)
    await answer(send, b"blocked %g" % seconds)


async def sleeping(scope, receive, send):
    seconds = float(query(scope).get("seconds", "1"))
    log.warning("sleeping %g", seconds)
    await asyncio.sleep(seconds)
    await answer(send, b"slept %g" % seconds)


async def head_page(scope, receive, send):
    body = b"a body that a HEAD request must not get"
    try:
        await answer(send, body)
    finally:
        log.warning("closed %s", scope["path"])


async def redirect(scope, receive, send):
    await start(send, 302, [(b"location", b"/elsewhere"),
                            (b"content-type", b"text/plain"),
                            (b"set-cookie", b"a=1; Path=/"),
                            (b"set-cookie", b"b=2; Path=/")])
    await send({"type": "http.response.body", "body": b"moved"})


async def truncated(scope, receive, send):
    await start(send, headers=[(b"content-length", b"5")])
    await send({"type": "http.response.body", "body": b"abc",
                "more_body": True})
    await send({"type": "http.response.body", "body": b"defgh"})


async def status_page(scope, receive, send):
    await answer(send, b"", int(query(scope)["code"]))


async def pid_page(scope, receive, send):
    await answer(send, b"%d" % os.getpid())


async def waiting(scope, receive, send):
    """Answers once the file `file` exists (for at most a minute), so that
    a test holds a request in flight for as long as it needs."""
    path = query(scope)["file"]
    log.warning("waiting for %s", path)
    for _ in range(6000):
        if os.path.exists(path):
            break
        await asyncio.sleep(0.01)
    await answer(send, b"waited %d" % os.getpid())


# What /leak keeps, as a leaking application does.
_kept = []


async def leaking(scope, receive, send):
    """Keeps 100 KB more each request; answers its pid and how many it
    keeps."""
    _kept.append(bytes(100000))
    await answer(send, b"%d %d" % (os.getpid(), len(_kept)))


async def crash(scope, receive, send):
    """Ends the worker process at once (for the supervisor's tests)."""
    os._exit(3)


async def state_page(scope, receive, send):
    """The lifespan state this request sees; the request then changes its
    copy, which no other request may see."""
    seen = dict(scope["state"])
    scope["state"]["changed by a request"] = True
    await answer(send, json.dumps(seen).encode())


# Requests at /together wait here until `n` of them are in flight at once.
_together: dict[int, list] = {}


async def together(scope, receive, send):
    """Answers once `n` requests of this path are in flight at once in
    this process ("together"), or after 30 s without them ("alone")."""
    count = int(query(scope)["n"])
    waiting = _together.setdefault(count, [])
    arrived = asyncio.get_running_loop().create_future()
    waiting.append(arrived)
    if len(waiting) == count:
        for future in waiting:
            future.set_result(None)
        del _together[count]
    try:
        await asyncio.wait_for(asyncio.shield(arrived), 30)
        await answer(send, b"together")
    except asyncio.TimeoutError:
        await answer(send, b"alone")


# What requests wait for at gate(): a request of /release.
_gate: list = []


async def gate():
    """Waits until a request of /release (at most 30 s)."""
    opened = asyncio.get_running_loop().create_future()
    _gate.append(opened)
    await asyncio.wait_for(opened, 30)


async def release(scope, receive, send):
    for opened in _gate:
        opened.set_result(None)
    _gate.clear()
    await answer(send, b"released")


async def background(scope, receive, send):
    """Answers at once, then goes on, as a background task does, until a
    request of /release; what its receive() gives then is logged."""
    await answer(send, b"answered")
    after = await receive()
    await gate()
    log.warning("background task ran after the response (%s)",
                after["type"])


async def gated_stream(scope, receive, send):
    """One block, then the rest once a request of /release came."""
    await start(send)
    await send({"type": "http.response.body", "body": b"before the gate\n",
                "more_body": True})
    await gate()
    await send({"type": "http.response.body", "body": b"after the gate\n"})


async def disconnect(scope, receive, send):
    """Waits for the end of the connection and logs it, before any
    response."""
    await read_body(receive)
    message = await receive()
    log.warning("disconnect seen: %s", message["type"])


ROUTES = {
    "/scope": scope_page,
    "/digest": digest,
    "/pieces": pieces,
    "/read-slowly": read_slowly,
    "/stream": streamed,
    "/answer-before-reading": answer_before_reading,
    "/write": written,
    "/fail": failing,
    "/fail-after-start": failing_after_start,
    "/fail-late": failing_late,
    "/no-response": no_response,
    "/incomplete": incomplete,
    "/exit": exiting,
    "/interrupt": interrupted,
    "/cancel-itself": cancelling_itself,
    "/content-length": declared_length,
    "/short-late": short_late,
    "/sleep": sleeping,
    "/block": blocking,
    "/head": head_page,
    "/redirect": redirect,
    "/truncate": truncated,
    "/status": status_page,
    "/pid": pid_page,
    "/crash": crash,
    "/wait": waiting,
    "/leak": leaking,
    "/state": state_page,
    "/together": together,
    "/background": background,
    "/gated-stream": gated_stream,
    "/release": release,
    "/disconnect": disconnect,
}

# Starts that break the protocol: (status, headers).
BAD_STARTS = {
    "status-text": ("200", [(b"content-type", b"text/plain")]),
    "status-small": (99, []),
    "status-large": (1000, []),
    "status-bool": (True, []),
    "header-newline": (200, [(b"x-split", b"a\r\nx-injected: 1")]),
    "header-nul": (200, [(b"x-nul", b"a\x00b")]),
    "header-colon-name": (200, [(b"x:bad", b"v")]),
    "header-space-name": (200, [(b"x bad", b"v")]),
    "header-str": (200, [("x-text", "v")]),
    "header-not-pair": (200, [(b"x-one",)]),
    "header-hop-by-hop": (200, [(b"connection", b"close")]),
    "header-status": (200, [(b"status", b"200 OK")]),
    "headers-not-iterable": (200, 7),
}

# Messages that break the protocol, sent as the application's first.
BAD_MESSAGES = {
    "body-before-start": [{"type": "http.response.body", "body": b"x"}],
    "second-start": [{"type": "http.response.start", "status": 200},
                     {"type": "http.response.start", "status": 200}],
    "body-str": [{"type": "http.response.start", "status": 200},
                 {"type": "http.response.body", "body": "text"}],
    "unknown-type": [{"type": "http.response.other"}],
    "websocket": [{"type": "websocket.accept"}],
}


async def lifespan(scope, receive, send):
    """Startup fills the state with this worker's pid; shutdown is
    logged."""
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            log.warning("lifespan startup in worker %d", os.getpid())
            scope["state"]["worker"] = os.getpid()
            scope["state"]["started"] = "in the lifespan"
            await send({"type": "lifespan.startup.complete"})
        else:
            log.warning("lifespan shutdown in worker %d", os.getpid())
            await send({"type": "lifespan.shutdown.complete"})
            return


async def raw(scope, receive, send):
    if scope["type"] == "lifespan":
        await lifespan(scope, receive, send)
        return
    path = scope["path"]
    if path.startswith("/bad/"):
        name = path[len("/bad/"):]
        if name in BAD_STARTS:
            status, headers = BAD_STARTS[name]
            await send({"type": "http.response.start", "status": status,
                        "headers": headers})
            await send({"type": "http.response.body",
                        "body": b"should not be sent"})
        else:
            for message in BAD_MESSAGES[name]:
                await send(message)
        return
    handler = ROUTES.get(path)
    if handler is None and path.startswith("/scope/"):
        handler = scope_page
    if handler is None:
        await answer(send, b"not found " + path.encode(), 404)
        return
    await handler(scope, receive, send)


checked = checking(raw)


async def without_lifespan(scope, receive, send):
    """An application that takes HTTP only, as many do."""
    assert scope["type"] == "http", "only HTTP here"
    await checked(scope, receive, send)


async def failing_startup(scope, receive, send):
    """Says that its startup failed, as frameworks do."""
    if scope["type"] == "lifespan":
        await receive()
        await send({"type": "lifespan.startup.failed",
                    "message": "the database is down"})
        return
    await checked(scope, receive, send)


async def crashing_startup(scope, receive, send):
    """Raises in its startup, after it received lifespan.startup."""
    if scope["type"] == "lifespan":
        await receive()
        raise RuntimeError("startup crashed, secret=44")
    await checked(scope, receive, send)


async def exiting_startup(scope, receive, send):
    """Calls sys.exit() in its startup, as a script's setup may."""
    if scope["type"] == "lifespan":
        await receive()
        sys.exit("no configuration")
    await checked(scope, receive, send)


async def startup_fails_once_told(scope, receive, send):
    """Starts as `checked` does until the file that ZEDVARN_TEST_DOWN
    names exists; from then on its startup fails, as failing_startup's."""
    if (scope["type"] == "lifespan" and
            os.path.exists(os.environ["ZEDVARN_TEST_DOWN"])):
        await failing_startup(scope, receive, send)
        return
    await checked(scope, receive, send)
