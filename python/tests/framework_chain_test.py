"""Flask and Django applications (Debian's packages) through the real
chain: an HTTP client, lighttpd with mod_cgi (the CGI suites' lighttpd,
tests/web_server.py, with the README's block), the zedvarn gateway, the
WSGI server, the application behind wsgiref.validate."""

from __future__ import annotations

import hashlib
import http.client
import os
import re
import threading
import unittest

import support
from support import ServerProcess
import harness  # from tests/, on the path that support sets
import web_cases
import web_server

MIB = 1 << 20
SCRIPT_NAME = "/cgi-bin/" + web_cases.CGI_NAME


class Chain:
    """The tests, the same for every framework; a subclass (also a
    web_server.ServerTestCase, which shows lighttpd's logs after a failed
    test) names the application and the interpreter's modules it needs."""

    application = ""
    modules: tuple[str, ...] = ()

    @classmethod
    def setUpClass(cls):
        python = support.python_with(*cls.modules)
        if python is None:
            harness.missing_tool(
                " and ".join(cls.modules) + " not importable (Debian's "
                "python3-" + " python3-".join(cls.modules) + ")")
        web_cases.require_gateway()
        cls.server = ServerProcess(cls.application, "--threads", "8",
                                   "--access-log",
                                   python=python)
        # Also when the set-up fails from here on; tearDownClass has
        # stopped it by then otherwise.
        cls.addClassCleanup(cls.server.cleanup)
        cls.make_work_directory("zedvarn-chain-")
        cgi_bin = os.path.join(cls.work, "cgi-bin")
        web_cases.install_program(
            cgi_bin, "link * tcp 127.0.0.1 %d\n" % cls.server.port)
        cls.web = web_server.start_lighttpd(
            cls, web_server.lighttpd_cgi_block(cgi_bin),
            settings="server.max-connections = 1024\n")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        status = cls.server.stop()
        log = cls.server.log()
        if os.environ.get("ZEDVARN_SHOW_LOGS"):
            print(log)
        cls.server.cleanup()
        if status != 0:
            raise AssertionError("server exit status %d:\n%s" % (status, log))

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.web.port,
                                                timeout=support.TIMEOUT)
        try:
            connection.request(method, SCRIPT_NAME + path, body=body,
                               headers=headers or {})
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def test_routing(self):
        for path, expected in [("/", b"index page"),
                               ("/hello/world", b"hello world"),
                               ("/hello/caf%C3%A9", "hello café".encode())]:
            with self.subTest(path):
                response, body = self.request("GET", path)
                self.assertEqual(response.status, 200)
                self.assertEqual(body, expected)
        response, _ = self.request("GET", "/no/such/page")
        self.assertEqual(response.status, 404)

    def test_form_post(self):
        response, body = self.request(
            "POST", "/form", body=b"b=two+words&a=1&c=%26%3D",
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(response.status, 200)
        self.assertEqual(body, b"a=1;b=two words;c=&=")

    def test_multipart_upload_of_one_mebibyte(self):
        data = os.urandom(MIB)
        body, content_type = support.multipart([("note", b"a note")],
                                               [("file", "data.bin", data)])
        response, answer = self.request("POST", "/upload", body=body,
                                        headers={"Content-Type":
                                                 content_type})
        self.assertEqual(response.status, 200, answer[:500])
        self.assertEqual(answer, b"data.bin %d %s a note" % (
            len(data), hashlib.sha256(data).hexdigest().encode()))

    def test_cookies(self):
        response, _ = self.request("GET", "/cookie/set")
        cookie = response.getheader("Set-Cookie")
        self.assertTrue(cookie.startswith("flavour=oat"), cookie)
        _, body = self.request("GET", "/cookie/get",
                               headers={"Cookie": "flavour=oat; other=1"})
        self.assertEqual(body, b"flavour=oat")

    def test_redirect_reaches_the_client(self):
        response, _ = self.request("GET", "/redirect")
        self.assertEqual(response.status, 302)
        self.assertTrue(response.getheader("Location").endswith("/target"),
                        response.getheader("Location"))
        # The server sent the redirect as a CGI Status line.
        self.server.wait_for_log(r'"GET %s/redirect" 302 ' % SCRIPT_NAME)

    def test_streamed_response_of_100_megabytes(self):
        size = 100 * 1000 * 1000
        connection = http.client.HTTPConnection("127.0.0.1", self.web.port,
                                                timeout=support.TIMEOUT)
        try:
            connection.request("GET", SCRIPT_NAME + "/stream?size=%d" % size)
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            hasher = hashlib.sha256()
            length = 0
            while True:
                block = response.read(MIB)
                if not block:
                    break
                hasher.update(block)
                length += len(block)
        finally:
            connection.close()
        expected = hashlib.sha256()
        block = support_pattern(MIB, 5)
        for start in range(0, size, MIB):
            expected.update(block[:size - start])
        self.assertEqual(length, size)
        self.assertEqual(hasher.hexdigest(), expected.hexdigest())

    def test_head(self):
        # The server sent the same header block as for a GET and no body:
        # the access log's bytes are every byte sent.
        headers = {"X-Request-ID": "head-of-%s" % type(self).__name__}
        response, body = self.request("GET", "/", headers=headers)
        self.assertEqual((response.status, body), (200, b"index page"))
        response, body = self.request("HEAD", "/", headers=headers)
        self.assertEqual(response.status, 200)
        self.assertEqual(body, b"")
        log = self.server.wait_for_log(r'%s "HEAD %s/" 200 ' % (
            headers["X-Request-ID"], SCRIPT_NAME))
        sent = {method: int(found) for method, found in re.findall(
            r'%s "(GET|HEAD) %s/" 200 (\d+) ' % (headers["X-Request-ID"],
                                              SCRIPT_NAME), log)}
        self.assertEqual(sent["HEAD"], sent["GET"] - len(b"index page"))

    def test_exception_in_a_view(self):
        response, body = self.request("GET", "/fail")
        self.assertEqual(response.status, 500)
        self.assertNotIn(b"secret", body)
        self.assertNotIn(b"Traceback", body)
        log = self.server.wait_for_log("RuntimeError: failure in the view, "
                                       "secret=42")
        self.assertIn("Traceback (most recent call last)", log)

    def test_a_failure_after_the_start_reaches_the_client_as_a_cut(self):
        # The server resets the connection and the gateway reports error 11
        # after the bytes it relayed. A response that announced its length
        # ends short of it; one that did not (lighttpd sends it chunked)
        # carries the gateway's error page after the relayed bytes, as
        # lighttpd ends a chunked response whatever the CGI program's end.
        for query in ("?length=1000", ""):
            with self.subTest(query or "no Content-Length"):
                connection = http.client.HTTPConnection(
                    "127.0.0.1", self.web.port, timeout=support.TIMEOUT)
                try:
                    connection.request("GET", SCRIPT_NAME + "/fail-late" +
                                       query)
                    response = connection.getresponse()
                    self.assertEqual(response.status, 200)
                    if query:
                        with self.assertRaises(http.client.IncompleteRead):
                            response.read()
                    else:
                        body = response.read()
                        self.assertTrue(body.startswith(b"partial answer"),
                                        body[:200])
                        self.assertIn(b": error 11</b>", body)
                finally:
                    connection.close()
        self.server.wait_for_log("RuntimeError: failure after the start")
        self.assertIn("connection reset", self.server.log())
        self.assertRegex(self.web.log_text(),
                         r"zedvarn.cgi: error 11: Error receivng data on "
                         r"socket: \d+, errno 104\.")

    def test_fifty_concurrent_clients(self):
        answers = {}

        def client(index):
            try:
                if index % 2:
                    data = b"n=%d" % index
                    response, body = self.request(
                        "POST", "/form", body=data, headers={
                            "Content-Type":
                            "application/x-www-form-urlencoded"})
                    answers[index] = (response.status, body, data)
                else:
                    response, body = self.request("GET", "/hello/%d" % index)
                    answers[index] = (response.status, body,
                                      b"hello %d" % index)
            except Exception as error:
                answers[index] = (error, None, None)

        clients = [threading.Thread(target=client, args=(index,))
                   for index in range(50)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(support.TIMEOUT * 2)
        self.assertEqual(len(answers), 50)
        for index, (status, body, expected) in sorted(answers.items()):
            self.assertEqual(status, 200, (index, status))
            self.assertEqual(body, expected)


def support_pattern(size, seed):
    import sys
    sys.path.insert(0, support.APPS_DIR)
    import wsgi_apps
    return wsgi_apps.pattern(size, seed)


class Flask(Chain, web_server.ServerTestCase):
    application = "flask_app:validated"
    modules = ("flask",)


class Django(Chain, web_server.ServerTestCase):
    application = "django_app:validated"
    modules = ("django",)


if __name__ == "__main__":
    unittest.main()
