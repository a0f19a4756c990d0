"""The WSGI server in operation: its metrics, read by Prometheus's own
parser; request ids in the access log, the response and the log's lines;
load shedding beyond --max-in-flight; reloads on SIGHUP that drop no
request under the load of 50 clients through lighttpd's mod_cgi and the
gateway; and workers replaced after --max-requests, one at a time."""

from __future__ import annotations

import json
import os
import shutil
import signal
import unittest

import operations_cases
import support
from support import (connect, encode_request_stream,
                     exchange, parse_cgi, receive_all, request)
import harness  # from tests/, on the path that support sets
import web_cases
import web_server
from zedvarn.access_log import format_line
from zedvarn.request_id import request_id

KIND = operations_cases.ServerKind(
    "wsgi", "zedvarn.wsgi", "wsgi_apps:validated", "zedvarn_wsgi_",
    two_at_once=("--threads", "2"))
PREFIX = KIND.prefix
SCRIPT_NAME = "/cgi-bin/" + web_cases.CGI_NAME
OPENMETRICS = support.OPENMETRICS


metrics_port = support.metrics_port
scrape = support.scrape
families = support.families
workers_of = support.workers_of
metric = KIND.metric
start = KIND.start
hold = operations_cases.hold


class LineForms(unittest.TestCase):
    """The access log's lines are the zedvarn-fcgi responder's, byte for
    byte (its cases of src/fcgi/access_log_test.cc)."""

    WHEN = "2025-12-21T12:00:00.123Z"

    def test_text_and_json_of_the_same_fields(self):
        cases = [
            ("GET", "/app?x=1", "text",
             b'2025-12-21T12:00:00.123Z 4f2a-9c "GET /app?x=1" 404 1234 '
             b'0.001500\n'),
            ("GET", "/app?x=1", "json",
             b'{"time":"2025-12-21T12:00:00.123Z","id":"4f2a-9c",'
             b'"method":"GET","path":"/app?x=1","status":404,'
             b'"bytes":1234,"duration":0.001500}\n'),
            # A line feed, a quote and a terminal's escape forge neither a
            # line nor a field.
            ("G\tET", '/a\n2025 fake "GET /\x1b[2J\\\xff', "text",
             b'2025-12-21T12:00:00.123Z 4f2a-9c "G\\x09ET /a\\x0a2025 fake '
             b'\\x22GET /\\x1b[2J\\x5c\xff" 404 1234 0.001500\n'),
            ("GET", '/a\n2025 fake "GET /\x1b[2J\\\xff', "json",
             b'{"time":"2025-12-21T12:00:00.123Z","id":"4f2a-9c",'
             b'"method":"GET","path":"/a\\u000a2025 fake \\"GET '
             b'/\\u001b[2J\\\\\\u00ff","status":404,"bytes":1234,'
             b'"duration":0.001500}\n'),
        ]
        for method, path, form, line in cases:
            with self.subTest(form=form, path=path):
                self.assertEqual(format_line(self.WHEN, "4f2a-9c", method,
                                             path, 404, 1234, 0.0015, form),
                                 line)
                if form == "json":
                    self.assertEqual(json.loads(line)["path"], path)

    def test_request_ids_taken_over_or_made(self):
        for given, kept in [("web-1.A_b", True), ("x" * 64, True),
                            ("x" * 65, False), ("", False),
                            ("not valid", False), ("a\n", False),
                            ("caf\xe9", False), (None, False)]:
            with self.subTest(given=given):
                made = request_id(given)
                if kept:
                    self.assertEqual(made, given)
                else:
                    self.assertRegex(made, r"\A[0-9a-f]{16}\Z")


class Chain(support.GatewayChain):
    work_prefix = "zedvarn-wsgi-ops-"


class Metrics(operations_cases.DeadWorkerCase, Chain):
    kind = KIND

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = start(cls, "--workers", "2", "--threads", "2",
                           "--metrics", "127.0.0.1:0")
        cls.metrics = metrics_port(cls.server)
        cls.route(cls.server)

    def test_the_counts_move_by_exactly_what_was_sent(self):
        before = families(self.metrics)
        for path, status, count in [("/write", 200, 6), ("/redirect", 302, 3),
                                    ("/nowhere", 404, 2), ("/fail", 500, 2)]:
            for _ in range(count):
                response, _ = self.fetch("GET", path)
                self.assertEqual(response.status, status, path)
        # From a scripted gateway: a stream refused as malformed, a
        # response that fails after its start, and a connection that ends
        # before its request, which is no request.
        self.assertEqual(parse_cgi(exchange(
            self.server.port, b"GET / HTTP/1.0\r\n\r\n"))[0],
            "400 Bad Request")
        support.exchange_until_reset(self.server.port, encode_request_stream(
            support.cgi_environment("/fail-late"), b""))
        connect(self.server.port).close()
        sent = {"2xx": 7, "3xx": 3, "4xx": 3, "5xx": 2, "1xx": 0}

        def moved(sample, **labels):
            return (metric(after, sample, **labels) -
                    metric(before, sample, **labels))
        after = None

        def settled():
            nonlocal after
            after = families(self.metrics)
            return moved("connections_accepted_total") >= 16 and moved(
                "request_duration_seconds_count") >= 15
        self.assertTrue(web_server.wait_until(settled, support.TIMEOUT))
        for status, count in sent.items():
            self.assertEqual(moved("requests_total", status=status), count,
                             status)
        self.assertEqual(metric(after, "requests_total", status="none"), 0)
        self.assertEqual(moved("exceptions_total"), 3)
        self.assertEqual(moved("request_duration_seconds_count"), 15)
        self.assertEqual(moved("request_duration_seconds_bucket",
                               le="+Inf"), 15)
        self.assertGreater(moved("request_duration_seconds_sum"), 0)
        self.assertEqual(moved("connections_accepted_total"), 16)
        self.assertEqual(moved("requests_shed_total"), 0)
        self.assertEqual(metric(after, "requests_in_flight"), 0)
        self.assertEqual(metric(after, "workers"), 2)
        self.assertEqual(moved("workers_started_total"), 0)
        self.assertEqual(moved("workers_restarted_total"), 0)
        self.assertEqual(metric(after, "listen_queue_length"), 0)
        self.assertGreater(metric(after, "listen_queue_limit"), 0)
        self.assertEqual(after[PREFIX + "requests"]["type"], "counter")
        self.assertEqual(after[PREFIX + "request_duration_seconds"]["type"],
                         "histogram")
        for name, family in after.items():
            self.assertTrue(name.startswith(PREFIX), name)
            self.assertTrue(family["documentation"], name)

    def test_openmetrics_and_nothing_but_get_metrics(self):
        response, text = scrape(self.metrics, openmetrics=True)
        self.assertEqual(response.status, 200)
        self.assertTrue(response.getheader("Content-Type").startswith(
            OPENMETRICS), response.getheader("Content-Type"))
        self.assertTrue(text.endswith(b"# EOF\n"))
        parsed = harness.parse_metrics(text, openmetrics=True)
        self.assertEqual(parsed[PREFIX + "requests"]["type"], "counter")
        self.assertEqual(metric(parsed, "workers"), 2)
        response, text = scrape(self.metrics)
        self.assertEqual(response.getheader("Content-Type"),
                         "text/plain; version=0.0.4; charset=utf-8")
        self.assertFalse(text.endswith(b"# EOF\n"))
        for method, path, status in [("GET", "/other", 404),
                                     ("POST", "/metrics", 405),
                                     ("GET", "/metrics?x=1", 200)]:
            with self.subTest(method=method, path=path):
                self.assertEqual(scrape(self.metrics, method, path)[0].status,
                                 status)
        response, body = scrape(self.metrics, "HEAD")
        self.assertEqual((response.status, body), (200, b""))
        self.assertGreater(int(response.getheader("Content-Length")), 0)
        # The request socket is not the metrics', nor the other way round.
        self.assertNotIn(b"Status:", exchange(self.metrics, (
            encode_request_stream(support.cgi_environment("/write"), b""))))
        refused = metric(families(self.metrics), "requests_total",
                         status="4xx")
        status, _, body = parse_cgi(exchange(
            self.server.port, b"GET /metrics HTTP/1.1\r\n\r\n"))
        self.assertEqual(status, "400 Bad Request")
        # Counted once the server has closed the connection, which may be
        # after the answer has come: the next test finds it counted.
        self.assertTrue(web_server.wait_until(
            lambda: metric(families(self.metrics), "requests_total",
                           status="4xx") == refused + 1, support.TIMEOUT))


class ListenQueue(unittest.TestCase):
    def test_connections_waiting_in_the_queue_are_counted_and_served(self):
        work = web_server.private_directory("zedvarn-wsgi-queue-")
        self.addCleanup(lambda: shutil.rmtree(work, True))
        flag = os.path.join(work, "go")
        server = start(self, "--workers", "1", "--threads", "1",
                       "--metrics", "127.0.0.1:0")
        port = metrics_port(server)
        thread, held = hold(server.port, flag)
        server.wait_for_log("waiting for")
        waiting = []
        for index in range(3):
            sock = connect(server.port)
            self.addCleanup(sock.close)
            sock.sendall(encode_request_stream(support.cgi_environment(
                "/pid"), b""))
            waiting.append(sock)
        self.assertTrue(web_server.wait_until(
            lambda: metric(families(port), "listen_queue_length") == 3,
            support.TIMEOUT))
        open(flag, "w").close()
        thread.join(support.TIMEOUT)
        self.assertEqual(parse_cgi(held[0])[0], "200 OK")
        for sock in waiting:
            self.assertEqual(parse_cgi(receive_all(sock))[0], "200 OK")
        self.assertEqual(metric(families(port), "listen_queue_length"), 0)


class RequestIdsAndAccessLog(operations_cases.AccessLogCases, Chain):
    kind = KIND

    def test_every_request_has_its_id_in_its_lines(self):
        # In worker processes and in one process alike.
        for form, workers in (("text", "2"), ("json", "0")):
            with self.subTest(form=form):
                self.check_ids_and_lines(form, workers)

    def check_ids_and_lines(self, form, workers):
        server, log = self.check_request_lines(form, workers)
        # The server's own lines about a request begin with its id:
        # a traceback's, and the application's wsgi.errors lines.
        response, _ = self.fetch("GET", "/fail",
                                 headers={"X-Request-ID": "fail-7"})
        self.assertEqual(response.status, 500)
        self.assertEqual(response.getheader("X-Request-ID"), "fail-7")
        self.fetch("GET", "/errors", headers={"X-Request-ID": "errs-3"})
        text = server.wait_for_log(r"errs-3 [\d.:]+: second error line")
        self.assertRegex(text, r"ERROR zedvarn\.wsgi: fail-7 127\.0\.0\.1:\d+"
                         r": application failed\nTraceback")
        self.assertRegex(text, r"errs-3 127\.0\.0\.1:\d+: first error line")
        _, body = self.fetch("GET", "/environ",
                             headers={"X-Request-ID": "env-9"})
        self.assertEqual(json.loads(body)["zedvarn.request_id"], "env-9")
        self.assertTrue(web_server.wait_until(
            lambda: b"env-9" in web_server.read_file(log), support.TIMEOUT))
        self.check_rotation(server, log)


class Shedding(operations_cases.SheddingCases, Chain):
    kind = KIND


RELOADED_APP = """import wsgi_apps

VERSION = %r


def application(environ, start_response):
    if environ["PATH_INFO"] == "/version":
        return wsgi_apps.text(start_response, VERSION.encode())
    return wsgi_apps.validated(environ, start_response)
"""
BROKEN_APP = "import wsgi_apps\nraise RuntimeError('half deployed')\n"


class Reloads(operations_cases.ReloadCases, Chain):
    """SIGHUP replaces every worker, which imports the application anew."""

    kind = KIND
    reloaded_app = RELOADED_APP
    reloaded_application = "reloaded_app:application"

    def start_for_reloads(self):
        return self.start_reloadable("--metrics", "127.0.0.1:0")

    def before_reload(self, number):
        self.deploy(RELOADED_APP % ("v%d" % number))

    def check_reloaded(self, server):
        self.assertEqual(self.fetch("GET", "/version")[1], b"v10")

    def test_a_reload_that_cannot_import_the_application_changes_nothing(
            self):
        server = self.start_reloadable()
        before = workers_of(server)
        self.deploy(BROKEN_APP)
        os.kill(server.pid, signal.SIGHUP)
        log = server.wait_for_log("the reload is given up")
        self.assertIn("cannot load reloaded_app:application", log)
        self.assertIn("RuntimeError: half deployed", log)
        self.assertRegex(log, r"ended before it was ready \(exit status 2\)")
        for _ in range(10):
            status, _, body = parse_cgi(request(server.port, "/pid"))
            self.assertEqual(status, "200 OK")
            self.assertIn(int(body), before)
        self.assertEqual(workers_of(server), before)
        self.deploy(RELOADED_APP % "fixed")
        self.reload(server)
        # Until the old workers have stopped, one may still take a
        # connection (and answer it with the code it has).
        self.assertTrue(web_server.wait_until(
            lambda: not before & workers_of(server), support.TIMEOUT))
        self.assertEqual(parse_cgi(request(server.port, "/version"))[2],
                         b"fixed")
        self.assertEqual(server.stop(), 0)


class MaxRequests(operations_cases.MaxRequestsCases, unittest.TestCase):
    kind = KIND


class CutResponses(operations_cases.CutResponseCases, unittest.TestCase):
    kind = KIND


if __name__ == "__main__":
    unittest.main()
