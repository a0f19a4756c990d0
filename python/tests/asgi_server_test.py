"""The ASGI server through its command line, driven by a scripted gateway
that sends request streams; the applications run behind
asgi_apps.checking, which holds the server to the ASGI specification."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest

import support
from support import parse_cgi, request

sys.path.insert(0, support.APPS_DIR)
import asgi_apps  # noqa: E402
import wsgi_apps  # noqa: E402

MIB = 1 << 20


def serve(application="asgi_apps:checked", *arguments, **options):
    return support.ServerProcess(application, *arguments,
                                 module="zedvarn.asgi", **options)


def stream_of(path, body=b"", query="", **extra):
    records = support.cgi_environment(path, query=query, **extra)
    if body:
        records.append((b"CONTENT_LENGTH", b"%d" % len(body)))
    return support.encode_request_stream(records, body)


class ServerCase(unittest.TestCase):
    arguments: tuple[str, ...] = ("--workers", "0")

    @classmethod
    def setUpClass(cls):
        cls.server = serve("asgi_apps:checked", *cls.arguments)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        log = cls.server.log()
        cls.server.cleanup()
        if status != 0:
            raise AssertionError("server exit status %d:\n%s" % (status, log))

    def get(self, path, **options):
        return parse_cgi(request(self.server.port, path, **options))

    def scope(self, **variables):
        status, _, body = self.get("/scope", **variables)
        self.assertEqual(status, "200 OK", body)
        return json.loads(body)


class Scope(ServerCase):
    def test_headers_from_the_http_and_cgi_variables(self):
        every_byte = bytes(range(1, 256)).replace(b"\n", b"").decode(
            "latin-1")
        scope = self.scope(HTTP_USER_AGENT="curl/8", HTTP_X_FOO_BAR="y",
                           HTTP_COOKIE="a=1; b=2", HTTP_X_EVERY=every_byte,
                           CONTENT_TYPE="text/plain",
                           HTTP_CONTENT_TYPE="application/x-dropped",
                           HTTP_CONTENT_LENGTH="99")
        self.assertEqual(scope["headers"], [
            ["user-agent", "curl/8"], ["x-foo-bar", "y"],
            ["cookie", "a=1; b=2"], ["x-every", every_byte],
            ["content-type", "text/plain"]])

    def test_content_headers(self):
        # (CGI variables, body, the content headers of the scope)
        cases = [
            ({}, b"", []),
            ({"CONTENT_TYPE": "", "CONTENT_LENGTH": ""}, b"", []),
            ({"CONTENT_LENGTH": "0"}, b"", [["content-length", "0"]]),
            ({"CONTENT_TYPE": "a/b"}, b"12345",
             [["content-type", "a/b"], ["content-length", "5"]]),
            # A chunked upload that the gateway forwarded with its length.
            ({"HTTP_TRANSFER_ENCODING": "chunked"}, b"xyz",
             [["transfer-encoding", "chunked"], ["content-length", "3"]]),
            # What some web servers send: the header as HTTP_ alone.
            ({"HTTP_CONTENT_TYPE": "c/d"}, b"", [["content-type", "c/d"]]),
        ]
        for variables, body, headers in cases:
            with self.subTest(variables=variables, body=body):
                records = [record for record in support.cgi_environment(
                    "/scope", **variables)]
                raw = support.exchange(self.server.port,
                                       support.encode_request_stream(
                                           records, body))
                scope = json.loads(parse_cgi(raw)[2])
                self.assertEqual(scope["headers"], headers)

    def test_the_request_line_and_the_addresses(self):
        # (CGI variables, the scope's entries they make)
        cases = [
            ({}, {"type": "http", "http_version": "1.1", "method": "GET",
                  "scheme": "http", "path": "/scope",
                  "raw_path": "/cgi-bin/zedvarn.cgi/scope",
                  "query_string": "", "root_path": "/cgi-bin/zedvarn.cgi",
                  "client": ["127.0.0.1", 0], "server": ["localhost", 80],
                  "asgi": {"version": "3.0", "spec_version": "2.3"}}),
            ({"SERVER_PROTOCOL": "HTTP/1.0"}, {"http_version": "1.0"}),
            ({"SERVER_PROTOCOL": "HTTP/2.0"}, {"http_version": "2"}),
            ({"REQUEST_METHOD": "post"}, {"method": "POST"}),
            ({"QUERY_STRING": "a=1&b=%20c"}, {"query_string": "a=1&b=%20c"}),
            ({"REMOTE_ADDR": "::1", "REMOTE_PORT": "51544",
              "SERVER_NAME": "example.org", "SERVER_PORT": "8443"},
             {"client": ["::1", 51544], "server": ["example.org", 8443]}),
            ({"SERVER_PORT": ""}, {"server": ["localhost", None]}),
            # PATH_INFO and SCRIPT_NAME come decoded from the web server:
            # UTF-8 bytes, read as such; raw_path is what the client sent.
            ({"PATH_INFO": "/scope/caf\xc3\xa9 au lait",
              "SCRIPT_NAME": "/app\xc3\xa9",
              "REQUEST_URI": "/app%C3%A9/scope/caf%C3%A9%20au%20lait?x=1"},
             {"path": "/scope/caf\u00e9 au lait", "root_path": "/app\u00e9",
              "raw_path": "/app%C3%A9/scope/caf%C3%A9%20au%20lait"}),
            # Without REQUEST_URI, raw_path is made again from the two.
            ({"PATH_INFO": "/scope/a b/\xc3\xa9", "SCRIPT_NAME": "/s"},
             {"path": "/scope/a b/\u00e9", "raw_path": "/s/scope/a%20b/%C3%A9"}),
            ({"PATH_INFO": "/scope/bad\xff"}, {"path": "/scope/bad\ufffd"}),
        ]
        for variables, expected in cases:
            with self.subTest(variables=variables):
                scope = self.scope(**variables)
                for key, value in expected.items():
                    self.assertEqual(scope[key], value, key)

    def test_the_scheme_follows_the_cgi_variables(self):
        cases = [({}, "http"), ({"HTTPS": "on"}, "https"),
                 ({"HTTPS": "ON"}, "https"), ({"HTTPS": "off"}, "http"),
                 ({"REQUEST_SCHEME": "https"}, "https"),
                 ({"REQUEST_SCHEME": "http", "HTTPS": "1"}, "https"),
                 ({"REQUEST_SCHEME": "gopher"}, "http")]
        for variables, scheme in cases:
            with self.subTest(variables):
                self.assertEqual(self.scope(**variables)["scheme"], scheme)

    def test_the_first_of_two_records_wins(self):
        records = support.cgi_environment("/scope", HTTP_X_TWICE="first")
        records.append((b"HTTP_X_TWICE", b"second"))
        records.append((b"PATH_INFO", b"/elsewhere"))
        scope = json.loads(parse_cgi(support.exchange(
            self.server.port, support.encode_request_stream(records, b"")))[2])
        self.assertIn(["x-twice", "first"], scope["headers"])
        self.assertNotIn(["x-twice", "second"], scope["headers"])
        self.assertEqual(scope["path"], "/scope")

    def test_each_request_gets_a_copy_of_the_lifespan_state(self):
        first = json.loads(self.get("/state")[2])
        self.assertEqual(first, {"worker": self.server.pid,
                                 "started": "in the lifespan"})
        # The first request changed its copy; the second does not see it.
        self.assertEqual(json.loads(self.get("/state")[2]), first)


class Body(ServerCase):
    def test_receive_gives_exactly_the_body(self):
        for body in [b"", b"x", b"line\n" * 1000, os.urandom(3 * MIB + 17)]:
            with self.subTest(length=len(body)):
                status, _, answer = self.get("/digest", method="POST",
                                             body=body)
                self.assertEqual(status, "200 OK")
                self.assertEqual(answer, b"%d %s" % (
                    len(body), hashlib.sha256(body).hexdigest().encode()))

    def test_pieces_say_whether_more_follows(self):
        for length in (0, 10, 5 * MIB):
            with self.subTest(length=length):
                pieces = json.loads(self.get(
                    "/pieces", method="POST", body=b"p" * length)[2])
                self.assertEqual(sum(size for size, _ in pieces), length)
                self.assertEqual([more for _, more in pieces],
                                 [True] * (len(pieces) - 1) + [False])
                if length == 5 * MIB:
                    self.assertGreater(len(pieces), 1)

    def test_answer_before_reading_a_large_upload_does_not_block(self):
        # The gateway sends all 50 MB before it reads anything, and the
        # application answers 50 MB before it receives any of them.
        body = os.urandom(50 * MIB)
        for size in (50 * MIB, 0):
            with self.subTest(size=size):
                status, _, answer = self.get(
                    "/answer-before-reading", method="POST", body=body,
                    query="size=%d" % size)
                self.assertEqual(status, "200 OK")
                self.assertEqual(answer[:size], wsgi_apps.pattern(MIB, 1) *
                                 (size // MIB))
                self.assertEqual(answer[size:], b"\n%d %s" % (
                    len(body), hashlib.sha256(body).hexdigest().encode()))

    def test_a_gateway_that_goes_away_is_a_disconnect(self):
        for how in ("close", "reset"):
            with self.subTest(how):
                sock = support.connect(self.server.port)
                sock.sendall(stream_of("/disconnect", b"body"))
                time.sleep(0.2)
                if how == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    b"\x01\x00\x00\x00\x00\x00\x00\x00")
                sock.close()
                self.server.wait_for_log(
                    r"(?s)(disconnect seen: http.disconnect.*){%d}" %
                    (1 if how == "close" else 2))

    def test_the_response_ends_before_the_application_does(self):
        # The response is whole when its last body message goes: the
        # gateway gets the end of the connection while the application
        # goes on (a background task), which then receives a disconnect.
        self.assertEqual(self.get("/background")[2], b"answered")
        self.assertNotIn("background task ran", self.server.log())
        self.assertEqual(self.get("/release")[2], b"released")
        self.server.wait_for_log(r"background task ran after the response "
                                 r"\(http.disconnect\)")


class Responses(ServerCase):
    def open_gate_stream(self, sock):
        """Asks on `sock` for the response that waits at its gate; returns
        what came before the gate."""
        sock.sendall(stream_of("/gated-stream"))
        received = b""
        while b"before the gate\n" not in received:
            piece = sock.recv(65536)
            self.assertTrue(piece, received)
            received += piece
        return received

    def test_a_response_goes_out_as_it_is_sent(self):
        with support.connect(self.server.port) as sock:
            received = self.open_gate_stream(sock)
            # The application waits for the next request to go on.
            self.assertEqual(self.get("/release")[2], b"released")
            received += support.receive_all(sock)
        self.assertEqual(parse_cgi(received),
                         ("200 OK", {"content-type": "text/plain"},
                          b"before the gate\nafter the gate\n"))

    def test_large_streamed_response(self):
        size = 30 * MIB + 3
        status, headers, body = self.get("/stream", query="size=%d" % size)
        self.assertEqual(status, "200 OK")
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(hashlib.sha256(body).digest(),
                         hashlib.sha256(wsgi_apps.pattern(size)).digest())

    def test_cgi_response_byte_for_byte(self):
        cases = [
            ("/write", "GET", b"Status: 200 OK\r\ncontent-type: text/plain"
             b"\r\n\r\nfirst second third"),
            ("/head", "HEAD", b"Status: 200 OK\r\ncontent-type: text/plain"
             b"\r\ncontent-length: 39\r\n\r\n"),
            ("/redirect", "GET", b"Status: 302 Found\r\nlocation: /elsewhere"
             b"\r\ncontent-type: text/plain\r\nset-cookie: a=1; Path=/\r\n"
             b"set-cookie: b=2; Path=/\r\n\r\nmoved"),
            ("/truncate", "GET", b"Status: 200 OK\r\ncontent-length: 5\r\n"
             b"\r\nabcde"),
            # Spaces and tabs around the length's digits are allowed.
            ("/content-length?value=%2010%09", "GET", b"Status: 200 OK\r\n"
             b"content-length:  10\t\r\n\r\nxxxxxxxxxx"),
            # A response without a body may declare a Content-Length that
            # it does not send (a 304's is that of the whole page).
            ("/content-length?value=100", "HEAD", b"Status: 200 OK\r\n"
             b"content-length: 100\r\n\r\n"),
            ("/content-length?value=100&status=304&body=0", "GET",
             b"Status: 304 Not Modified\r\ncontent-length: 100\r\n\r\n"),
            ("/content-length?value=5&status=204&body=0", "GET",
             b"Status: 204 No Content\r\ncontent-length: 5\r\n\r\n"),
            ("/content-length?value=5&status=103&body=0", "GET",
             b"Status: 103 Early Hints\r\ncontent-length: 5\r\n\r\n"),
        ]
        for target, method, expected in cases:
            with self.subTest(target, method=method):
                path, _, query = target.partition("?")
                self.assertEqual(request(self.server.port, path,
                                         method=method, query=query),
                                 expected)

    def test_the_status_line_of_any_status(self):
        for code, line in [(418, "418 I'm a Teapot"), (299, "299 Unknown"),
                           (204, "204 No Content")]:
            with self.subTest(code):
                self.assertEqual(self.get("/status", query="code=%d" %
                                          code)[0], line)

    def test_failures_before_the_first_body_give_500(self):
        # (path and query, what the log says)
        cases = [
            ("/fail", "RuntimeError: failure in the view, secret=42"),
            ("/fail-after-start",
             "RuntimeError: failure before the body, secret=43"),
            ("/no-response", "application returned without a response"),
            # Not even these end the process.
            ("/exit", "SystemExit: 3"),
            ("/interrupt", "KeyboardInterrupt"),
            # No one cancelled the request: the application failed.
            ("/cancel-itself",
             "CancelledError: cancelled by the application"),
            # A body that ends short of its length, before anything went.
            ("/content-length?value=100", "ApplicationError: the body "
             "ended after 10 of the 100 bytes of its Content-Length"),
        ] + [
            # Digits alone make a length, though int() takes more.
            ("/content-length?value=" + quoted,
             "ApplicationError: bad Content-Length %r" % value)
            for quoted, value in [("abc", b"abc"), ("-5", b"-5"),
                                  ("-0", b"-0"), ("%2B5", b"+5"),
                                  ("1_0", b"1_0"), ("5%2C%205", b"5, 5")]]
        for target, logged in cases:
            with self.subTest(target):
                path, _, query = target.partition("?")
                raw = request(self.server.port, path, query=query)
                self.assertEqual(raw, b"Status: 500 Internal Server Error\r\n"
                                 b"Content-Type: text/plain; charset=us-ascii"
                                 b"\r\nContent-Length: 22\r\n\r\n"
                                 b"Internal Server Error\n")
                log = self.server.wait_for_log(re.escape(logged))
        self.assertIn("Traceback (most recent call last)", log)

    def test_an_exit_in_one_request_leaves_the_others_in_flight(self):
        for path in ("/exit", "/interrupt", "/cancel-itself"):
            with self.subTest(path):
                with support.connect(self.server.port) as sock:
                    received = self.open_gate_stream(sock)
                    self.assertEqual(parse_cgi(request(
                        self.server.port, path))[0],
                        "500 Internal Server Error")
                    self.assertEqual(self.get("/release")[2], b"released")
                    received += support.receive_all(sock)
                self.assertEqual(parse_cgi(received)[2],
                                 b"before the gate\nafter the gate\n")

    def test_failures_after_the_first_body_reset_the_connection(self):
        # A close would tell the gateway that the response is whole.
        cases = [("/fail-late", b"partial answer",
                  "application failed after the response started; "
                  "connection reset"),
                 ("/incomplete", b"half of it",
                  "application returned before its response was complete; "
                  "connection reset"),
                 ("/short-late", b"0123456789",
                  "the body ended after 10 of the 100 bytes of its "
                  "Content-Length; connection reset")]
        for path, sent, logged in cases:
            with self.subTest(path):
                received = support.exchange_until_reset(self.server.port,
                                                        stream_of(path))
                self.assertEqual(parse_cgi(received)[2], sent)
                self.server.wait_for_log(logged)
        self.assertIn("RuntimeError: failure after the start",
                      self.server.log())

    def test_a_broken_protocol_is_the_applications_error(self):
        paths = ["/bad/" + name for name in
                 list(asgi_apps.BAD_STARTS) + list(asgi_apps.BAD_MESSAGES)]
        for path in paths:
            with self.subTest(path):
                raw = request(self.server.port, path)
                self.assertEqual(parse_cgi(raw)[0],
                                 "500 Internal Server Error")
                self.assertNotIn(b"injected", raw)
                self.assertNotIn(b"should not be sent", raw)
        log = self.server.log()
        for logged in ["ApplicationError: bad status '200'",
                       "ApplicationError: header x-split: control character",
                       "ApplicationError: header b'connection' is not for an "
                       "application",
                       "ApplicationError: unknown message type "
                       "'websocket.accept'"]:
            self.assertIn(logged, log)

    def test_requests_in_flight_at_once_in_one_process(self):
        # Each of them answers only once all are in flight together.
        count = 40
        answers = []
        clients = [threading.Thread(target=lambda: answers.append(
            self.get("/together", query="n=%d" % count)[2]))
            for _ in range(count)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(support.TIMEOUT)
        self.assertEqual(answers, [b"together"] * count)


class Lifespan(unittest.TestCase):
    def start(self, application, *arguments):
        server = serve(application, *arguments)
        self.addCleanup(server.cleanup)
        return server

    def test_startup_and_shutdown_in_every_worker(self):
        server = self.start("asgi_apps:checked", "--workers", "2")
        workers = set()
        deadline = time.monotonic() + support.TIMEOUT
        while len(workers) < 2 and time.monotonic() < deadline:
            state = json.loads(parse_cgi(request(server.port, "/state"))[2])
            self.assertEqual(state["started"], "in the lifespan")
            workers.add(state["worker"])
        self.assertEqual(len(workers), 2)
        self.assertNotIn(server.pid, workers)
        self.assertEqual(server.stop(), 0)
        for worker in workers:
            self.assertIn("lifespan shutdown in worker %d" % worker,
                          server.log())

    def test_listening_is_announced_once_the_startup_is_complete(self):
        for workers in ("0", "2"):
            with self.subTest(workers=workers):
                server = self.start("asgi_apps:checked", "--workers",
                                    workers)
                log = server.log()
                self.assertRegex(log, r"(?s)lifespan startup in worker \d+"
                                 r".*listening on ")
                self.assertEqual(server.stop(), 0)

    def test_an_application_without_lifespan_is_served(self):
        server = self.start("asgi_apps:without_lifespan", "--workers", "0")
        self.assertEqual(parse_cgi(request(server.port, "/write"))[2],
                         b"first second third")
        self.assertEqual(server.stop(), 0)
        self.assertIn("the application does not take the lifespan protocol "
                      "(AssertionError: only HTTP here)", server.log())

    def test_a_failed_startup_ends_the_server(self):
        # (application, what the log says)
        cases = [("asgi_apps:failing_startup",
                  "application startup failed: the database is down"),
                 ("asgi_apps:crashing_startup",
                  "RuntimeError: startup crashed, secret=44"),
                 # Not even this ends the server otherwise, or silently.
                 ("asgi_apps:exiting_startup",
                  "SystemExit: no configuration")]
        for application, logged in cases:
            for workers in ("0", "2"):
                with self.subTest(application=application, workers=workers):
                    # The server announces that it listens once it serves:
                    # this one ends before.
                    with self.assertRaises(AssertionError) as caught:
                        self.start(application, "--workers", workers)
                    log = str(caught.exception)
                    self.assertIn("(exit status 1)", log)
                    self.assertNotIn("listening on", log)
                    self.assertIn(logged, log)
                    if workers != "0":
                        self.assertRegex(log, r"worker \d+: the application "
                                         r"did not start; stopping")
                        self.assertNotIn("starting another", log)


class Lifecycle(unittest.TestCase):
    def start(self, *arguments):
        server = serve("asgi_apps:checked", *arguments)
        self.addCleanup(server.cleanup)
        return server

    def in_flight(self, server, count, seconds):
        results = []

        def one():
            results.append(request(server.port, "/sleep",
                                   query="seconds=%g" % seconds))
        clients = [threading.Thread(target=one) for _ in range(count)]
        for client in clients:
            client.start()
        server.wait_for_log(r"(?s)(sleeping %g.*){%d}" % (seconds, count))
        return clients, results

    def test_sigterm_lets_the_requests_in_flight_finish(self):
        for workers in ("0", "2"):
            with self.subTest(workers=workers):
                server = self.start("--workers", workers)
                clients, results = self.in_flight(server, 3, 1.5)
                self.assertEqual(server.stop(), 0)
                for client in clients:
                    client.join(support.TIMEOUT)
                self.assertEqual([parse_cgi(raw)[2] for raw in results],
                                 [b"slept 1.5"] * 3)
                with self.assertRaises(ConnectionRefusedError):
                    support.connect(server.port)

    def test_stop_waits_no_longer_than_the_graceful_bound(self):
        server = self.start("--graceful-timeout", "1", "--workers", "0")
        clients, results = self.in_flight(server, 1, 30)
        started = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 20)
        self.assertIn("1 requests still running", server.log())
        for client in clients:
            client.join(support.TIMEOUT)
        self.assertEqual(results, [b""])

    def test_a_blocked_event_loop_is_ended_after_the_graceful_bound(self):
        # The application blocks the one event loop far longer than the
        # test waits: the signal's watchdog ends the process, and the
        # request that cannot be answered ends in a reset.
        server = self.start("--graceful-timeout", "1", "--workers", "0")
        cut = []
        client = threading.Thread(target=lambda: cut.append(
            support.exchange_until_reset(server.port, stream_of(
                "/block", query="seconds=3600"))))
        client.start()
        server.wait_for_log("blocking 3600")
        self.assertEqual(server.stop(), 3)
        client.join(support.TIMEOUT)
        self.assertEqual(cut, [b""])
        self.assertIn("the event loop did not finish within 6 s of the stop "
                      "signal; ending the process", server.log())

    def test_workers_share_the_socket_and_are_restarted(self):
        server = self.start("--workers", "2")
        server.wait_for_log(r"listening on 127\.0\.0\.1:\d+ \(2 workers\)")
        server.wait_for_log(r"(?s)worker \d+ started.*worker \d+ started")
        for _ in range(3):
            self.assertEqual(request(server.port, "/crash"), b"")
            server.wait_for_log(r"worker \d+ ended \(exit status 3\); "
                                r"starting another")
        deadline = time.monotonic() + support.TIMEOUT
        while time.monotonic() < deadline:
            status, _, body = parse_cgi(request(server.port, "/pid"))
            if status == "200 OK":
                break
        self.assertEqual(status, "200 OK")
        self.assertNotEqual(int(body), server.pid, "not a worker's answer")
        self.assertEqual(server.stop(), 0)

    def test_workers_stop_when_their_supervisor_dies(self):
        server = self.start("--workers", "2")
        server.wait_for_log(r"(?s)worker \d+ started.*worker \d+ started")
        workers = support.children(server.pid)
        self.assertEqual(len(workers), 2)
        os.kill(server.pid, signal.SIGKILL)
        server.process.wait(support.TIMEOUT)
        deadline = time.monotonic() + support.TIMEOUT
        while (any(support.running(pid) for pid in workers)
               and time.monotonic() < deadline):
            time.sleep(0.05)
        self.assertFalse(any(support.running(pid) for pid in workers))
        for pid in workers:
            self.assertIn("supervisor gone; worker %d stops" % pid,
                          server.log())

    def test_unix_socket_with_mode(self):
        directory = tempfile.mkdtemp(prefix="zedvarn-unix-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "app.sock")
        # A stale socket file of an earlier run is replaced.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(path)
        stale.close()
        server = serve("asgi_apps:checked", "--mode", "0640", unix=path)
        self.addCleanup(server.cleanup)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(support.TIMEOUT)
            sock.connect(path)
            sock.sendall(stream_of("/scope"))
            scope = json.loads(parse_cgi(support.receive_all(sock))[2])
        self.assertEqual(scope["path"], "/scope")
        self.assertEqual(server.stop(), 0)
        self.assertFalse(os.path.exists(path))

    def test_start_failures_are_reported(self):
        for spec in ("no_such_module:app", "asgi_apps:no_such_name"):
            with self.subTest(spec):
                with self.assertRaises(AssertionError) as caught:
                    serve(spec)
                self.assertIn("cannot load " + spec, str(caught.exception))
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            with self.assertRaises(AssertionError) as caught:
                serve("asgi_apps:checked", "--bind", address)
            self.assertIn("cannot listen on %s: " % address,
                          str(caught.exception))

    def test_the_access_log_flag_alone_writes_to_standard_error(self):
        server = self.start("--workers", "0", "--access-log")
        status, _, body = parse_cgi(request(server.port, "/write",
                                            HTTP_X_REQUEST_ID="log-1"))
        self.assertEqual((status, body), ("200 OK", b"first second third"))
        server.wait_for_log(
            r'(?m)^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z log-1 '
            r'"GET /cgi-bin/zedvarn\.cgi/write" 200 \d+ \d+\.\d{6}$')
        self.assertEqual(server.stop(), 0)

if __name__ == "__main__":
    unittest.main()
