"""The ASGI server in operation, through the same shared pieces as the
WSGI server: its metrics, read by Prometheus's own parser; request ids in
the scope, the response, the access log and the log's lines; load shedding
beyond --max-in-flight; reloads on SIGHUP that drop no request under the
load of 50 clients through lighttpd's mod_cgi and the gateway; and workers
replaced after --max-requests, one at a time."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import unittest

import operations_cases
import support
from support import (connect, encode_request_stream,
                     exchange, parse_cgi, request)
import harness  # from tests/, on the path that support sets
import web_server
from zedvarn.metrics import MetricsBoard

KIND = operations_cases.ServerKind(
    "asgi", "zedvarn.asgi", "asgi_apps:checked", "zedvarn_asgi_")
PREFIX = KIND.prefix
SCRIPT_NAME = support.GatewayChain.SCRIPT_NAME


RELOADED_APP = """import asgi_apps

VERSION = %r


async def app(scope, receive, send):
    if scope["type"] == "http" and scope["path"] == "/version":
        await asgi_apps.answer(send, VERSION.encode())
        return
    await asgi_apps.checked(scope, receive, send)
"""
BROKEN_APP = "import asgi_apps\nraise RuntimeError('half deployed')\n"


metric = KIND.metric
start = KIND.start
hold = operations_cases.hold


class Board(unittest.TestCase):
    def test_a_row_holds_many_requests_in_flight(self):
        # An event loop's row has many at once, a pool thread's one.
        board = MetricsBoard(4)
        loop, thread = board.row(1), board.row(3)
        # (what happens, the requests in flight after it)
        steps = [(loop.begin, 1), (loop.begin, 2), (thread.begin, 3),
                 (loop.begin, 4), (loop.shed, 3),
                 (lambda: loop.finish(503, 0.001, False, begun=False), 3),
                 (lambda: loop.finish(200, 0.01, False), 2),
                 # A stream refused before it was a request.
                 (lambda: thread.finish(400, 0.001, False, begun=False), 2),
                 (lambda: thread.finish(200, 0.01, True), 1),
                 (loop.begin, 2), (lambda: loop.finish(200, 0.01, False), 1),
                 (lambda: loop.finish(200, 0.01, False), 0),
                 (loop.begin, 1), (loop.begin, 2), (thread.begin, 3),
                 # The loop's worker ended in the middle of its requests.
                 (lambda: board.clear_in_flight(1, 1), 1),
                 (loop.begin, 2)]
        for number, (step, in_flight) in enumerate(steps):
            step()
            self.assertEqual(board.in_flight(), in_flight, number)
        totals = board.totals()
        self.assertEqual(totals.in_flight, 2)
        self.assertEqual(totals.shed, 1)
        self.assertEqual(totals.exceptions, 1)
        self.assertEqual(totals.requests[1:5], [4, 0, 1, 1])


class Chain(support.GatewayChain):
    work_prefix = "zedvarn-asgi-ops-"


class Metrics(operations_cases.DeadWorkerCase, Chain):
    kind = KIND

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = start(cls, "--workers", "2", "--metrics", "127.0.0.1:0")
        cls.metrics = support.metrics_port(cls.server)
        cls.route(cls.server)
        # The second worker starts once the first serves, a moment after
        # the server listens.
        if not web_server.wait_until(lambda: metric(support.families(
                cls.metrics), "workers_started_total") == 2, support.TIMEOUT):
            raise AssertionError("the workers did not start:\n" +
                                 cls.server.log())

    def test_the_counts_move_by_exactly_what_was_sent(self):
        before = support.families(self.metrics)
        # /fail raises before its response: a 500 and an exception, as
        # do /exit, /interrupt and /cancel-itself, which end neither the
        # worker nor the count; /no-response returns without one: a 500
        # and none.
        for path, status, count in [("/write", 200, 6), ("/redirect", 302, 3),
                                    ("/nowhere", 404, 2), ("/fail", 500, 2),
                                    ("/exit", 500, 1), ("/interrupt", 500, 1),
                                    ("/cancel-itself", 500, 1),
                                    ("/no-response", 500, 1)]:
            for _ in range(count):
                response, _ = self.fetch("GET", path)
                self.assertEqual(response.status, status, path)
        # From a scripted gateway: a stream refused as malformed, a
        # response that fails after its start, a request whose gateway
        # resets before any answer (none sent, whatever the application
        # meant to), and a connection that ends before its request, which
        # is no request.
        self.assertEqual(parse_cgi(exchange(
            self.server.port, b"GET / HTTP/1.0\r\n\r\n"))[0],
            "400 Bad Request")
        support.exchange_until_reset(self.server.port, encode_request_stream(
            support.cgi_environment("/fail-late"), b""))
        gone = connect(self.server.port)
        gone.sendall(encode_request_stream(support.cgi_environment(
            "/sleep", query="seconds=0.75"), b""))
        self.server.wait_for_log("sleeping 0.75")
        gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        b"\x01\x00\x00\x00\x00\x00\x00\x00")
        gone.close()
        connect(self.server.port).close()
        sent = {"2xx": 7, "3xx": 3, "4xx": 3, "5xx": 6, "1xx": 0, "none": 1}

        def moved(sample, **labels):
            return (metric(after, sample, **labels) -
                    metric(before, sample, **labels))
        after = None

        def settled():
            nonlocal after
            after = support.families(self.metrics)
            return moved("connections_accepted_total") >= 21 and moved(
                "request_duration_seconds_count") >= 20
        self.assertTrue(web_server.wait_until(settled, support.TIMEOUT))
        for status, count in sent.items():
            self.assertEqual(moved("requests_total", status=status), count,
                             status)
        self.assertEqual(moved("exceptions_total"), 6)
        self.assertEqual(moved("request_duration_seconds_count"), 20)
        self.assertEqual(moved("request_duration_seconds_bucket",
                               le="+Inf"), 20)
        self.assertGreater(moved("request_duration_seconds_sum"), 0)
        self.assertEqual(moved("connections_accepted_total"), 21)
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
        response, text = support.scrape(self.metrics, openmetrics=True)
        self.assertTrue(text.endswith(b"# EOF\n"))
        self.assertEqual(metric(harness.parse_metrics(text, openmetrics=True),
                                "workers"), 2)

    def test_every_request_in_flight_is_counted(self):
        # Three held requests in two workers: a worker's event loop has
        # more than one at once in its one row.
        work = web_server.private_directory("zedvarn-asgi-flight-")
        self.addCleanup(lambda: shutil.rmtree(work, True))
        flag = os.path.join(work, "go")
        held = [hold(self.server.port, flag) for _ in range(3)]
        self.assertTrue(web_server.wait_until(
            lambda: metric(support.families(self.metrics),
                           "requests_in_flight") == 3, support.TIMEOUT))
        open(flag, "w").close()
        for thread, answers in held:
            thread.join(support.TIMEOUT)
            self.assertEqual(parse_cgi(answers[0])[0], "200 OK")
        self.assertTrue(web_server.wait_until(
            lambda: metric(support.families(self.metrics),
                           "requests_in_flight") == 0, support.TIMEOUT))


class OneProcess(unittest.TestCase):
    def test_the_event_loop_answers_its_own_metrics(self):
        server = start(self, "--workers", "0", "--metrics", "127.0.0.1:0")
        port = support.metrics_port(server)
        # A scraper that connects and sends nothing holds up neither the
        # requests nor the other scrapes.
        stalled = connect(port)
        self.addCleanup(stalled.close)
        before = support.families(port)
        for path, status in [("/write", "200 OK"), ("/fail",
                                                    "500 Internal Server "
                                                    "Error")]:
            self.assertEqual(parse_cgi(request(server.port, path))[0],
                             status)
        after = support.families(port)
        for status, count in [("2xx", 1), ("5xx", 1), ("4xx", 0)]:
            self.assertEqual(metric(after, "requests_total", status=status) -
                             metric(before, "requests_total", status=status),
                             count, status)
        self.assertEqual(metric(after, "exceptions_total"), 1)
        self.assertEqual(metric(after, "workers"), 1)
        self.assertEqual(metric(after, "workers_started_total"), 1)
        self.assertEqual(metric(after, "requests_in_flight"), 0)
        # The stalled scrape is dropped in time.
        stalled.settimeout(support.TIMEOUT)
        self.assertEqual(stalled.recv(100), b"")
        self.assertEqual(server.stop(), 0)


class RequestIds(unittest.TestCase):
    def test_the_web_servers_id_is_kept_when_valid_else_replaced(self):
        server = start(self, "--workers", "0", "--echo-request-id")
        # (X-Request-ID of the request or None, whether it is kept)
        cases = [("web-1.A_b", True), ("x" * 64, True), ("x" * 65, False),
                 ("", False), ("not valid", False), ("a\x01b", False),
                 ("caf\xe9", False), (None, False)]
        made = set()
        for given, kept in cases:
            with self.subTest(given=given):
                extra = {} if given is None else {"HTTP_X_REQUEST_ID": given}
                status, headers, body = parse_cgi(request(
                    server.port, "/scope", **extra))
                self.assertEqual(status, "200 OK")
                identity = json.loads(body)["zedvarn.request_id"]
                self.assertEqual(headers["x-request-id"], identity)
                if kept:
                    self.assertEqual(identity, given)
                else:
                    self.assertRegex(identity, r"\A[0-9a-f]{16}\Z")
                    made.add(identity)
        self.assertEqual(len(made), 6, "the ids made are not all new")
        self.assertEqual(server.stop(), 0)


class AccessLog(operations_cases.AccessLogCases, Chain):
    kind = KIND

    def test_every_request_has_its_id_in_its_lines(self):
        # In worker processes and in one process alike.
        for form, workers in (("text", "2"), ("json", "0")):
            with self.subTest(form=form):
                self.check_ids_and_lines(form, workers)

    def check_ids_and_lines(self, form, workers):
        server, log = self.check_request_lines(form, workers)
        # The server's own lines about a request begin with its id: a
        # failure's with its traceback, and a malformed stream's.
        response, _ = self.fetch("GET", "/fail",
                                 headers={"X-Request-ID": "fail-7"})
        self.assertEqual(response.status, 500)
        self.assertEqual(response.getheader("X-Request-ID"), "fail-7")
        refused = exchange(server.port, b"GET / HTTP/1.0\r\n\r\n")
        status, headers, _ = parse_cgi(refused)
        self.assertEqual(status, "400 Bad Request")
        text = server.wait_for_log(r"%s 127\.0\.0\.1:\d+: malformed request "
                                   r"stream" % headers["x-request-id"])
        self.assertRegex(text, r"ERROR zedvarn\.asgi: fail-7 127\.0\.0\.1:\d+"
                         r": application failed\nTraceback")
        self.assertTrue(web_server.wait_until(
            lambda: headers["x-request-id"].encode() in web_server.read_file(
                log), support.TIMEOUT))
        # Two workers write their lines in the order they finish.
        last, = [line for line in web_server.read_file(log).splitlines()
                 if headers["x-request-id"].encode() in line]
        if form == "json":
            self.assertEqual(
                {key: json.loads(last)[key] for key in (
                    "id", "method", "path", "status", "bytes")},
                {"id": headers["x-request-id"], "method": "-", "path": "-",
                 "status": 400, "bytes": len(refused)})
        else:
            self.assertIn(b' %s "- -" 400 %d ' % (
                headers["x-request-id"].encode(), len(refused)), last)
        self.check_rotation(server, log)


class Shedding(operations_cases.SheddingCases, Chain):
    kind = KIND


class Reloads(operations_cases.ReloadCases, Chain):
    """SIGHUP replaces every worker, whose lifespan starts anew."""

    kind = KIND
    reloaded_app = RELOADED_APP
    reloaded_application = "reloaded_app:app"

    def start_for_reloads(self):
        return start(self, "--workers", "2", "--metrics", "127.0.0.1:0")

    def check_stopped(self, server):
        # Every worker ran its lifespan's shutdown.
        self.assertEqual(server.log().count("lifespan shutdown in worker"),
                         2 + 2 * self.RELOADS)

    def version(self, server):
        return parse_cgi(request(server.port, "/version"))[2]

    def replace_workers(self, server):
        # Until the old workers have stopped, one may still take a
        # connection (and answer it with the code it has).
        before = support.workers_of(server)
        self.reload(server)
        self.assertTrue(web_server.wait_until(
            lambda: not before & support.workers_of(server),
            support.TIMEOUT))

    def test_a_reload_runs_the_code_as_it_is_then(self):
        # Each new worker imports the application: a reload deploys it.
        # One whose module cannot be imported is given up, and the
        # running workers go on with the code they have.
        server = self.start_reloadable()
        self.assertEqual(self.version(server), b"v0")
        self.deploy(RELOADED_APP % "v1")
        self.replace_workers(server)
        self.assertEqual(self.version(server), b"v1")
        before = support.workers_of(server)
        self.deploy(BROKEN_APP)
        os.kill(server.pid, signal.SIGHUP)
        log = server.wait_for_log("the reload is given up")
        self.assertIn("cannot load reloaded_app:app", log)
        self.assertIn("RuntimeError: half deployed", log)
        self.assertRegex(log, r"ended before it was ready \(exit status 2\)")
        for _ in range(10):
            self.assertEqual(self.version(server), b"v1")
        self.assertEqual(support.workers_of(server), before)
        self.deploy(RELOADED_APP % "v2")
        self.replace_workers(server)
        self.assertEqual(self.version(server), b"v2")
        self.assertEqual(server.stop(), 0)

    def test_a_reload_whose_startup_fails_is_given_up(self):
        # The application's startup fails in the new workers (its database
        # is down): the running workers go on serving, and a reload once it
        # starts again replaces them.
        work = web_server.private_directory("zedvarn-asgi-reload-")
        self.addCleanup(lambda: shutil.rmtree(work, True))
        down = os.path.join(work, "down")
        server = start(self, "--workers", "2",
                       application="asgi_apps:startup_fails_once_told",
                       env={"ZEDVARN_TEST_DOWN": down})
        self.assertEqual(parse_cgi(request(server.port, "/write"))[2],
                         b"first second third")
        self.assertTrue(web_server.wait_until(
            lambda: len(support.workers_of(server)) == 2, support.TIMEOUT))
        before = support.workers_of(server)
        open(down, "w").close()
        os.kill(server.pid, signal.SIGHUP)
        log = server.wait_for_log("the reload is given up")
        self.assertIn("application startup failed: the database is down",
                      log)
        self.assertNotIn("stopping", log)
        for _ in range(10):
            self.assertEqual(parse_cgi(request(server.port, "/write"))[2],
                             b"first second third")
        self.assertEqual(support.workers_of(server), before)
        os.remove(down)
        self.reload(server)
        self.assertTrue(web_server.wait_until(
            lambda: not before & support.workers_of(server),
            support.TIMEOUT))
        self.assertEqual(parse_cgi(request(server.port, "/write"))[2],
                         b"first second third")
        self.assertEqual(server.stop(), 0)


class MaxRequests(operations_cases.MaxRequestsCases, unittest.TestCase):
    kind = KIND


class CutResponses(operations_cases.CutResponseCases, unittest.TestCase):
    kind = KIND


if __name__ == "__main__":
    unittest.main()
