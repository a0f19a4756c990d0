"""The WSGI server in operation: its metrics, read by Prometheus's own
parser; request ids in the access log, the response and the log's lines;
load shedding beyond --max-in-flight; reloads on SIGHUP that drop no
request under the load of 50 clients through lighttpd's mod_cgi and the
gateway; and workers replaced after --max-requests, one at a time."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import signal
import threading
import time
import unittest

import support
from support import (ServerProcess, connect, encode_request_stream,
                     exchange, parse_cgi, receive_all, request)
import harness  # from tests/, on the path that support sets
import web_cases
import web_server
from zedvarn.access_log import format_line
from zedvarn.request_id import request_id

PREFIX = "zedvarn_wsgi_"
SCRIPT_NAME = "/cgi-bin/" + web_cases.CGI_NAME
OPENMETRICS = support.OPENMETRICS


metrics_port = support.metrics_port
scrape = support.scrape
families = support.families
workers_of = support.workers_of


def metric(parsed, sample, **labels):
    """The value of the sample PREFIX + `sample` with exactly `labels`."""
    return support.metric(parsed, PREFIX + sample, **labels)


def start(case, *arguments, application="wsgi_apps:validated", **options):
    """A server that the test (or, from setUpClass, the class) ends."""
    server = ServerProcess(application, *arguments, **options)
    if isinstance(case, type):
        case.addClassCleanup(server.cleanup)
    else:
        case.addCleanup(server.cleanup)
    return server


def hold(port, flag):
    """A request to /wait that is answered once the file `flag` exists;
    returns the thread and the list that gets its answer."""
    answers = []
    thread = threading.Thread(target=lambda: answers.append(request(
        port, "/wait", query="file=" + flag)))
    thread.start()
    return thread, answers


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


class Metrics(Chain):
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
        status, _, body = parse_cgi(exchange(
            self.server.port, b"GET /metrics HTTP/1.1\r\n\r\n"))
        self.assertEqual(status, "400 Bad Request")

    def test_a_worker_that_dies_is_counted_restarted_and_not_in_flight(self):
        before = families(self.metrics)
        self.assertEqual(request(self.server.port, "/crash"), b"")

        def replaced():
            now = families(self.metrics)
            return (metric(now, "workers_restarted_total") ==
                    metric(before, "workers_restarted_total") + 1 and
                    metric(now, "workers") == 2)
        self.assertTrue(web_server.wait_until(replaced, support.TIMEOUT))
        after = families(self.metrics)
        self.assertEqual(metric(after, "workers_started_total"),
                         metric(before, "workers_started_total") + 1)
        # Its request never ended; it is not in flight once it is gone.
        self.assertEqual(metric(after, "requests_in_flight"), 0)
        response, body = self.fetch("GET", "/write")
        self.assertEqual((response.status, body), (200, b"first second third"))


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


class RequestIdsAndAccessLog(Chain):
    def test_every_request_has_its_id_in_its_lines(self):
        # In worker processes and in one process alike.
        for form, workers in (("text", "2"), ("json", "0")):
            with self.subTest(form=form):
                self.check_ids_and_lines(form, workers)

    def check_ids_and_lines(self, form, workers):
        log = os.path.join(self.work, "access-%s.log" % form)
        server = start(self, "--workers", workers, "--threads", "2",
                       "--access-log", log, "--access-log-format", form,
                       "--echo-request-id")
        self.route(server)
        response, _ = self.fetch("GET", "/write?a=1",
                                 headers={"X-Request-ID": "web-1.A_b"})
        self.assertEqual(response.getheader("X-Request-ID"), "web-1.A_b")
        response, _ = self.fetch("GET", "/write",
                                 headers={"X-Request-ID": "not valid"})
        made = response.getheader("X-Request-ID")
        self.assertRegex(made, r"\A[0-9a-f]{16}\Z")
        # A method and a path with control bytes, straight from a
        # scripted gateway; the answer's bytes as the log counts them.
        forged = request(server.port, "/a\nforged 200", method="G\x1bET")
        status = int(parse_cgi(forged)[0][:3])
        self.assertRegex(parse_cgi(forged)[1]["x-request-id"],
                         r"\A[0-9a-f]{16}\Z")
        self.assertTrue(web_server.wait_until(
            lambda: web_server.read_file(log).count(b"\n") == 3,
            support.TIMEOUT))
        lines = support.access_lines_of(web_server.read_file(log), [
            "web-1.A_b", made, parse_cgi(forged)[1]["x-request-id"]])
        if form == "json":
            records = [json.loads(line) for line in lines]
            self.assertEqual(sorted(records[0]), sorted([
                "time", "id", "method", "path", "status", "bytes",
                "duration"]))
            self.assertRegex(records[0]["time"],
                             r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")
            self.assertEqual(
                {key: records[0][key] for key in ("id", "method", "path",
                                                  "status")},
                {"id": "web-1.A_b", "method": "GET",
                 "path": SCRIPT_NAME + "/write?a=1", "status": 200})
            self.assertGreater(records[0]["bytes"], len(b"first second "
                                                        b"third"))
            self.assertEqual(records[1]["id"], made)
            self.assertEqual(
                (records[2]["method"], records[2]["path"],
                 records[2]["status"], records[2]["bytes"]),
                ("G\x1bET", SCRIPT_NAME + "/a\nforged 200", status,
                 len(forged)))
        else:
            self.assertRegex(
                lines[0], rb'\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z '
                rb'web-1\.A_b "GET /cgi-bin/zedvarn\.cgi/write\?a=1" 200 '
                rb'\d+ \d+\.\d{6}\Z')
            self.assertRegex(lines[1], rb"\A\S+ %s \"GET " % made.encode())
            self.assertIn(b'"G\\x1bET /cgi-bin/zedvarn.cgi/a\\x0aforged 200" '
                          b'%d %d ' % (status, len(forged)), lines[2])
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
        # Rotated: renamed away, then SIGHUP, and what comes next goes to
        # a new file while the old one keeps what it had.
        self.assertTrue(web_server.wait_until(
            lambda: b"env-9" in web_server.read_file(log), support.TIMEOUT))
        kept = web_server.read_file(log)
        os.rename(log, log + ".1")
        os.kill(server.pid, signal.SIGHUP)
        self.assertTrue(web_server.wait_until(lambda: os.path.exists(log),
                                              support.TIMEOUT))
        self.assertTrue(web_server.wait_until(
            lambda: self.fetch("GET", "/write", headers={
                "X-Request-ID": "after-rotation"}) and
            b"after-rotation" in web_server.read_file(log),
            support.TIMEOUT))
        self.assertTrue(web_server.read_file(log + ".1").startswith(kept))
        self.assertEqual(server.stop(), 0)


class Shedding(Chain):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = start(cls, "--workers", "2", "--threads", "2",
                           "--max-in-flight", "2", "--metrics", "127.0.0.1:0",
                           "--echo-request-id")
        cls.metrics = metrics_port(cls.server)
        cls.route(cls.server)

    def test_a_request_beyond_the_limit_is_answered_at_once(self):
        flag = os.path.join(self.work, "go")
        held = [hold(self.server.port, flag) for _ in range(2)]
        self.assertTrue(web_server.wait_until(
            lambda: metric(families(self.metrics), "requests_in_flight") == 2,
            support.TIMEOUT))
        before = families(self.metrics)
        body = os.urandom(100000)
        response, answer = self.fetch("POST", "/digest", body, headers={
            "X-Request-ID": "shed-1"})
        self.assertEqual(response.status, 503)
        self.assertEqual(response.getheader("Retry-After"), "1")
        self.assertEqual(response.getheader("X-Request-ID"), "shed-1")
        self.assertEqual(answer, b"Too busy: 2 requests in flight already.\n")
        # The refused request is counted once it has been dropped, which
        # may end after the gateway has had the answer.
        shed_5xx = metric(before, "requests_total", status="5xx") + 1
        self.assertTrue(web_server.wait_until(
            lambda: metric(families(self.metrics), "requests_total",
                           status="5xx") >= shed_5xx, support.TIMEOUT))
        after = families(self.metrics)
        self.assertEqual(metric(after, "requests_shed_total") -
                         metric(before, "requests_shed_total"), 1)
        self.assertEqual(metric(after, "requests_total", status="5xx") -
                         metric(before, "requests_total", status="5xx"), 1)
        self.assertEqual(metric(after, "requests_in_flight"), 2)
        # Once those end there is room again.
        open(flag, "w").close()
        for thread, answers in held:
            thread.join(support.TIMEOUT)
            self.assertEqual(parse_cgi(answers[0])[0], "200 OK")
        response, answer = self.fetch("POST", "/digest", body)
        self.assertEqual((response.status, answer), (200, b"%d %s" % (
            len(body), hashlib.sha256(body).hexdigest().encode())))


RELOADED_APP = """import wsgi_apps

VERSION = %r


def application(environ, start_response):
    if environ["PATH_INFO"] == "/version":
        return wsgi_apps.text(start_response, VERSION.encode())
    return wsgi_apps.validated(environ, start_response)
"""
BROKEN_APP = "import wsgi_apps\nraise RuntimeError('half deployed')\n"


class Reloads(Chain):
    """SIGHUP replaces every worker, which imports the application anew;
    under the load of 50 clients through lighttpd and the gateway no
    request fails."""

    CLIENTS = 50
    RELOADS = 10

    def start_reloadable(self, *arguments):
        directory = web_server.private_directory("zedvarn-wsgi-app-")
        self.addCleanup(lambda: shutil.rmtree(directory, True))
        self.module = os.path.join(directory, "reloaded_app.py")
        self.deploy(RELOADED_APP % "v0")
        return start(self, "--workers", "2", "--threads", "2", *arguments,
                     application="reloaded_app:application", cwd=directory,
                     env={"PYTHONDONTWRITEBYTECODE": "1"})

    def deploy(self, text):
        with open(self.module + ".new", "w") as module:
            module.write(text)
        os.replace(self.module + ".new", self.module)

    def reload(self, server):
        done = server.log().count("reloaded:")
        os.kill(server.pid, signal.SIGHUP)
        self.assertTrue(web_server.wait_until(
            lambda: server.log().count("reloaded:") > done, support.TIMEOUT),
            server.log()[-3000:])

    def test_reloads_under_load_drop_nothing(self):
        server = self.start_reloadable("--metrics", "127.0.0.1:0")
        port = metrics_port(server)
        self.route(server)
        before = workers_of(server)
        self.assertEqual(len(before), 2)
        # A request begun before the first reload is answered by its old
        # worker after it.
        flag = os.path.join(self.work, "go")
        held, held_answer = [], []
        held.append(threading.Thread(target=lambda: held_answer.append(
            self.fetch("GET", "/wait?file=" + flag))))
        held[0].start()
        server.wait_for_log("waiting for")
        stop = threading.Event()
        failures = []
        answered = [0] * self.CLIENTS

        def client(index):
            count = 0
            while not stop.is_set():
                body = b"client %d request %d" % (index, count)
                try:
                    response, answer = self.fetch("POST", "/digest", body)
                    expected = b"%d %s" % (len(body), hashlib.sha256(
                        body).hexdigest().encode())
                    if (response.status, answer) != (200, expected):
                        failures.append((index, response.status,
                                         answer[:200]))
                except OSError as error:
                    failures.append((index, repr(error)))
                count += 1
                answered[index] = count

        clients = [threading.Thread(target=client, args=(index,))
                   for index in range(self.CLIENTS)]
        for thread in clients:
            thread.start()
        try:
            for number in range(1, self.RELOADS + 1):
                self.deploy(RELOADED_APP % ("v%d" % number))
                self.reload(server)
                if number == 1:
                    open(flag, "w").close()
                time.sleep(0.2)     # a little load on each generation
        finally:
            stop.set()
            for thread in clients + held:
                thread.join(support.TIMEOUT)
        self.assertEqual(failures, [])
        self.assertTrue(all(answered), answered)
        response, answer = held_answer[0]
        self.assertEqual(response.status, 200)
        self.assertIn(int(answer.split()[1]), before)
        self.assertTrue(web_server.wait_until(
            lambda: len(workers_of(server)) == 2, support.TIMEOUT))
        self.assertFalse(before & workers_of(server),
                         "the workers were not replaced")
        self.assertEqual(self.fetch("GET", "/version")[1], b"v10")
        parsed = families(port)
        self.assertEqual(metric(parsed, "workers_started_total"),
                         2 + 2 * self.RELOADS)
        self.assertEqual(metric(parsed, "workers_restarted_total"), 0)
        log = server.log()
        self.assertEqual(log.count("reloaded:"), self.RELOADS)
        for unexpected in ("starting another", "given up", "did not stop",
                           "Traceback"):
            self.assertNotIn(unexpected, log)
        self.assertEqual(server.stop(), 0)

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


class MaxRequests(unittest.TestCase):
    def test_workers_are_replaced_one_at_a_time_after_about_n_requests(self):
        least, jitter = 5, 3
        server = start(self, "--workers", "2", "--max-requests", str(least),
                       "--max-requests-jitter", str(jitter), "--metrics",
                       "127.0.0.1:0")
        port = metrics_port(server)
        kept = {}
        sent = 0
        while server.log().count("serves in place of") < 4 and sent < 5000:
            status, _, body = parse_cgi(request(server.port, "/leak"))
            self.assertEqual(status, "200 OK")
            pid, count = map(int, body.split())
            kept.setdefault(pid, []).append(count)
            sent += 1
        log = server.log()
        # A new process has none of what the one it replaced kept.
        for pid, counts in kept.items():
            self.assertEqual(counts, list(range(1, len(counts) + 1)), pid)
        asked = [(int(pid), int(count)) for pid, count in re.findall(
            r"worker (\d+) served (\d+) requests; asking for its "
            r"replacement", log)]
        self.assertGreaterEqual(len(asked), 4)
        for pid, count in asked:
            self.assertGreaterEqual(count, least)
            self.assertLessEqual(count, least + jitter)
            self.assertGreaterEqual(len(kept[pid]), count)
        # One replacement at a time: each starts, then serves, before the
        # next starts.
        events = re.findall(r"worker (\d+) (replaces|serves in place of) "
                            r"worker (\d+)", log)
        for index, (new, kind, old) in enumerate(events):
            if index % 2 == 0:
                self.assertEqual(kind, "replaces", events)
            else:
                self.assertEqual((new, kind, old), (
                    events[index - 1][0], "serves in place of",
                    events[index - 1][2]), events)

        def settled():
            text = server.log()
            parsed = families(port)
            return (text.count("asking for its replacement") ==
                    text.count("serves in place of") and
                    metric(parsed, "workers") == 2)
        self.assertTrue(web_server.wait_until(settled, support.TIMEOUT))
        parsed = families(port)
        self.assertEqual(metric(parsed, "workers_started_total"),
                         2 + server.log().count("serves in place of"))
        self.assertEqual(metric(parsed, "workers_restarted_total"), 0)
        self.assertNotIn("starting another", server.log())
        self.assertEqual(server.stop(), 0)

    def test_a_replaced_worker_finishes_its_requests(self):
        work = web_server.private_directory("zedvarn-wsgi-replace-")
        self.addCleanup(lambda: shutil.rmtree(work, True))
        flag = os.path.join(work, "go")
        server = start(self, "--workers", "1", "--threads", "2",
                       "--max-requests", "3")
        thread, held = hold(server.port, flag)
        server.wait_for_log("waiting for")
        old = {int(parse_cgi(request(server.port, "/pid"))[2])
               for _ in range(3)}
        self.assertEqual(len(old), 1)
        old_pid = old.pop()
        server.wait_for_log(r"worker \d+ serves in place of worker %d" %
                            old_pid)
        # Told to stop, the old worker takes no more connections.
        answered = []

        def by_another():
            status, _, body = parse_cgi(request(server.port, "/pid"))
            answered.append(status)
            return int(body) != old_pid
        self.assertTrue(web_server.wait_until(by_another, support.TIMEOUT))
        self.assertEqual(set(answered), {"200 OK"})
        self.assertTrue(thread.is_alive(), "the held request was dropped")
        open(flag, "w").close()
        thread.join(support.TIMEOUT)
        self.assertEqual(parse_cgi(held[0])[2], b"waited %d" % old_pid)
        server.wait_for_log(r"worker %d stopped \(exit status 0\)" % old_pid)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
