"""zedvarn-fcgi in operation: its metrics, read by Prometheus's own parser;
request ids and the access log; the trace's request ids; load shedding
beyond --max-in-flight; and reloads on SIGHUP that drop no request under
load through nginx."""

import errno
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

import fcgi_support as support
import harness
import web_cases
import web_server

FAMILY = "zedvarn_fcgi_"


def scrape(port, openmetrics=False):
    headers = {"Accept": "application/openmetrics-text; version=1.0.0"} \
        if openmetrics else {}
    request = urllib.request.Request("http://127.0.0.1:%d/metrics" % port,
                                     headers=headers)
    with urllib.request.urlopen(request, timeout=support.HTTP_TIMEOUT) as reply:
        return reply.headers.get("Content-Type"), reply.read()


class OperationsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-operations-")

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    def start_on_port(self, *arguments):
        server = self.environment.start_bound_responder(arguments)
        self.addCleanup(server.stop)
        return server.process, ("127.0.0.1", server.port)

    def log(self):
        return support.read_file(self.environment.path("responder.err"))

    def test_metrics_count_what_was_sent(self):
        metrics_port = web_server.free_port()
        responder, address = self.start_on_port(
            "--workers", "2", "--metrics", "127.0.0.1:%d" % metrics_port)
        sent = {("ok", "2xx"): 6, ("error_8", "5xx"): 3, ("error_4", "5xx"): 2}
        for _ in range(6):
            support.fastcgi_request(address, support.cgi_params(b"/keys"))
        for _ in range(3):
            support.fastcgi_request(address, support.cgi_params(b"/nowhere"))
        for _ in range(2):
            support.fastcgi_request(address, support.cgi_params(b"/down"))
        support.fastcgi_request(address,
                                support.cgi_params(b"/reply", b"redirect"))
        sent[("ok", "3xx")] = 1
        total = sum(sent.values())

        content_type, text = scrape(metrics_port)
        self.assertEqual(content_type,
                         "text/plain; version=0.0.4; charset=utf-8")
        families = harness.parse_metrics(text)
        for (outcome, status), count in sent.items():
            self.assertEqual(harness.metric_value(
                families, FAMILY + "requests", FAMILY + "requests_total",
                outcome=outcome, status=status), count, (outcome, status))
        self.assertEqual(families[FAMILY + "requests"]["type"], "counter")
        self.assertEqual(harness.metric_value(
            families, FAMILY + "request_duration_seconds",
            FAMILY + "request_duration_seconds_count"), total)
        self.assertEqual(harness.metric_value(
            families, FAMILY + "request_duration_seconds",
            FAMILY + "request_duration_seconds_bucket", le="+Inf"), total)
        # Relayed answers waited for their server; failed connects did not.
        self.assertEqual(harness.metric_value(
            families, FAMILY + "upstream_wait_seconds",
            FAMILY + "upstream_wait_seconds_count"), 7)
        self.assertGreaterEqual(harness.metric_value(
            families, FAMILY + "connections_accepted",
            FAMILY + "connections_accepted_total"), total)
        self.assertEqual(harness.metric_value(
            families, FAMILY + "requests_in_flight",
            FAMILY + "requests_in_flight"), 0)
        self.assertEqual(harness.metric_value(
            families, FAMILY + "workers", FAMILY + "workers"), 2)
        self.assertEqual(harness.metric_value(
            families, FAMILY + "workers_started",
            FAMILY + "workers_started_total"), 2)
        self.assertGreater(harness.metric_value(
            families, FAMILY + "listen_queue_limit",
            FAMILY + "listen_queue_limit"), 0)
        for name, family in families.items():
            self.assertTrue(family["documentation"], name)

        # OpenMetrics for the scraper that asks for it, and nothing but
        # GET /metrics on that socket.
        content_type, text = scrape(metrics_port, openmetrics=True)
        self.assertTrue(content_type.startswith(
            "application/openmetrics-text; version=1.0.0"), content_type)
        self.assertTrue(text.endswith(b"# EOF\n"))
        families = harness.parse_metrics(text, openmetrics=True)
        self.assertEqual(harness.metric_value(
            families, FAMILY + "requests", FAMILY + "requests_total",
            outcome="ok", status="2xx"), 6)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen("http://127.0.0.1:%d/other" % metrics_port,
                                   timeout=support.HTTP_TIMEOUT)
        self.assertEqual(refused.exception.code, 404)
        with self.assertRaises((OSError, EOFError)):
            support.fastcgi_request(("127.0.0.1", metrics_port),
                                    support.cgi_params(b"/keys"), timeout=5)

    def test_an_access_log_that_takes_no_lines_is_said_once(self):
        # /dev/full fails every write (ENOSPC): the requests are answered,
        # and the responder's log says so once, not once a request.
        responder, address = self.start_on_port(
            "--workers", "1", "--access-log", "/dev/full")
        for _ in range(5):
            self.assertEqual(support.fastcgi_request(
                address, support.cgi_params(b"/keys")).app_status, 0)
        said = (b"zedvarn-fcgi: cannot write the access log '/dev/full': "
                + os.strerror(errno.ENOSPC).encode() + b"\n")
        self.assertTrue(web_server.wait_until(lambda: said in self.log(),
                                              5.0), self.log())
        self.assertEqual(self.log().count(b"cannot write the access log"), 1)

    def test_an_access_log_whose_reader_stalls_holds_up_no_request(self):
        # The access log on standard error, a pipe that nobody reads and
        # that is full: the lines are dropped, and each request is still
        # answered, on new connections and on a kept one.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        port = web_server.free_port()
        responder = subprocess.Popen(
            [support.FCGI_BINARY, "--bind", "127.0.0.1:%d" % port,
             "--workers", "1", "--access-log", "-"],
            cwd=self.environment.gateway_dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        self.addCleanup(support.stop_process, responder)
        address = ("127.0.0.1", port)
        self.assertTrue(web_server.wait_until(
            lambda: web_server.accepts(port), 10.0))
        for _ in range(5):
            self.assertEqual(support.fastcgi_request(
                address, support.cgi_params(b"/keys"),
                timeout=10.0).app_status, 0)
        with socket.create_connection(address) as kept:
            kept.settimeout(10.0)
            for _ in range(5):
                kept.sendall(support.encode_request(
                    support.cgi_params(b"/keys"), keep=True))
                self.assertEqual(support.read_reply(kept).app_status, 0)

    def test_request_ids_in_the_access_log_and_the_trace(self):
        for form in ("text", "json"):
            with self.subTest(form=form):
                log = self.environment.path("access-%s.log" % form)
                responder, address = self.start_on_port(
                    "--access-log", log, "--access-log-format", form)
                support.fastcgi_request(address, support.cgi_params(
                    b"/keys", b"a=1", HTTP_X_REQUEST_ID=b"web-1.A_b"))
                support.fastcgi_request(address, support.cgi_params(
                    b"/keys", HTTP_X_REQUEST_ID=b"not valid"))
                support.fastcgi_request(address, support.cgi_params(
                    b"/a\nforged 200", REQUEST_METHOD=b"G\x1bET"))
                self.assertTrue(web_server.wait_until(
                    lambda: support.read_file(log).count(b"\n") == 3, 5.0))
                # A line is written once its answer has gone, so two workers
                # may write the lines of requests one after another in either
                # order: they are taken in the order the requests were sent.
                lines = sorted(support.read_file(log).splitlines(),
                               key=lambda line: (b"web-1.A_b" not in line,
                                                 b"forged" in line))
                if form == "json":
                    records = [json.loads(line) for line in lines]
                    self.assertEqual(records[0]["id"], "web-1.A_b")
                    self.assertEqual(records[0]["method"], "GET")
                    self.assertEqual(records[0]["path"], "/gateway/keys?a=1")
                    self.assertEqual(records[0]["status"], 200)
                    self.assertGreater(records[0]["bytes"], 0)
                    self.assertRegex(records[1]["id"], "^[0-9a-f]{16}$")
                    self.assertEqual(records[2]["path"],
                                     "/gateway/a\nforged 200")
                    self.assertEqual(records[2]["method"], "G\x1bET")
                    self.assertEqual(records[2]["status"], 500)
                else:
                    self.assertRegex(
                        lines[0], rb'^\d{4}-\d\d-\d\dT[\d:.]+Z web-1\.A_b '
                        rb'"GET /gateway/keys\?a=1" 200 \d+ \d+\.\d{6}$')
                    self.assertRegex(lines[1], rb"^\S+ [0-9a-f]{16} ")
                    self.assertIn(b'"G\\x1bET /gateway/a\\x0aforged 200" 500',
                                  lines[2])
                # Rotated: renamed away, then SIGHUP; the new workers write
                # to a new file.
                before = support.read_file(log)
                os.rename(log, log + ".1")
                responder.send_signal(signal.SIGHUP)
                self.assertTrue(web_server.wait_until(
                    lambda: os.path.exists(log), 5.0))
                self.assertTrue(web_server.wait_until(
                    lambda: support.fastcgi_request(address, support.cgi_params(
                        b"/keys", HTTP_X_REQUEST_ID=b"after-rotation"))
                    and b"after-rotation" in support.read_file(log), 10.0))
                # Until they end, the old workers go on with the old file.
                self.assertTrue(
                    support.read_file(log + ".1").startswith(before))

        # traceRequestId on: the trace of a request begins with the same id.
        with open(self.environment.config_path) as cnf:
            original = cnf.read()
        self.addCleanup(self._write_config, original)
        self._write_config("debug on\ntraceRequestId on\n" + original)
        _, address = self.start_on_port()
        support.fastcgi_request(address, support.cgi_params(
            b"/keys", HTTP_X_REQUEST_ID=b"traced-7"))
        trace = os.path.join(self.environment.gateway_dir, "zedvarn.dbg")
        self.addCleanup(lambda: os.path.exists(trace) and os.unlink(trace))
        messages = [message for _, message in harness.trace_lines(
            support.read_file(trace))]
        self.assertTrue(messages)
        self.assertTrue(all(message.startswith(b"traced-7: ")
                            for message in messages), messages)

    def test_requests_beyond_the_limit_are_answered_at_once(self):
        metrics_port = web_server.free_port()
        responder, address = self.start_on_port(
            "--max-in-flight", "3", "--metrics", "127.0.0.1:%d" % metrics_port)
        hung = []
        for _ in range(3):
            connection = socket.create_connection(address)
            self.addCleanup(connection.close)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/hang")))
            hung.append(connection)
        self.assertTrue(web_server.wait_until(
            lambda: support.requests_in_flight(
                responder.pid, self.environment.apps) == 3, 10.0))
        body = b"x" * 100000
        started = time.monotonic()
        reply = support.fastcgi_request(
            address, support.cgi_params(b"/echo", body=body), body)
        self.assertLess(time.monotonic() - started, 10.0)
        self.assertTrue(reply.stdout.startswith(b"Status: 503 Unavailable\n"),
                        reply.stdout[:100])
        self.assertIn(b"error 20", reply.stdout)
        self.assertEqual(reply.stderr, harness.error_line(
            20, 3, program=support.FCGI_BINARY.encode()))
        self.assertEqual(reply.app_status, 1)

        # Its page does not wait for a body that is slow to come, nor does
        # the request count as in flight meanwhile; the body is taken after
        # it, and the connection serves on.
        connection = socket.create_connection(address)
        self.addCleanup(connection.close)
        connection.settimeout(support.HTTP_TIMEOUT)
        head = support.encode_request(
            support.cgi_params(b"/echo", body=body), keep=True)[:-8]
        connection.sendall(head + support.record(support.FCGI_STDIN, b"x"))
        page = b""
        while b"</html>" not in page.lower():
            kind, _, content = support.read_record(connection)
            if kind == support.FCGI_STDOUT:
                page += content
        self.assertTrue(page.startswith(b"Status: 503 Unavailable\n"), page)

        def counts():
            families = harness.parse_metrics(scrape(metrics_port)[1])
            return (harness.metric_value(families, FAMILY + "requests_shed",
                                         FAMILY + "requests_shed_total"),
                    harness.metric_value(families,
                                         FAMILY + "requests_in_flight",
                                         FAMILY + "requests_in_flight"))
        # It leaves the count just after its page has gone.
        web_server.wait_until(lambda: counts() == (2, 3), 5.0)
        self.assertEqual(counts(), (2, 3))
        connection.sendall(b"".join(
            support.record(support.FCGI_STDIN, body[at:at + 60000])
            for at in range(1, len(body), 60000)) +
            support.record(support.FCGI_STDIN))
        self.assertEqual(support.read_reply(connection).app_status, 1)
        connection.sendall(support.encode_request(
            support.cgi_params(b"/keys"), keep=True))
        self.assertEqual(support.read_reply(connection).app_status, 1)
        # Once one ends, there is room again.
        hung[0].close()
        self.assertTrue(web_server.wait_until(lambda: support.fastcgi_request(
            address, support.cgi_params(b"/keys")).app_status == 0, 10.0))

    def test_requests_of_a_killed_worker_leave_the_counts(self):
        # Three requests held in flight, up to the limit, when their worker
        # is killed: once it is replaced the gauge is back to 0 and the
        # limit has room again.
        metrics_port = web_server.free_port()
        responder, address = self.start_on_port(
            "--workers", "1", "--max-in-flight", "3",
            "--metrics", "127.0.0.1:%d" % metrics_port)
        for _ in range(3):
            connection = socket.create_connection(address)
            self.addCleanup(connection.close)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/hang")))

        def gauges():
            families = harness.parse_metrics(scrape(metrics_port)[1])
            return tuple(harness.metric_value(families, FAMILY + name,
                                              FAMILY + name)
                         for name in ("requests_in_flight", "workers"))
        self.assertTrue(web_server.wait_until(lambda: gauges() == (3, 1),
                                              10.0), gauges())
        worker = support.only_worker(responder.pid)
        os.kill(worker, signal.SIGKILL)
        self.assertTrue(web_server.wait_until(
            lambda: support.children_of(responder.pid) not in ([], [worker]),
            10.0))
        self.assertTrue(web_server.wait_until(lambda: gauges() == (0, 1),
                                              10.0), gauges())
        for _ in range(4):
            self.assertEqual(support.fastcgi_request(
                address, support.cgi_params(b"/keys")).app_status, 0)

    def test_silent_scrapers_hold_up_nothing(self):
        # Connections to the metrics port that send nothing, more than are
        # taken at once: the supervisor still replaces a killed worker at
        # once, answers a scrape, and stops on SIGTERM.
        metrics_port = web_server.free_port()
        responder, address = self.start_on_port(
            "--workers", "1", "--metrics", "127.0.0.1:%d" % metrics_port)
        self.assertIn(b"requests_total", scrape(metrics_port)[1])
        for _ in range(40):
            silent = socket.create_connection(("127.0.0.1", metrics_port))
            self.addCleanup(silent.close)
        worker = support.only_worker(responder.pid)
        os.kill(worker, signal.SIGKILL)
        self.assertTrue(web_server.wait_until(
            lambda: support.children_of(responder.pid) not in ([], [worker]),
            2.0), "the worker was not replaced")
        self.assertEqual(support.fastcgi_request(
            address, support.cgi_params(b"/keys")).app_status, 0)
        self.assertIn(b"requests_total", scrape(metrics_port)[1])
        started = time.monotonic()
        responder.send_signal(signal.SIGTERM)
        self.assertEqual(responder.wait(support.STOP_TIMEOUT), 0)
        self.assertLess(time.monotonic() - started, 2.0)

    def test_a_stop_finishes_requests_begun_and_a_reload_keeps_connections(
            self):
        # A request whose head is half sent when the signal comes is in
        # flight: its worker waits for the rest and answers it. A kept
        # connection between requests goes on in the new workers at a
        # reload, and is closed at a stop.
        for stop, kept_survives in ((signal.SIGTERM, False),
                                    (signal.SIGHUP, True)):
            with self.subTest(signal=stop.name):
                responder, address = self.start_on_port("--workers", "1")
                self.assertTrue(web_server.wait_until(
                    lambda: support.children_of(responder.pid), 10.0))
                old = support.children_of(responder.pid)
                kept = socket.create_connection(address)
                begun = socket.create_connection(address)
                for connection in (kept, begun):
                    self.addCleanup(connection.close)
                    connection.settimeout(support.HTTP_TIMEOUT)
                request = support.encode_request(
                    support.cgi_params(b"/keys"), keep=True)
                kept.sendall(request)
                self.assertEqual(support.read_reply(kept).app_status, 0)
                begun.sendall(request[:40])
                time.sleep(0.3)  # read by the worker
                responder.send_signal(stop)
                time.sleep(0.5)
                begun.sendall(request[40:])
                self.assertEqual(support.read_reply(begun).app_status, 0)
                if kept_survives:
                    self.assertTrue(web_server.wait_until(
                        lambda: old[0] not in
                        support.children_of(responder.pid), 10.0))
                    kept.sendall(request)
                    reply = support.read_reply(kept)
                    self.assertEqual(reply.app_status, 0, reply.stderr)
                else:
                    self.assertEqual(responder.wait(support.STOP_TIMEOUT), 0)
                    self.assertEqual(kept.recv(1), b"")

    def _write_config(self, text):
        with open(self.environment.config_path, "w") as cnf:
            cnf.write(text)


class ReloadTest(web_server.ServerTestCase):
    """SIGHUP replaces every worker; under the load of 50 clients through
    nginx, on kept connections and without, no request fails."""

    CLIENTS = 50
    RELOADS = 10

    @classmethod
    def setUpClass(cls):
        program = harness.require_tool("nginx")
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-reload-")
        cls.addClassCleanup(cls.environment.stop)
        cls.responder = cls.environment.start_bound_responder(
            ["--workers", "2"])
        cls.addClassCleanup(cls.responder.stop)
        address = "127.0.0.1:%d" % cls.responder.port
        environment = cls.environment
        shutil.copy("/etc/nginx/fastcgi_params",
                    environment.path("fastcgi_params"))
        upstream = support.fill_template("nginx-upstream.conf.in",
                                         FCGI_ADDRESS=address)
        server = (support.fill_template("nginx-keep-conn.conf.in") +
                  support.fill_template("nginx.conf.in",
                                        FCGI_ADDRESS=address).replace(
                      "/gateway", "/direct"))
        error_log = environment.path("nginx-error.log")
        temporary = environment.path("nginx-temp")
        os.mkdir(temporary)
        configuration = environment.path("nginx.conf")

        def prepare(port):
            with open(configuration, "w") as conf:
                conf.write(web_server.nginx_configuration(
                    port, environment.path("nginx.pid"), error_log, temporary,
                    user=("root", "root") if support.IS_ROOT else None,
                    http="    access_log off;\n" + upstream, server=server))
            return [program, "-p", environment.work, "-c", configuration,
                    "-e", error_log]

        cls.port = cls.start_server("nginx", prepare, environment.work,
                                    logs=[error_log]).port
        cls.servers = list(cls.servers) + [cls.responder]

    def test_reloads_under_load_drop_nothing(self):
        responder = self.responder.process
        before = set(support.children_of(responder.pid))
        stop = threading.Event()
        failures = []
        answered = [0]
        lock = threading.Lock()

        def client(index):
            prefix = "/gateway" if index % 2 == 0 else "/direct"
            count = 0
            while not stop.is_set():
                body = b"client %d request %d" % (index, count)
                try:
                    response, echoed = web_cases.request(
                        self.port, "POST", prefix + "/echo", body)
                    if (response.status, echoed) != (200, body):
                        failures.append((index, response.status, echoed[:80]))
                except OSError as error:
                    failures.append((index, repr(error)))
                count += 1
                with lock:
                    answered[0] += 1

        threads = [threading.Thread(target=client, args=(index,))
                   for index in range(self.CLIENTS)]
        for thread in threads:
            thread.start()
        try:
            for _ in range(self.RELOADS):
                time.sleep(0.4)
                responder.send_signal(signal.SIGHUP)
            time.sleep(0.4)
        finally:
            stop.set()
            for thread in threads:
                thread.join(support.HTTP_TIMEOUT)
        nginx_errors = [line for line in support.read_file(
            self.environment.path("nginx-error.log")).decode(
                errors="replace").splitlines() if "[error]" in line]
        self.assertEqual(failures, [], "\n".join(nginx_errors[:10]))
        self.assertGreater(answered[0], self.CLIENTS * self.RELOADS)
        after = set(support.children_of(responder.pid))
        self.assertEqual(len(after), 2)
        self.assertFalse(before & after, "the workers were not replaced")
        self.assertIn(b"reloading", support.read_file(
            self.environment.path("responder.err")))
        self.assertNotIn(b"ended unexpectedly", support.read_file(
            self.environment.path("responder.err")))


if __name__ == "__main__":
    unittest.main()
