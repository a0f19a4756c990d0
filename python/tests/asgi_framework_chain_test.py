"""FastAPI and Starlette applications (Debian's packages) served by the
ASGI server through the two real chains: an HTTP client, lighttpd with
mod_cgi (the CGI suites' lighttpd) and the zedvarn gateway; or nginx
(the FastCGI suites' nginx.conf block) and zedvarn-fcgi. The applications
run behind asgi_apps.checking."""

from __future__ import annotations

import hashlib
import http.client
import json
import os
import sys
import threading
import unittest

import support
from support import ServerProcess
import harness  # from tests/, on the path that support sets
import web_cases
import web_server

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "tests", "fcgi"))
import fcgi_support  # noqa: E402

sys.path.insert(0, support.APPS_DIR)
import wsgi_apps  # noqa: E402

MIB = 1 << 20


class Chain:
    """The tests, the same for every framework and chain. A subclass (also
    a web_server.ServerTestCase) names the application and the modules it
    needs, and mixes in Lighttpd or Nginx, which start the web server in
    front of the ASGI server and set `port` and `prefix`."""

    application = ""
    modules: tuple[str, ...] = ()
    port = 0
    prefix = ""

    @classmethod
    def setUpClass(cls):
        python = support.python_with(*cls.modules)
        if python is None:
            harness.missing_tool(
                " and ".join(cls.modules) + " not importable (Debian's "
                "python3-" + " python3-".join(cls.modules) + ")")
        cls.server = ServerProcess(cls.application, "--workers", "2",
                                   python=python, module="zedvarn.asgi")
        cls.addClassCleanup(cls.server.cleanup)
        cls.make_work_directory("zedvarn-asgi-chain-")
        cls.start_front(cls.server.port)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        log = cls.server.log()
        if os.environ.get("ZEDVARN_SHOW_LOGS"):
            print(log)
        cls.server.cleanup()
        if status != 0:
            raise AssertionError("server exit status %d:\n%s" % (status, log))

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port,
                                          timeout=support.TIMEOUT)

    def request(self, method, path, body=None, headers=None):
        connection = self.connection()
        try:
            connection.request(method, self.prefix + path, body=body,
                               headers=headers or {})
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def post_json(self, path, value):
        return self.request("POST", path, body=json.dumps(value).encode(),
                            headers={"Content-Type": "application/json"})

    def test_routing_with_path_and_query_parameters(self):
        cases = [("/", b"index page"),
                 ("/hello/world", b"hello world"),
                 ("/hello/caf%C3%A9?times=2",
                  "hello café hello café".encode()),
                 ("/hello/a%20b", b"hello a b"),
                 ("/items/7?detail=true", b'{"number":7,"detail":true}'),
                 ("/items/12", b'{"number":12,"detail":false}')]
        for path, expected in cases:
            with self.subTest(path):
                response, body = self.request("GET", path)
                self.assertEqual(response.status, 200, body)
                self.assertEqual(body, expected)
        response, _ = self.request("GET", "/no/such/page")
        self.assertEqual(response.status, 404)

    def test_json_post_validated(self):
        response, body = self.post_json(
            "/orders", {"item": "oat milk", "quantity": 3, "note": "cold"})
        self.assertEqual(response.status, 200, body)
        self.assertEqual(json.loads(body), {"item": "oat milk", "total": 6,
                                            "note": "cold"})
        for bad in [{"item": "oat milk", "quantity": 0},
                    {"item": "oat milk"}, "not an object"]:
            with self.subTest(bad):
                response, body = self.post_json("/orders", bad)
                self.assertEqual(response.status, 422, body)
        response, body = self.request(
            "POST", "/orders", body=b"{not json",
            headers={"Content-Type": "application/json"})
        self.assertEqual(response.status, 422, body)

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

    def test_streamed_response_of_100_megabytes(self):
        size = 100 * 1000 * 1000
        connection = self.connection()
        try:
            connection.request("GET", self.prefix + "/stream?size=%d" % size)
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
        block = wsgi_apps.pattern(MIB, 5)
        for start in range(0, size, MIB):
            expected.update(block[:size - start])
        self.assertEqual(length, size)
        self.assertEqual(hasher.hexdigest(), expected.hexdigest())

    def test_a_background_task_runs_after_the_response(self):
        response, body = self.request("GET", "/background?word=later")
        self.assertEqual((response.status, body), (200, b"answered"))
        self.server.wait_for_log("background task ran: later")

    def test_exception_handler_and_an_unhandled_exception(self):
        response, body = self.request("GET", "/refuse")
        self.assertEqual(response.status, 409, body)
        self.assertEqual(json.loads(body), {"refused": "out of stock"})
        response, body = self.request("GET", "/fail")
        self.assertEqual(response.status, 500)
        self.assertNotIn(b"secret", body)
        self.assertNotIn(b"Traceback", body)
        log = self.server.wait_for_log("RuntimeError: failure in the view, "
                                       "secret=42")
        self.assertIn("Traceback (most recent call last)", log)

    def test_startup_state_set_in_the_lifespan(self):
        # The supervisor starts the first worker alone, the other once it
        # serves: both run only a moment after the server listens.
        workers = []

        def both_run():
            workers[:] = [pid for pid in fcgi_support.children_of(
                self.server.pid) if support.running(pid)]
            return len(workers) == 2
        self.assertTrue(web_server.wait_until(both_run, support.TIMEOUT),
                        workers)
        for _ in range(4):
            response, body = self.request("GET", "/state")
            self.assertEqual(response.status, 200, body)
            state = json.loads(body)
            self.assertEqual(state["started"], "in the lifespan")
            self.assertIn(state["worker"], workers)

    def test_fifty_concurrent_clients(self):
        answers = {}

        def client(index):
            try:
                if index % 2:
                    response, body = self.post_json(
                        "/orders", {"item": "n%d" % index, "quantity": index})
                    answers[index] = (response.status, body, json.dumps(
                        {"item": "n%d" % index, "total": 2 * index,
                         "note": ""}, separators=(",", ":")).encode())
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


class Lighttpd:
    """lighttpd with mod_cgi and the zedvarn gateway, as the CGI suites
    run them."""

    @classmethod
    def start_front(cls, port):
        web_cases.require_gateway()
        cgi_bin = os.path.join(cls.work, "cgi-bin")
        web_cases.install_program(cgi_bin, "link * tcp 127.0.0.1 %d\n" % port)
        cls.web = web_server.start_lighttpd(
            cls, web_server.lighttpd_cgi_block(cgi_bin),
            settings="server.max-connections = 1024\n")
        cls.port = cls.web.port
        cls.prefix = "/cgi-bin/" + web_cases.CGI_NAME


class Nginx:
    """nginx with fastcgi_pass to zedvarn-fcgi under /gateway/, as the
    FastCGI suites run them."""

    @classmethod
    def start_front(cls, port):
        fcgi_support.require_binary()
        gateway = os.path.join(cls.work, "gateway")
        os.mkdir(gateway)
        web_cases.write_config(gateway, "link * tcp 127.0.0.1 %d\n" % port)
        responder = cls.start_server(
            "zedvarn-fcgi",
            lambda free: [fcgi_support.FCGI_BINARY, "--bind",
                          "127.0.0.1:%d" % free], gateway,
            output=os.path.join(cls.work, "responder.err"))
        snippet = fcgi_support.fill_template(
            "nginx.conf.in", FCGI_ADDRESS="127.0.0.1:%d" % responder.port)
        cls.web = web_server.start_nginx(
            cls, cls.work, http="    access_log off;\n"
            "    client_max_body_size 16m;\n", server=snippet + "\n")
        cls.port = cls.web.port
        cls.prefix = "/gateway"


class FastApi(Chain):
    application = "fastapi_app:checked"
    modules = ("fastapi", "multipart")


class Starlette(Chain):
    application = "starlette_app:checked"
    modules = ("starlette", "multipart")


class FastApiLighttpd(FastApi, Lighttpd, web_server.ServerTestCase):
    pass


class FastApiNginx(FastApi, Nginx, web_server.ServerTestCase):
    pass


class StarletteLighttpd(Starlette, Lighttpd, web_server.ServerTestCase):
    pass


class StarletteNginx(Starlette, Nginx, web_server.ServerTestCase):
    pass


if __name__ == "__main__":
    unittest.main()
