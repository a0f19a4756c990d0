"""zedvarn behind a real lighttpd: mod_cgi starts the binary for every request
and an HTTP client on 127.0.0.1 sees what the web server makes of its output.

The web server's configuration is the gateway snippet of
tests/lighttpd/lighttpd.conf.in, the one documented for administrators,
plus the few lines that put a private server into a temporary directory.
"""

import errno
import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import Reply

LIGHTTPD = shutil.which("lighttpd") or next(
    (path for path in ("/usr/sbin/lighttpd", "/usr/local/sbin/lighttpd")
     if os.access(path, os.X_OK)), None)

SNIPPET_TEMPLATE = os.path.join(harness.TESTS_DIR, "lighttpd",
                                "lighttpd.conf.in")
ECHO_SERVER = os.path.join(harness.SOURCE_DIR, "examples", "echo_server.py")

CGI_NAME = "zedvarn.cgi"
SCRIPT_NAME = "/cgi-bin/" + CGI_NAME

# Time limits, so that no failure can hang the test.
START_TIMEOUT = 15.0
HTTP_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0

# The responses the scripted application server gives, chosen by the
# request's QUERY_STRING: (query, response bytes, status the client sees,
# headers the client sees, body the client sees).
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


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def scripted_reply(request):
    if request is None:
        return b"Status: 400 Bad Request\n\nno request stream\n"
    return PASS_THROUGH_RESPONSES.get(
        request.get(b"QUERY_STRING"),
        b"Status: 400 Bad Request\n\nunknown case\n")


@unittest.skipIf(harness.UNDER_WINE, "lighttpd starts its CGI programs "
                 "itself with execve, which cannot run the Windows gateway")
@unittest.skipUnless(LIGHTTPD, "lighttpd is not installed (the Debian "
                     "package lighttpd provides it with mod_cgi)")
class LighttpdTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not os.access(harness.BINARY, os.X_OK):
            raise AssertionError("zedvarn binary not found at %r; set "
                                 "ZEDVARN_BINARY" % harness.BINARY)
        cls._processes = []
        cls._cleanups = []
        try:
            cls._start()
        except BaseException:
            cls._stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._stop()

    @classmethod
    def _start(cls):
        cls.work = os.path.realpath(
            tempfile.mkdtemp(prefix="zedvarn-lighttpd-"))
        cls._cleanups.append(lambda: shutil.rmtree(cls.work, True))
        cls.document_root = os.path.join(cls.work, "htdocs")
        cls.cgi_bin = os.path.join(cls.work, "cgi-bin")
        cls.uploads = os.path.join(cls.work, "uploads")
        for directory in (cls.document_root, cls.cgi_bin, cls.uploads):
            os.mkdir(directory)
        cls.program = os.path.join(cls.cgi_bin, CGI_NAME)
        shutil.copy(harness.BINARY, cls.program)
        os.chmod(cls.program, 0o755)

        # The example application server, on a port the kernel chooses; it
        # prints the port as its first line.
        echo = subprocess.Popen(
            [sys.executable, ECHO_SERVER, "--host", "127.0.0.1",
             "--port", "0"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cls._processes.append(echo)
        line = echo.stdout.readline()
        if not line.strip().isdigit():
            raise AssertionError("echo server printed %r, not its port" % line)
        echo_port = int(line)

        cls.scripted = harness.ScriptedServer(Reply(send=scripted_reply))
        cls.scripted.__enter__()
        cls._cleanups.append(cls.scripted.stop)

        refused, cls.refused_port = harness.refused_port()
        cls._cleanups.append(refused.close)

        with open(os.path.join(cls.cgi_bin, harness.CONFIG_NAME), "w") as cnf:
            cnf.write("link /echo tcp 127.0.0.1 %d\n"
                      "link /keys tcp 127.0.0.1 %d\n"
                      "link /reply tcp 127.0.0.1 %d\n"
                      "link /down tcp 127.0.0.1 %d\n" %
                      (echo_port, echo_port, cls.scripted.port,
                       cls.refused_port))

        with open(SNIPPET_TEMPLATE) as template:
            snippet = template.read().replace("@CGI_BIN_DIR@", cls.cgi_bin)
        cls.error_log = os.path.join(cls.work, "error.log")
        cls.breakage_log = os.path.join(cls.work, "cgi-stderr.log")
        # The port is found free and then handed to lighttpd; should another
        # program take it in between, lighttpd exits and a new one is tried.
        for _ in range(3):
            cls.port = free_port()
            configuration = os.path.join(cls.work, "lighttpd.conf")
            with open(configuration, "w") as conf:
                conf.write(
                    'server.document-root = "%s"\n'
                    'server.bind = "127.0.0.1"\n'
                    "server.port = %d\n"
                    'server.errorlog = "%s"\n'
                    'server.breakagelog = "%s"\n'
                    'server.upload-dirs = ("%s")\n'
                    "%s" % (cls.document_root, cls.port, cls.error_log,
                            cls.breakage_log, cls.uploads, snippet))
            web = subprocess.Popen([LIGHTTPD, "-D", "-f", configuration],
                                   stdin=subprocess.DEVNULL, cwd=cls.work)
            cls._processes.append(web)
            deadline = time.monotonic() + START_TIMEOUT
            while web.poll() is None and time.monotonic() < deadline:
                if accepts(cls.port):
                    return
                time.sleep(0.05)
            stop_process(web)
        raise AssertionError("lighttpd did not start; its error log:\n%s" %
                             cls._read(cls.error_log).decode("latin-1"))

    @classmethod
    def _stop(cls):
        for process in reversed(cls._processes):
            stop_process(process)
            if process.stdout:
                process.stdout.close()
        for cleanup in reversed(cls._cleanups):
            cleanup()

    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def request(self, method, url, body=None, headers=None, chunked=False):
        """Sends one request on a new connection; returns the response and
        its whole body."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=HTTP_TIMEOUT)
        try:
            connection.request(method, url, body=body, headers=headers or {},
                               encode_chunked=chunked)
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def cgi_variables(self, url="%s/keys" % SCRIPT_NAME):
        """The records the gateway forwarded for a plain GET of `url`."""
        response, page = self.request("GET", url)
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

    def assertStderrLine(self, line):
        """The gateway's stderr line reaches the web server's CGI log."""
        deadline = time.monotonic() + 5.0
        while True:
            log = self._read(self.breakage_log)
            if line in log.splitlines(keepends=True):
                return
            if time.monotonic() > deadline:
                self.fail("%r not in the CGI stderr log:\n%s" %
                          (line, log.decode("latin-1")))
            time.sleep(0.05)

    # ---------------------------------------------------------------------

    def test_get_with_query_string_forwards_the_cgi_variables(self):
        query = "name=demo&q=a%20b%26c&empty="
        response, page = self.request(
            "GET", "%s/keys?%s" % (SCRIPT_NAME, query),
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
            (b"SCRIPT_NAME", SCRIPT_NAME.encode()),
            (b"SCRIPT_FILENAME", os.fsencode(self.program)),
            (b"GATEWAY_INTERFACE", b"CGI/1.1"),
            (b"SERVER_PROTOCOL", b"HTTP/1.1"),
            (b"SERVER_NAME", b"127.0.0.1"),
            (b"SERVER_PORT", b"%d" % self.port),
            (b"REMOTE_ADDR", b"127.0.0.1"),
            (b"REQUEST_URI", ("%s/keys?%s" % (SCRIPT_NAME, query)).encode()),
            (b"HTTP_X_ZEDVARN_PROBE", b"probe <1>"),
        ]
        for name, value in expected:
            with self.subTest(name=name):
                self.assertEqual(variables.get(name), value, records)
        self.assertRegex(variables.get(b"SERVER_SOFTWARE", b""),
                         rb"^lighttpd/[0-9]")
        self.assertIn(b"<h1>Body (0 bytes)</h1>\n<pre></pre>\n", page)

    def test_binary_body_is_relayed_byte_for_byte_both_ways(self):
        body = binary_body()
        for framing in ("content-length", "chunked"):
            with self.subTest(framing=framing):
                chunked = framing == "chunked"
                response, echoed = self.request(
                    "POST", "%s/echo" % SCRIPT_NAME, body=body,
                    headers={"Content-Type": "application/octet-stream"},
                    chunked=chunked)
                self.assertEqual(response.status, 200, echoed[:300])
                self.assertEqual(response.getheader("Content-Type"),
                                 "application/octet-stream")
                self.assertEqual(response.getheader("Content-Length"),
                                 str(len(body)))
                self.assertSameBytes(echoed, body, "echoed body")

                # What the server was told about the same body.
                response, page = self.request(
                    "POST", "%s/keys" % SCRIPT_NAME, body=body,
                    headers={"Content-Type": "application/octet-stream"},
                    chunked=chunked)
                self.assertEqual(response.status, 200, page[:300])
                variables = dict(echo_page_records(page))
                self.assertEqual(variables.get(b"REQUEST_METHOD"), b"POST")
                self.assertEqual(variables.get(b"CONTENT_LENGTH"),
                                 b"%d" % len(body))
                self.assertEqual(variables.get(b"CONTENT_TYPE"),
                                 b"application/octet-stream")
                self.assertIn(b"<h1>Body (%d bytes)</h1>" % len(body), page)

    def test_concurrent_requests_each_get_their_own_answer(self):
        bodies = [b"request %d\r\n\x1a" % index * (1000 + index)
                  for index in range(8)]
        results = [None] * len(bodies)

        def post(index):
            try:
                response, echoed = self.request(
                    "POST", "%s/echo" % SCRIPT_NAME, body=bodies[index])
                results[index] = (response.status, echoed)
            except Exception as error:  # reported below by the main thread
                results[index] = (None, repr(error))

        threads = [threading.Thread(target=post, args=(index,), daemon=True)
                   for index in range(len(bodies))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(HTTP_TIMEOUT)
        for index, body in enumerate(bodies):
            with self.subTest(request=index):
                self.assertIsNotNone(results[index], "no answer")
                status, echoed = results[index]
                self.assertEqual(status, 200, echoed)
                self.assertSameBytes(echoed, body, "echoed body")

    def test_failures_give_the_error_page_through_the_web_server(self):
        program = os.fsencode(self.program)
        shown = self.cgi_variables()
        entries = [name + b"=" + shown[name]
                   for name in (b"SERVER_SOFTWARE", b"SERVER_NAME",
                                b"GATEWAY_INTERFACE", b"SCRIPT_NAME")]
        # (name, path info as sent in the URL, status, error code, message)
        cases = [
            ("no route", "/no-route/%3Cb%3E%26%22q%22", 500, 8,
             b"No link found for path info '/no-route/<b>&\"q\"'."),
            ("no route, path info of the script itself", "", 500, 8,
             b"No link found for path info ''."),
            ("application server down", "/down", 503, 4,
             b"Unable to connect to host '127.0.0.1' at port %d, errno %d." %
             (self.refused_port, errno.ECONNREFUSED)),
        ]
        for name, path_info, status, code, message in cases:
            with self.subTest(name):
                response, body = self.request("GET", SCRIPT_NAME + path_info)
                self.assertEqual(response.status, status, body)
                self.assertEqual(response.getheader("Content-Type"),
                                 "text/html")
                self.assertEqual(len(harness.COMPILED_LINE.findall(body)), 1,
                                 body)
                page = harness.error_page(
                    code, message, program=program, entries=entries,
                    directory=os.fsencode(self.cgi_bin))
                # The web server turns the page's header block into HTTP
                # header fields; the client sees the rest unchanged.
                expected_body = page.split(b"\n\n", 1)[1]
                self.assertEqual(harness.normalize_page(body), expected_body)
                self.assertIn(b"<b>%s: error %d</b>\n" % (program, code), body)
                self.assertStderrLine(
                    b"%s: error %d: %s\n" % (program, code, message))

    def test_status_and_header_lines_of_the_application_server_pass(self):
        for query, _, status, headers, body in PASS_THROUGH_CASES:
            with self.subTest(query):
                seen = len(self.scripted.connections)
                response, got = self.request(
                    "PUT", "%s/reply?%s" % (SCRIPT_NAME, query),
                    body=b"order 7\r\n")
                self.assertEqual(response.status, status, got)
                for field, value in headers.items():
                    self.assertEqual(response.getheader(field), value, field)
                self.assertEqual(got, body)
                connection = self.scripted.connections[seen]
                self.assertTrue(connection.done.wait(harness.SERVER_TIMEOUT))
                self.assertIsNone(connection.error)
                request = connection.request
                self.assertEqual(request.get(b"PATH_INFO"), b"/reply")
                self.assertEqual(request.get(b"REQUEST_METHOD"), b"PUT")
                self.assertEqual(request.get(b"CONTENT_LENGTH"), b"9")
                self.assertEqual(request.body, b"order 7\r\n")

    def test_configuration_and_trace_are_not_served(self):
        for name in (harness.CONFIG_NAME, harness.TRACE_NAME):
            with self.subTest(name):
                open(os.path.join(self.cgi_bin, name), "ab").close()
                response, body = self.request("GET", "/cgi-bin/" + name)
                self.assertEqual(response.status, 403, body)
                self.assertNotIn(b"link ", body)


if __name__ == "__main__":
    harness.main()
