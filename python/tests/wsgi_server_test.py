"""The WSGI server through its command line, driven by a scripted gateway
that sends request streams; the applications run behind wsgiref.validate."""

from __future__ import annotations

import hashlib
import json
import os
import sys
import shutil
import signal
import socket
import stat
import struct
import tempfile
import threading
import time
import unittest

import support
from support import ServerProcess, children, parse_cgi, request, running

sys.path.insert(0, support.APPS_DIR)
import wsgi_apps  # noqa: E402

MIB = 1 << 20


class ServerCase(unittest.TestCase):
    application = "wsgi_apps:validated"
    arguments: tuple[str, ...] = ("--threads", "4", "--workers", "0",
                                  "--access-log")

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(cls.application, *cls.arguments)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        log = cls.server.log()
        cls.server.cleanup()
        if status != 0:
            raise AssertionError("server exit status %d:\n%s" % (status, log))

    def get(self, path, **options):
        return parse_cgi(request(self.server.port, path, **options))


class Environ(ServerCase):
    def environ(self, **extra):
        status, _, body = self.get("/environ", **extra)
        self.assertEqual(status, "200 OK")
        return json.loads(body)

    def test_every_key_arrives_as_a_latin1_string(self):
        every_byte = bytes(range(1, 256)).decode("latin-1")
        environ = self.environ(X_EVERY_BYTE=every_byte,
                               HTTP_COOKIE="a=1; b=2", CONTENT_TYPE="x/y")
        self.assertEqual(environ["X_EVERY_BYTE"], every_byte)
        self.assertEqual(environ["HTTP_COOKIE"], "a=1; b=2")
        self.assertEqual(environ["SCRIPT_NAME"], "/cgi-bin/zedvarn.cgi")
        self.assertEqual(environ["PATH_INFO"], "/environ")
        self.assertEqual(environ["wsgi.version"], [1, 0])
        self.assertIs(environ["wsgi.multithread"], True)
        self.assertIs(environ["wsgi.multiprocess"], False)
        self.assertIs(environ["wsgi.run_once"], False)

    def test_url_scheme_follows_the_cgi_variables(self):
        cases = [({}, "http"), ({"HTTPS": "on"}, "https"),
                 ({"HTTPS": "ON"}, "https"), ({"HTTPS": "off"}, "http"),
                 ({"REQUEST_SCHEME": "https"}, "https"),
                 ({"REQUEST_SCHEME": "http", "HTTPS": "1"}, "https"),
                 ({"REQUEST_SCHEME": "gopher"}, "http")]
        for variables, scheme in cases:
            with self.subTest(variables):
                self.assertEqual(self.environ(**variables)["wsgi.url_scheme"],
                                 scheme)

    def test_content_length_is_the_body_length(self):
        status, _, body = self.get("/environ", method="POST", body=b"12345")
        self.assertEqual(json.loads(body)["CONTENT_LENGTH"], "5")


class Input(ServerCase):
    def test_input_reads_exactly_the_body(self):
        random_body = os.urandom(3 * MIB + 17)
        bodies = [b"", b"x", b"line one\nline two\n" * 1000, random_body]
        for body in bodies:
            # sys.maxsize: "all of it", with no buffer of that size.
            for first in (0, 7, 100000, sys.maxsize):
                with self.subTest(length=len(body), first=first):
                    status, _, answer = self.get(
                        "/digest", method="POST", body=body,
                        query="first=%d" % first)
                    self.assertEqual(status, "200 OK")
                    self.assertEqual(answer, b"%d %s" % (
                        len(body), hashlib.sha256(body).hexdigest().encode()))

    def test_answer_before_reading_a_large_upload_does_not_block(self):
        # The gateway sends all 50 MB before it reads anything, and the
        # application answers 50 MB before it reads any of them.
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


class Responses(ServerCase):
    def test_streamed_response_goes_out_as_it_is_yielded(self):
        with support.connect(self.server.port) as sock:
            sock.sendall(support.encode_request_stream(support.cgi_environment(
                "/stream", query="size=50&block=10&wait=0.4"), b""))
            started = time.monotonic()
            first = sock.recv(65536)
            first_at = time.monotonic() - started
            rest = support.receive_all(sock)
            whole_at = time.monotonic() - started
        status, _, body = parse_cgi(first + rest)
        self.assertEqual(body, wsgi_apps.pattern(50))
        # Five blocks 0.4 s apart: the first block comes well before the last.
        self.assertLess(first_at, whole_at - 1.0)
        self.server.wait_for_log("closed /stream")

    def test_large_streamed_response(self):
        size = 30 * MIB + 3
        status, headers, body = self.get("/stream", query="size=%d" % size)
        self.assertEqual(status, "200 OK")
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(hashlib.sha256(body).digest(),
                         hashlib.sha256(wsgi_apps.pattern(size)).digest())

    def test_write_callable_and_empty_blocks(self):
        self.assertEqual(self.get("/write")[2], b"first second third")

    def test_head_gets_the_headers_and_no_body(self):
        raw = request(self.server.port, "/head", method="HEAD")
        self.assertEqual(raw, b"Status: 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: 39\r\n\r\n")
        self.server.wait_for_log("closed /head")

    def test_redirect_and_every_cookie_header(self):
        raw = request(self.server.port, "/redirect")
        self.assertTrue(raw.startswith(b"Status: 302 Found\r\n"
                                       b"Location: /elsewhere\r\n"), raw)
        self.assertIn(b"\r\nSet-Cookie: a=1; Path=/\r\n"
                      b"Set-Cookie: b=2; Path=/\r\n", raw)

    def test_exception_gives_500_and_the_traceback_stays_in_the_log(self):
        status, headers, body = self.get("/fail")
        self.assertEqual(status, "500 Internal Server Error")
        self.assertEqual(body, b"Internal Server Error\n")
        self.assertNotIn(b"secret", body)
        log = self.server.wait_for_log("secret=42")
        self.assertIn("Traceback (most recent call last)", log)
        self.assertIn("RuntimeError: failure in the view, secret=42", log)

    def test_exception_after_the_start_resets_the_connection(self):
        # A close would tell the gateway that the response is whole.
        received = support.exchange_until_reset(
            self.server.port, support.encode_request_stream(
                support.cgi_environment("/fail-late"), b""))
        status, _, body = parse_cgi(received)
        self.assertEqual(status, "200 OK")
        self.assertEqual(body, b"partial answer")
        log = self.server.wait_for_log("closed /fail-late")
        self.assertIn("RuntimeError: failure after the start", log)
        self.assertIn("application failed after the response started; "
                      "connection reset", log)

    def test_start_response_with_exc_info_before_anything_was_sent(self):
        status, _, body = self.get("/exc-info")
        self.assertEqual((status, body),
                         ("503 Service Unavailable", b"try later"))

    def test_a_peer_gone_before_the_answer_is_logged_without_one(self):
        sock = support.connect(self.server.port)
        sock.sendall(support.encode_request_stream(support.cgi_environment(
            "/sleep", query="seconds=0.3", HTTP_X_REQUEST_ID="gone-1"), b""))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
        sock.close()
        log = self.server.wait_for_log(r'gone-1 "GET [^"]*" ')
        self.assertRegex(log, r'gone-1 "GET [^"]*/sleep\?seconds=0.3" 0 0 ')

    def test_access_line_writes_control_bytes_as_hex(self):
        forged = "2026-01-05 10:12:01,331 [1] INFO zedvarn.wsgi.access: forged"
        self.get("/x\n" + forged, SCRIPT_NAME="/cgi\x1b[1m\x7f")
        log = self.server.wait_for_log(r'"GET /cgi\\x1b\[1m\\x7f/x\\x0a2026')
        self.assertNotIn("\n" + forged, log)

    def test_one_access_line_per_request(self):
        # Its id, the path with the query, the status, every byte sent
        # and the seconds.
        raw = request(self.server.port, "/head", query="q=1",
                      HTTP_X_REQUEST_ID="line-1")
        self.assertEqual(parse_cgi(raw)[0], "200 OK")
        log = self.server.wait_for_log(r"line-1 ")
        lines = [line for line in log.splitlines() if " line-1 " in line]
        self.assertEqual(len(lines), 1, log)
        self.assertRegex(lines[0], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z '
                         r'line-1 "GET /cgi-bin/zedvarn.cgi/head\?q=1" 200 '
                         r'%d \d+\.\d{6}$' % len(raw))


class RawApplication(ServerCase):
    """Applications that break PEP 3333 get a 500, and the server goes on."""

    application = "wsgi_apps:raw"

    def test_bad_status_and_headers_are_the_applications_error(self):
        cases = ["/bad/" + name for name in wsgi_apps.BAD_RESPONSES]
        cases += ["/str-body", "/twice", "/no-start"]
        for path in cases:
            with self.subTest(path):
                raw = request(self.server.port, path)
                status, headers, body = parse_cgi(raw)
                self.assertEqual(status, "500 Internal Server Error")
                self.assertNotIn(b"Injected", raw)
                self.assertNotIn(b"should not be sent", raw)
        log = self.server.log()
        self.assertIn("ApplicationError: bad status", log)
        self.assertIn("ApplicationError: header X-Split: control character",
                      log)
        self.assertIn("ApplicationError: header 'Connection' is not for an "
                      "application", log)

    def test_body_beyond_content_length_is_cut(self):
        self.assertEqual(self.get("/truncate")[2], b"abcde")
        # Nor is a body without end asked for beyond it: the response
        # ends, and the thread serves on.
        for path in ("/endless", "/endless-file") * 3:
            with self.subTest(path):
                self.assertEqual(self.get(path)[2], b"0123456789"
                                 if path == "/endless" else bytes(10))

    def test_a_body_short_of_its_content_length_is_not_whole(self):
        # Nothing sent yet: the application's error. Sent: a reset, so
        # that the gateway does not take the cut response as whole. A 304
        # has no body whatever its length says.
        status, _, body = self.get("/short-empty")
        self.assertEqual(status, "500 Internal Server Error")
        received = support.exchange_until_reset(
            self.server.port, support.encode_request_stream(
                support.cgi_environment("/short"), b""))
        self.assertEqual(parse_cgi(received)[2], b"only ten b")
        log = self.server.wait_for_log(
            "the body ended after 10 of the 100 bytes of its "
            "Content-Length; connection reset")
        self.assertIn("ApplicationError: the body ended after 0 of the 100 "
                      "bytes", log)
        status, headers, body = self.get("/not-modified")
        self.assertEqual((status, body), ("304 Not Modified", b""))

    def test_file_wrapper_sends_the_file(self):
        size = 3 * MIB + 5
        for skip in (0, 1000):
            for memory in ("", "1"):
                with self.subTest(skip=skip, memory=memory):
                    status, _, body = self.get(
                        "/file", query="size=%d&skip=%d&memory=%s" %
                        (size, skip, memory))
                    self.assertEqual(body, wsgi_apps.pattern(size, 2)[skip:])


class UnixSocket(unittest.TestCase):
    def test_unix_socket_with_mode(self):
        # --unix PATH, or --bind unix:PATH as gunicorn writes it.
        for as_bind in (False, True):
            with self.subTest(as_bind=as_bind):
                self.check_unix_socket_with_mode(as_bind)

    def check_unix_socket_with_mode(self, as_bind):
        directory = tempfile.mkdtemp(prefix="zedvarn-unix-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "app.sock")
        # A stale socket file of an earlier run is replaced.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(path)
        stale.close()
        server = ServerProcess("wsgi_apps:validated", "--mode", "0640",
                               unix=path, unix_as_bind=as_bind)
        self.addCleanup(server.cleanup)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(support.TIMEOUT)
            sock.connect(path)
            sock.sendall(support.encode_request_stream(
                support.cgi_environment("/write"), b""))
            self.assertEqual(parse_cgi(support.receive_all(sock))[2],
                             b"first second third")
        self.assertEqual(server.stop(), 0)
        self.assertFalse(os.path.exists(path))


    def unix_request(self, path):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(support.TIMEOUT)
            sock.connect(path)
            sock.sendall(support.encode_request_stream(
                support.cgi_environment("/pid"), b""))
            return parse_cgi(support.receive_all(sock))[2]

    def test_a_live_socket_is_refused_and_only_our_own_is_removed(self):
        directory = tempfile.mkdtemp(prefix="zedvarn-unix-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "app.sock")
        first = ServerProcess("wsgi_apps:validated", "--workers", "0",
                              unix=path)
        self.addCleanup(first.cleanup)
        with self.assertRaises(AssertionError) as caught:
            ServerProcess("wsgi_apps:validated", unix=path)
        self.assertIn("cannot listen on %s: " % path, str(caught.exception))
        self.assertIn("a server is listening on this socket",
                      str(caught.exception))
        self.assertEqual(self.unix_request(path), b"%d" % first.pid)
        # Someone replaces the file; the first server's stop leaves the
        # second one's socket alone.
        os.unlink(path)
        second = ServerProcess("wsgi_apps:validated", "--workers", "0",
                               unix=path)
        self.addCleanup(second.cleanup)
        self.assertEqual(first.stop(), 0)
        self.assertEqual(self.unix_request(path), b"%d" % second.pid)
        self.assertEqual(second.stop(), 0)
        self.assertFalse(os.path.exists(path))


class Lifecycle(unittest.TestCase):
    def start(self, *arguments):
        server = ServerProcess("wsgi_apps:validated", *arguments)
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
        for arguments in [("--workers", "0"), ("--workers", "2")]:
            with self.subTest(arguments):
                server = self.start("--threads", "4", *arguments)
                clients, results = self.in_flight(server, 3, 1.5)
                self.assertEqual(server.stop(), 0)
                for client in clients:
                    client.join(support.TIMEOUT)
                self.assertEqual([parse_cgi(raw)[2] for raw in results],
                                 [b"slept 1.5"] * 3)
                with self.assertRaises(ConnectionRefusedError):
                    support.connect(server.port)

    def test_stop_waits_no_longer_than_the_graceful_bound(self):
        # The request still running ends in a reset, which tells the
        # gateway that it has no whole answer.
        server = self.start("--graceful-timeout", "1", "--workers", "0")
        stream = support.encode_request_stream(support.cgi_environment(
            "/sleep", query="seconds=30"), b"")
        cut = []
        client = threading.Thread(target=lambda: cut.append(
            support.exchange_until_reset(server.port, stream)))
        client.start()
        server.wait_for_log("sleeping 30")
        started = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 20)
        self.assertIn("1 requests still running", server.log())
        client.join(support.TIMEOUT)
        self.assertEqual(cut, [b""])

    def test_workers_share_the_socket_and_are_restarted(self):
        server = self.start("--workers", "2", "--threads", "2")
        status, _, body = parse_cgi(request(server.port, "/environ"))
        self.assertIs(json.loads(body)["wsgi.multiprocess"], True)
        server.wait_for_log(r"(?s)worker \d+ started.*worker \d+ started")
        for _ in range(3):
            self.assertEqual(request(server.port, "/crash"), b"")
            server.wait_for_log(r"worker \d+ ended \(exit status 3\); "
                                r"starting another")
        deadline = time.monotonic() + support.TIMEOUT
        while time.monotonic() < deadline:
            status, _, _ = parse_cgi(request(server.port, "/pid"))
            if status == "200 OK":
                break
        self.assertEqual(status, "200 OK")
        self.assertEqual(server.stop(), 0)

    def test_the_defaults_a_worker_per_cpu_one_thread_no_access_line(self):
        server = self.start()
        workers = max(len(os.sched_getaffinity(0)), 2)
        server.wait_for_log(r"listening on 127\.0\.0\.1:\d+ \(%d workers, 1 "
                            r"thread each\)" % workers)
        status, _, body = parse_cgi(request(server.port, "/pid"))
        self.assertEqual(status, "200 OK")
        self.assertNotEqual(int(body), server.pid, "not a worker's answer")
        self.assertEqual(server.stop(), 0)
        self.assertNotIn('"GET /cgi-bin/zedvarn.cgi/pid"', server.log())

    def test_workers_stop_when_their_supervisor_dies(self):
        server = self.start("--workers", "2")
        server.wait_for_log(r"(?s)worker \d+ started.*worker \d+ started")
        workers = children(server.pid)
        self.assertEqual(len(workers), 2)
        os.kill(server.pid, signal.SIGKILL)
        server.process.wait(support.TIMEOUT)
        deadline = time.monotonic() + support.TIMEOUT
        while (any(running(pid) for pid in workers)
               and time.monotonic() < deadline):
            time.sleep(0.05)
        self.assertFalse(any(running(pid) for pid in workers))
        for pid in workers:
            self.assertIn("supervisor gone; worker %d stops" % pid,
                          server.log())

    def test_start_failures_are_reported(self):
        for spec in ("no_such_module:app", "wsgi_apps:no_such_name"):
            with self.subTest(spec):
                with self.assertRaises(AssertionError) as caught:
                    ServerProcess(spec)
                self.assertIn("cannot load " + spec, str(caught.exception))
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            with self.assertRaises(AssertionError) as caught:
                ServerProcess("wsgi_apps:validated", "--bind", address)
            self.assertIn("cannot listen on %s: " % address,
                          str(caught.exception))


if __name__ == "__main__":
    unittest.main()
