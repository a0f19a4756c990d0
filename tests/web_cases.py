"""The cases every web server in front of zedvarn (the CGI program) must
pass, as an HTTP client on 127.0.0.1 sees them: the CGI variables, bodies
both ways, chunked uploads, error pages, a server that is down, the
application server's status and header lines, the trace, concurrency, and
the private files refused.

A suite mixes CgiWebServerCases into web_server.ServerTestCase; its
setUpClass calls set_up_gateway() (the application servers and the
installed gateway), starts the web server with start_server() and sets the
attributes listed at the top of CgiWebServerCases. What differs between
web servers is in the class attributes below them and in stderr_logged().
The FastCGI responder's suites have cases of their own
(tests/fcgi/fcgi_support.py, FastCgiWebServerCases) and share the
application servers and the helpers here.
"""

import errno
import grp
import http.client
import os
import random
import re
import shutil
import sys
import threading
import time

import harness
import web_server
from harness import error_message

ECHO_SERVER = os.path.join(harness.SOURCE_DIR, "examples", "echo_server.py")
CGI_NAME = "zedvarn.cgi"
HTTP_TIMEOUT = 60.0
# Requests sent at once by the concurrency case.
CONCURRENT_REQUESTS = 50

# Files that may sit beside the program and must never be served: the
# routes, the trace, an editor's backup and swap file, a copy of the routes
# and of the program, and any other file.
PRIVATE_FILES = ["zedvarn.cnf", "zedvarn.dbg", "zedvarn.cnf~",
                 "zedvarn.cnf.bak", ".zedvarn.cnf.swp", "zedvarn.cgi.bak",
                 "notes.txt", "index.html"]
# URL paths under the program's prefix for them, encoded forms and dot
# segments included; each maps to one of PRIVATE_FILES or to the directory.
PRIVATE_URL_PATHS = (
    PRIVATE_FILES +
    ["zedvarn%2ecnf", "zedvarn%2Ecnf%7E", "%7aedvarn.dbg",
     "%2ezedvarn.cnf.swp", "zedvarn.cgi/../zedvarn.cnf", "./zedvarn.cnf",
     "", "."])
# What the private files hold: like the routes, a link line, which no
# refusal may show.
SECRET = b"link /private tcp secret.example 1 # must never be served\n"

# The responses the scripted application server gives, chosen by the
# request's QUERY_STRING (see answer_by_query for two more): (query,
# response bytes, status the client sees, headers the client sees, body the
# client sees).
PASS_THROUGH_CASES = [
    ("created",
     b"Status: 201 Created\nX-Zedvarn-Reply: passed through\n"
     b"Content-Type: text/plain\n\ncreated\n",
     201, {"X-Zedvarn-Reply": "passed through",
           "Content-Type": "text/plain"}, b"created\n"),
    ("crlf-header-lines",
     b"Status: 202 Accepted\r\nX-Zedvarn-Reply: crlf\r\n"
     b"Content-Type: application/json\r\n\r\n{\"queued\": true}",
     202, {"X-Zedvarn-Reply": "crlf", "Content-Type": "application/json"},
     b"{\"queued\": true}"),
    ("redirect",
     b"Status: 302 Found\nLocation: http://127.0.0.1/elsewhere\n"
     b"Content-Type: text/plain\n\nmoved\n",
     302, {"Location": "http://127.0.0.1/elsewhere"}, b"moved\n"),
    ("not-found",
     b"Status: 404 Not Found\nContent-Type: text/html\n"
     b"X-Zedvarn-Reply: missing\n\n<p>no such order</p>\n",
     404, {"X-Zedvarn-Reply": "missing", "Content-Type": "text/html"},
     b"<p>no such order</p>\n"),
    ("no-status-line",
     b"Content-Type: text/plain\nX-Zedvarn-Reply: plain\n\nplain 200\n",
     200, {"X-Zedvarn-Reply": "plain"}, b"plain 200\n"),
]
PASS_THROUGH_RESPONSES = {query.encode(): response
                          for query, response, *_ in PASS_THROUGH_CASES}

_TABLE_ROW = re.compile(rb"^<tr><td>(.*)</td><td>(.*)</td></tr>$", re.M)


def unescape(data):
    return (data.replace(b"&quot;", b'"').replace(b"&gt;", b">")
            .replace(b"&lt;", b"<").replace(b"&amp;", b"&"))


def echo_page_records(page):
    """The (name, value) records that the example server's page lists."""
    return [(unescape(name), unescape(value))
            for name, value in _TABLE_ROW.findall(page)]


def binary_body(size=1 << 20):
    """`size` bytes with every byte value, CR LF pairs, lone CR and LF, zero
    bytes and 0x1A at the start, in the middle and at the end, and seeded
    random bytes between them, so that a lost, doubled or shifted piece
    cannot go unnoticed."""
    marker = (bytes(range(256)) + b"\r\n" * 4 + b"\x1a" + b"\r\n\x1a\x00" +
              b"\r" + b"\n" + b"\n\r" + bytes(range(255, -1, -1)))
    filler = random.Random(20240613).randbytes(size - 3 * len(marker))
    half = len(filler) // 2
    body = marker + filler[:half] + marker + filler[half:] + marker
    assert len(body) == size
    return body


# The large response of QUERY_STRING "stream": this many pieces of this
# many bytes, 10 ms apart, more than any client here reads.
STREAM_PIECE = 64 * 1024
STREAM_PIECES = 2000
# QUERY_STRING "held": the head and "first\n", then, once this is set,
# "second\n".
HELD_RELEASE = threading.Event()


def answer_by_query(sock, connection, server):
    """The scripted application server's step after reading the request:
    the answer for its QUERY_STRING, one of PASS_THROUGH_RESPONSES;
    "slow": the "created" one after 1.5 seconds; "stream": a large response
    in pieces, until the reader goes away, which ends the session with the
    error before it has completed (the connection's `completed` stays
    False)."""
    query = connection.request.get(b"QUERY_STRING")
    if query == b"held":
        sock.sendall(b"Content-Type: text/plain\n\nfirst\n")
        HELD_RELEASE.wait(HTTP_TIMEOUT)
        sock.sendall(b"second\n")
        return
    if query == b"slow":
        time.sleep(1.5)
        query = b"created"
    if query != b"stream":
        response = PASS_THROUGH_RESPONSES.get(
            query, b"Status: 400 Bad Request\n\nunknown case\n")
        sock.sendall(response)
        connection.sent += len(response)
        return
    # Longer than any wait of a test for the end of the stream, so that a
    # reader that stalls rather than going away is not taken for one that
    # went away.
    sock.settimeout(HTTP_TIMEOUT)
    sock.sendall(b"Content-Type: application/octet-stream\n\n")
    piece = b"z" * STREAM_PIECE
    for _ in range(STREAM_PIECES):
        sock.sendall(piece)
        connection.sent += len(piece)
        time.sleep(0.01)


# The pieces of a chunked request body, each sent as one chunk.
CHUNK_SIZE = 16 << 10


def chunked_pieces(body):
    """`body` as an iterable of pieces: http.client sends an iterable of
    unknown length with Transfer-Encoding: chunked, one chunk a piece, and
    a bytes body with Content-Length whatever encode_chunked says."""
    return iter([body[i:i + CHUNK_SIZE]
                 for i in range(0, len(body), CHUNK_SIZE)])


def request(port, method, url, body=None, headers=None, chunked=False):
    """Sends one request to 127.0.0.1:`port` on a new connection; returns
    the response and its whole body. With `chunked` the body goes out with
    Transfer-Encoding: chunked and no Content-Length."""
    connection = http.client.HTTPConnection("127.0.0.1", port,
                                            timeout=HTTP_TIMEOUT)
    try:
        if chunked and body is not None:
            body = chunked_pieces(body)
        connection.request(method, url, body=body, headers=headers or {},
                           encode_chunked=chunked)
        response = connection.getresponse()
        return response, response.read()
    finally:
        connection.close()


def require_gateway():
    """Fails the calling suite unless the gateway has been built."""
    if not os.access(harness.BINARY, os.X_OK):
        raise AssertionError("zedvarn binary not found at %r; set "
                             "ZEDVARN_BINARY" % harness.BINARY)


def install_program(directory, config_text):
    """Puts the gateway into `directory` as zedvarn.cgi, with its
    zedvarn.cnf, as the web-server guide's layout steps do: the directory
    and the program mode 0755, the routes mode 0640 in the web server's
    group.
    Returns the program's path."""
    os.makedirs(directory, 0o755, exist_ok=True)
    os.chmod(directory, 0o755)
    program = os.path.join(directory, CGI_NAME)
    shutil.copy(harness.BINARY, program)
    os.chmod(program, 0o755)
    write_config(directory, config_text)
    return program


def write_config(directory, text):
    path = os.path.join(directory, harness.CONFIG_NAME)
    temporary = path + ".new"
    with open(temporary, "w") as cnf:
        cnf.write(text)
    _, group = web_server.service_account()
    os.chown(temporary, -1, grp.getgrnam(group).gr_gid)
    os.chmod(temporary, 0o640)
    os.replace(temporary, path)


def start_echo_server(directory):
    """The example application server on a port the kernel picks, run from
    `directory`: its ServerProcess and that port."""
    port_file = os.path.join(directory, "echo.port")

    def prepare(_):
        if os.path.exists(port_file):
            os.remove(port_file)
        return [sys.executable, ECHO_SERVER, "--host",
                "127.0.0.1", "--port", "0", "--port-file", port_file]

    server = web_server.ServerProcess.start(
        "echo_server", prepare, directory,
        ready=lambda _: os.path.exists(port_file))
    with open(port_file) as file:
        return server, int(file.read())


class ApplicationServers:
    """The application servers of the routes every suite uses, all on
    127.0.0.1: the example server (`echo`, for /echo and /keys), the
    scripted one (`scripted`, for /reply, see answer_by_query), a port
    that refuses connections (`refused_port`, for /down) and a server that
    never accepts (`hanging`, for /hang): the connection is made and the
    request sent into its queue, and no answer ever comes."""

    def __init__(self, directory):
        self.echo, self.echo_port = start_echo_server(directory)
        self.scripted = harness.ScriptedServer(
            harness.Session(harness.read_stream(), answer_by_query),
            backlog=128).start()
        self._refused, self.refused_port = harness.refused_port()
        self.hanging = harness.ScriptedServer(accepting=False,
                                              fill_queue=False)

    def routes(self, prefix=""):
        return "".join(
            "link %s/%s tcp 127.0.0.1 %d\n" % (prefix, name, port)
            for name, port in [
                ("echo", self.echo_port), ("keys", self.echo_port),
                ("reply", self.scripted.port), ("down", self.refused_port),
                ("hang", self.hanging.port)])

    def stop(self):
        self.hanging.stop()
        self.scripted.stop()
        self._refused.close()
        self.echo.stop()


class CgiWebServerCases:
    # Set by the suite's setUpClass.
    port = None               # the web server's port
    script_name = "/cgi-bin/" + CGI_NAME
    private_prefix = "/cgi-bin/"   # the URL prefix of the program's directory
    cgi_bin = None            # the program's directory
    program = None            # the program's path
    apps = None               # ApplicationServers
    # What differs between web servers.
    server_software = rb"^[A-Za-z]"
    refusal_status = 403
    # Whether the application server's Content-Length reaches the client.
    content_length_passed = True
    # Whether the web server announces a chunked body in CONTENT_LENGTH
    # itself; if not, it names the Transfer-Encoding, and the gateway adds
    # CONTENT_LENGTH.
    announces_chunked_length = True

    # How the web server names the program in its argument zero, which is
    # how the gateway names itself in its error lines and pages.
    def program_shown(self):
        return os.fsencode(self.program)

    @classmethod
    def set_up_gateway(cls, prefix):
        """What every suite starts with before its web server: a private
        directory named after `prefix`, the application servers, and the
        gateway in cgi-bin/ with gateway_routes()."""
        require_gateway()
        cls.make_work_directory(prefix)
        cls.apps = ApplicationServers(cls.work)
        cls.addClassCleanup(cls.apps.stop)
        cls.servers = [cls.apps.echo]
        cls.cgi_bin = os.path.join(cls.work, "cgi-bin")
        cls.program = install_program(cls.cgi_bin, cls.gateway_routes())

    @classmethod
    def gateway_routes(cls):
        return cls.apps.routes()

    def stderr_logged(self, line):
        """Raises AssertionError unless the gateway's stderr `line` reached
        the web server's log."""
        raise NotImplementedError

    def wait_for_log(self, path, pattern, what):
        deadline = time.monotonic() + 5.0
        while True:
            log = web_server.read_file(path)
            if re.search(pattern, log, re.M):
                return
            if time.monotonic() > deadline:
                self.fail("%s: %r not in %s:\n%s" %
                          (what, pattern, path, log[-1500:].decode("latin-1")))
            time.sleep(0.05)

    # Helpers --------------------------------------------------------------

    def request(self, method, url, body=None, headers=None, chunked=False):
        return request(self.port, method, url, body, headers, chunked)

    def reply(self, method, url, body=None):
        """Like request(), but a reply that is missing or cut short (the
        connection reset, an incomplete body) fails the test."""
        try:
            return self.request(method, url, body=body)
        except (OSError, http.client.HTTPException, ValueError) as error:
            # http.client raises ValueError for a chunk size line cut off.
            self.fail("no whole reply to %s %s with %s bytes of body: %r" %
                      (method, url, 0 if body is None else len(body), error))

    def cgi_variables(self, url=None):
        """The records the gateway forwarded for a plain GET of `url`."""
        response, page = self.request("GET", url or self.script_name + "/keys")
        self.assertEqual(response.status, 200, page)
        return dict(echo_page_records(page))

    def assertSameBytes(self, got, expected, what):
        if got == expected:
            return
        offset = next((i for i, (a, b) in enumerate(zip(got, expected))
                       if a != b), min(len(got), len(expected)))
        self.fail("%s: %d bytes instead of %d, first difference at offset %d:"
                  " %r instead of %r" % (what, len(got), len(expected), offset,
                                         got[offset:offset + 16],
                                         expected[offset:offset + 16]))

    def assertErrorPageBody(self, response, body, code, message, terse=False,
                            program=None, entries=()):
        """The client got the gateway's whole error page: its status, its
        Content-Type and its body byte for byte."""
        program = self.program_shown() if program is None else program
        self.assertEqual(response.status, 503 if code == 4 else 500, body)
        self.assertEqual(response.getheader("Content-Type"), "text/html")
        if not terse:
            self.assertEqual(len(harness.COMPILED_LINE.findall(body)), 1,
                             body)
        page = harness.error_page(code, message, terse=terse, program=program,
                                  entries=entries,
                                  directory=os.fsencode(self.cgi_bin))
        # The web server turns the page's header block into HTTP header
        # fields; the client sees the rest unchanged.
        expected_body = page.split(b"\n\n", 1)[1]
        self.assertEqual(harness.normalize_page(body), expected_body)

    def page_entries(self):
        shown = self.cgi_variables()
        return [name + b"=" + shown[name]
                for name in (b"SERVER_SOFTWARE", b"SERVER_NAME",
                             b"GATEWAY_INTERFACE", b"SCRIPT_NAME")
                if name in shown]

    # ---------------------------------------------------------------------

    def test_get_with_query_string_forwards_the_cgi_variables(self):
        query = "name=demo&q=a%20b%26c&empty="
        response, page = self.request(
            "GET", "%s/keys?%s" % (self.script_name, query),
            headers={"X-Zedvarn-Probe": "probe <1>"})
        self.assertEqual(response.status, 200, page)
        self.assertEqual(response.getheader("Content-Type"), "text/html")
        records = echo_page_records(page)
        names = [name for name, _ in records]
        self.assertEqual(len(names), len(set(names)), records)
        variables = dict(records)
        expected = [
            (b"REQUEST_METHOD", b"GET"),
            (b"QUERY_STRING", query.encode()),
            (b"PATH_INFO", b"/keys"),
            (b"SCRIPT_NAME", self.script_name.encode()),
            (b"SCRIPT_FILENAME", os.fsencode(self.program)),
            (b"GATEWAY_INTERFACE", b"CGI/1.1"),
            (b"SERVER_PROTOCOL", b"HTTP/1.1"),
            (b"SERVER_NAME", b"127.0.0.1"),
            (b"SERVER_PORT", b"%d" % self.port),
            (b"REMOTE_ADDR", b"127.0.0.1"),
            (b"REQUEST_URI",
             ("%s/keys?%s" % (self.script_name, query)).encode()),
            (b"HTTP_X_ZEDVARN_PROBE", b"probe <1>"),
        ]
        for name, value in expected:
            with self.subTest(name=name):
                self.assertEqual(variables.get(name), value, records)
        self.assertRegex(variables.get(b"SERVER_SOFTWARE", b""),
                         self.server_software)
        self.assertIn(b"<h1>Body (0 bytes)</h1>\n<pre></pre>\n", page)

    def test_binary_body_is_relayed_byte_for_byte_both_ways(self):
        body = binary_body()
        response, echoed = self.request(
            "POST", "%s/echo" % self.script_name, body=body,
            headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(response.status, 200, echoed[:300])
        self.assertEqual(response.getheader("Content-Type"),
                         "application/octet-stream")
        if self.content_length_passed:
            self.assertEqual(response.getheader("Content-Length"),
                             str(len(body)))
        self.assertSameBytes(echoed, body, "echoed body")

        # What the server was told about the same body.
        response, page = self.request(
            "POST", "%s/keys" % self.script_name, body=body,
            headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(response.status, 200, page[:300])
        variables = dict(echo_page_records(page))
        self.assertEqual(variables.get(b"REQUEST_METHOD"), b"POST")
        self.assertEqual(variables.get(b"CONTENT_LENGTH"), b"%d" % len(body))
        self.assertEqual(variables.get(b"CONTENT_TYPE"),
                         b"application/octet-stream")
        self.assertIn(b"<h1>Body (%d bytes)</h1>" % len(body), page)

    def test_chunked_body_is_read_whole_and_relayed(self):
        # Sent chunked on the wire (web_cases_test checks the bytes): every
        # web server here reads it whole, and the application server gets
        # it with its length in CONTENT_LENGTH, once, from the web server
        # or else from the gateway.
        scripted = self.apps.scripted
        for size in (1, 100000, 1 << 20):
            body = binary_body(size) if size > 4096 else b"\x1a" * size
            with self.subTest(size=size):
                response, echoed = self.request(
                    "POST", "%s/echo" % self.script_name, body=body,
                    headers={"Content-Type": "application/octet-stream"},
                    chunked=True)
                self.assertEqual(response.status, 200, echoed[:300])
                self.assertEqual(response.getheader("Content-Type"),
                                 "application/octet-stream")
                if self.content_length_passed:
                    self.assertEqual(response.getheader("Content-Length"),
                                     str(len(body)))
                self.assertSameBytes(echoed, body, "echoed chunked body")

                seen = len(scripted.connections)
                response, got = self.request(
                    "POST", "%s/reply?created" % self.script_name, body=body,
                    chunked=True)
                self.assertEqual((response.status, got), (201, b"created\n"))
                connection = scripted.connections[seen]
                self.assertTrue(connection.done.wait(harness.SERVER_TIMEOUT))
                self.assertIsNone(connection.error)
                forwarded = connection.request
                self.assertSameBytes(forwarded.body, body, "forwarded body")
                lengths = [(index, value) for index, (name, value)
                           in enumerate(forwarded.env_records)
                           if name == b"CONTENT_LENGTH"]
                self.assertEqual([value for _, value in lengths],
                                 [b"%d" % len(body)], forwarded.env_records)
                if not self.announces_chunked_length:
                    # The gateway's record, after every forwarded one.
                    self.assertEqual(
                        forwarded.get(b"HTTP_TRANSFER_ENCODING"), b"chunked")
                    self.assertEqual(lengths[0][0],
                                     len(forwarded.env_records) - 1)

    def test_concurrent_requests_each_get_their_own_answer(self):
        bodies = [b"request %d\r\n\x1a" % index * (1000 + 40 * index)
                  for index in range(CONCURRENT_REQUESTS)]
        results = [None] * len(bodies)
        start = threading.Barrier(len(bodies), timeout=HTTP_TIMEOUT)

        def post(index):
            try:
                start.wait()
                response, echoed = self.request(
                    "POST", "%s/echo" % self.script_name, body=bodies[index])
                results[index] = (response.status, echoed)
            except Exception as error:  # reported below by the main thread
                results[index] = (None, repr(error))

        threads = [threading.Thread(target=post, args=(index,), daemon=True)
                   for index in range(len(bodies))]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 2 * HTTP_TIMEOUT
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        for index, body in enumerate(bodies):
            with self.subTest(request=index):
                self.assertIsNotNone(results[index], "no answer")
                status, echoed = results[index]
                self.assertEqual(status, 200, echoed)
                self.assertSameBytes(echoed, body, "echoed body")

    def test_failures_give_the_whole_error_page(self):
        program = self.program_shown()
        entries = self.page_entries()
        # (name, path info as sent in the URL, request body, status, error
        # code, message). The gateway fails before it reads the body; the
        # web server may still be writing it, and the page must arrive
        # whole all the same.
        cases = [
            ("no route", "/no-route/%3Cb%3E%26%22q%22", None, 8,
             error_message(8, b"/no-route/<b>&\"q\"")),
            ("no route, path info of the script itself", "", None, 8,
             error_message(8, b"")),
            ("no route, 100 KiB body", "/no-route", binary_body(100 << 10), 8,
             error_message(8, b"/no-route")),
            ("no route, 1 MiB body", "/no-route", binary_body(), 8,
             error_message(8, b"/no-route")),
            ("application server down", "/down", None, 4,
             error_message(4, b"127.0.0.1", self.apps.refused_port,
                           errno.ECONNREFUSED)),
            ("application server down, 1 MiB body", "/down", binary_body(), 4,
             error_message(4, b"127.0.0.1", self.apps.refused_port,
                           errno.ECONNREFUSED)),
        ]
        for name, path_info, body, code, message in cases:
            with self.subTest(name):
                response, got = self.reply(
                    "GET" if body is None else "POST",
                    self.script_name + path_info, body=body)
                self.assertErrorPageBody(response, got, code, message,
                                         entries=entries)
                self.assertIn(b"<b>%s: error %d</b>\n" % (program, code), got)
                self.stderr_logged(
                    b"%s: error %d: %s" % (program, code, message))

    def test_missing_configuration_gives_the_whole_error_page(self):
        entries = self.page_entries()
        config = os.path.join(self.cgi_bin, harness.CONFIG_NAME)
        hidden = config + ".hidden"
        os.rename(config, hidden)
        self.addCleanup(os.rename, hidden, config)
        message = error_message(2, b"zedvarn.cnf")
        for body in (None, binary_body()):
            with self.subTest(body=0 if body is None else len(body)):
                response, got = self.reply(
                    "GET" if body is None else "POST",
                    self.script_name + "/keys", body=body)
                self.assertErrorPageBody(response, got, 2, message,
                                         entries=entries)

    def test_terse_error_page_names_the_program_without_its_directory(self):
        config = os.path.join(self.cgi_bin, harness.CONFIG_NAME)
        with open(config) as cnf:
            routes = cnf.read()
        self.addCleanup(write_config, self.cgi_bin, routes)
        write_config(self.cgi_bin, routes + "terseErrors on\n")
        shown = self.program_shown()
        base_name = shown.rsplit(b"/", 1)[-1]
        for path_info, body in (("/no-route", None),
                                ("/no-route", binary_body(100 << 10))):
            with self.subTest(body=0 if body is None else len(body)):
                response, got = self.reply(
                    "GET" if body is None else "POST",
                    self.script_name + path_info, body=body)
                self.assertErrorPageBody(response, got, 8, None, terse=True,
                                         program=base_name)
                self.assertNotIn(os.fsencode(self.cgi_bin), got)
                # The log still has the full line.
                self.stderr_logged(b"%s: error 8: %s" % (
                    shown, error_message(8, b"/no-route")))

    def test_trace_is_written_once_the_directory_is_group_writable(self):
        # The web-server guide's steps for debug on: the directory's group
        # becomes the web server's, with mode 0775.
        config = os.path.join(self.cgi_bin, harness.CONFIG_NAME)
        with open(config) as cnf:
            routes = cnf.read()
        self.addCleanup(write_config, self.cgi_bin, routes)
        write_config(self.cgi_bin, routes + "debug on\n")
        trace = os.path.join(self.cgi_bin, harness.TRACE_NAME)
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        status = os.stat(self.cgi_bin)
        self.addCleanup(os.chown, self.cgi_bin, status.st_uid, status.st_gid)
        self.addCleanup(os.chmod, self.cgi_bin, 0o755)
        url = self.script_name + "/echo"
        if os.geteuid() == 0:
            # The web server's account cannot write there yet: the request
            # goes on without a trace.
            response, echoed = self.request("POST", url, body=b"untraced")
            self.assertEqual((response.status, echoed), (200, b"untraced"))
            self.assertFalse(os.path.exists(trace))
        _, group = web_server.service_account()
        os.chown(self.cgi_bin, -1, grp.getgrnam(group).gr_gid)
        os.chmod(self.cgi_bin, 0o775)
        response, echoed = self.request("POST", url, body=b"traced")
        self.assertEqual((response.status, echoed), (200, b"traced"))
        messages = [message for _, message in
                    harness.trace_lines(web_server.read_file(trace))]
        self.assertIn(b"sending magic cookie", messages)

    def test_status_and_header_lines_of_the_application_server_pass(self):
        scripted = self.apps.scripted
        for query, _, status, headers, body in PASS_THROUGH_CASES:
            with self.subTest(query):
                seen = len(scripted.connections)
                response, got = self.request(
                    "PUT", "%s/reply?%s" % (self.script_name, query),
                    body=b"order 7\r\n")
                self.assertEqual(response.status, status, got)
                for field, value in headers.items():
                    self.assertEqual(response.getheader(field), value, field)
                self.assertEqual(got, body)
                connection = scripted.connections[seen]
                self.assertTrue(connection.done.wait(harness.SERVER_TIMEOUT))
                self.assertIsNone(connection.error)
                forwarded = connection.request
                self.assertEqual(forwarded.get(b"PATH_INFO"), b"/reply")
                self.assertEqual(forwarded.get(b"REQUEST_METHOD"), b"PUT")
                self.assertEqual(forwarded.get(b"CONTENT_LENGTH"), b"9")
                self.assertEqual(forwarded.body, b"order 7\r\n")

    def test_every_other_file_beside_the_program_is_refused(self):
        self.assertRefusedUnder(self.private_prefix, self.cgi_bin)

    def assertRefusedUnder(self, prefix, directory):
        for name in PRIVATE_FILES:
            path = os.path.join(directory, name)
            if os.path.exists(path):
                continue  # the routes themselves
            with open(path, "wb") as file:
                file.write(SECRET)
            os.chmod(path, 0o644)
            self.addCleanup(os.remove, path)
        for url_path in PRIVATE_URL_PATHS:
            with self.subTest(url_path):
                response, body = self.request("GET", prefix + url_path)
                self.assertEqual(response.status, self.refusal_status, body)
                self.assertNotIn(b"link ", body)
