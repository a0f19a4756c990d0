"""The ASGI HTTP scope of a request, made from the CGI variables of its
request stream, with the request's id."""

from __future__ import annotations

import urllib.parse
from typing import Any, Optional

from zedvarn.access_log import request_path
from zedvarn.cgi import url_scheme
from zedvarn.request_id import request_id
from zedvarn.stream import RequestHead

ASGI_VERSIONS = {"version": "3.0", "spec_version": "2.3"}

# The key of the request's id in the scope, as in a WSGI server's environ:
# the web server's X-Request-ID when it is one to take over, else a new one.
REQUEST_ID_KEY = "zedvarn.request_id"

# The variables of a request's line in the access log.
_LOGGED = (b"REQUEST_METHOD", b"REQUEST_URI", b"SCRIPT_NAME", b"PATH_INFO",
           b"QUERY_STRING")

# http_version of SERVER_PROTOCOL; a request without it is HTTP/1.0, as a
# CGI request is by default, and one of another protocol 1.1.
_HTTP_VERSIONS = {b"HTTP/1.0": "1.0", b"HTTP/1.1": "1.1", b"HTTP/2": "2",
                  b"HTTP/2.0": "2", b"HTTP/3": "3", b"HTTP/3.0": "3"}

# The header of an HTTP_ variable that is not made from it: the CGI
# variables CONTENT_TYPE and CONTENT_LENGTH give these two.
_FROM_CGI = frozenset((b"content-type", b"content-length"))

# Header names kept made (b"HTTP_USER_AGENT" -> b"user-agent"): a request
# carries a few dozen, and the same ones again and again.
_NAME_CACHE_SIZE = 1024

# Characters that a path keeps as they are when it is percent-encoded.
_PATH_SAFE = "/!$&'()*+,;=:@~"


def raw_path(request_uri: Optional[bytes], script_name: bytes,
             path_info: bytes) -> bytes:
    """The path as the client sent it: REQUEST_URI up to its query, which
    the common web servers set; without it SCRIPT_NAME and PATH_INFO
    percent-encoded again."""
    if request_uri is not None and request_uri[:1] == b"/":
        return request_uri.partition(b"?")[0]
    return urllib.parse.quote_from_bytes(script_name + path_info,
                                         safe=_PATH_SAFE).encode("ascii")


class ScopeMaker:
    """Makes the HTTP scope of each request, with a copy of `state`, the
    namespace that the application's lifespan filled."""

    def __init__(self, state: dict[str, Any]) -> None:
        self.state = state
        self._names: dict[bytes, bytes] = {}

    def _header_name(self, variable: bytes) -> bytes:
        """The header of an HTTP_ variable, lower case with "-" for "_";
        b"" for one that is not made from its variable."""
        name = variable[5:].lower().replace(b"_", b"-")
        if name in _FROM_CGI:
            name = b""
        if len(self._names) < _NAME_CACHE_SIZE:
            self._names[variable] = name
        return name

    def scope(self, head: RequestHead) -> dict[str, Any]:
        """The scope of a request whose head is `head`. Of two records of
        one name the first wins; PATH_INFO and SCRIPT_NAME, which a CGI web
        server has decoded already, are read as UTF-8."""
        records = head.env_records
        # The first record of a name wins; the dict keeps the names in the
        # reverse of their order.
        env = dict(reversed(records))
        get = env.get
        names = self._names
        headers = []
        for name, value in reversed(env.items()):
            if name[:5] == b"HTTP_":
                header = names.get(name)
                if header is None:
                    header = self._header_name(name)
                if header:
                    headers.append((header, value))
        content_type = get(b"CONTENT_TYPE") or get(b"HTTP_CONTENT_TYPE")
        if content_type:
            headers.append((b"content-type", content_type))
        if head.content_length or get(b"CONTENT_LENGTH"):
            headers.append((b"content-length",
                            b"%d" % head.content_length))

        https = get(b"HTTPS")
        request_scheme = get(b"REQUEST_SCHEME")
        scheme = "http"
        if https is not None or request_scheme is not None:
            scheme = url_scheme((https or b"").decode("latin-1"),
                                (request_scheme or b"").decode("latin-1"))
        protocol = get(b"SERVER_PROTOCOL")
        script_name = get(b"SCRIPT_NAME", b"")
        path_info = get(b"PATH_INFO", b"")
        remote_address = get(b"REMOTE_ADDR")
        client = None
        if remote_address is not None:
            port = get(b"REMOTE_PORT", b"")
            client = (remote_address.decode("latin-1"),
                      int(port) if port.isdigit() else 0)
        server_name = get(b"SERVER_NAME")
        server = None
        if server_name is not None:
            port = get(b"SERVER_PORT", b"")
            server = (server_name.decode("latin-1"),
                      int(port) if port.isdigit() else None)
        given = get(b"HTTP_X_REQUEST_ID")
        return {
            REQUEST_ID_KEY: request_id(None if given is None else
                                       given.decode("latin-1")),
            "type": "http",
            "asgi": dict(ASGI_VERSIONS),
            "http_version": ("1.0" if protocol is None else
                             _HTTP_VERSIONS.get(protocol, "1.1")),
            "method": (get(b"REQUEST_METHOD") or b"GET").decode(
                "latin-1").upper(),
            "scheme": scheme,
            "path": path_info.decode("utf-8", "replace"),
            "raw_path": raw_path(get(b"REQUEST_URI"), script_name,
                                 path_info),
            "query_string": get(b"QUERY_STRING", b""),
            "root_path": script_name.decode("utf-8", "replace"),
            "headers": headers,
            "client": client,
            "server": server,
            "state": dict(self.state),
        }


def logged_request(head: RequestHead) -> tuple[str, str]:
    """The method and the path of a request as the access log writes them:
    as the web server sent them, each byte a character."""
    environ: dict[str, str] = {}
    for name, value in head.env_records:
        if name in _LOGGED:
            environ.setdefault(name.decode("ascii"), value.decode("latin-1"))
    return environ.get("REQUEST_METHOD", "-"), request_path(environ)
