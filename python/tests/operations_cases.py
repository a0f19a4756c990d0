"""What the operations tests of the WSGI and the ASGI server share: a
server of either kind started for a test and its metrics read by name, and
the cases both servers must pass alike (a worker that dies, in the counts;
load shedding; request ids in the access log and its rotation; reloads
under load; workers replaced after --max-requests; a response cut short
by a stop or a reload). A test module binds
them to its server with a ServerKind: its classes take a case class
first, then the TestCase class it names, and set `kind`."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import support
from support import ServerProcess, parse_cgi, request
import harness  # from tests/, on the path that support sets
import web_server


class ServerKind:
    """One of the Python servers: `module` run with `application`, its
    metrics named with `prefix`; `two_at_once` are the options that let one
    worker serve two requests at once (threads for a WSGI worker; an ASGI
    worker's event loop needs none)."""

    def __init__(self, name: str, module: str, application: str,
                 prefix: str, two_at_once: tuple[str, ...] = ()) -> None:
        self.name = name
        self.module = module
        self.application = application
        self.prefix = prefix
        self.two_at_once = two_at_once

    def start(self, case, *arguments, application=None, **options):
        """A server that the test (or, from setUpClass, the class) ends."""
        server = ServerProcess(application or self.application, *arguments,
                               module=self.module, **options)
        if isinstance(case, type):
            case.addClassCleanup(server.cleanup)
        else:
            case.addCleanup(server.cleanup)
        return server

    def metric(self, parsed, sample, **labels):
        """The value of the sample prefix + `sample` with exactly
        `labels`."""
        return support.metric(parsed, self.prefix + sample, **labels)


def hold(port, flag):
    """A request to /wait that is answered once the file `flag` exists;
    returns the thread and the list that gets its answer."""
    answers = []
    thread = threading.Thread(target=lambda: answers.append(request(
        port, "/wait", query="file=" + flag)))
    thread.start()
    return thread, answers


class DeadWorkerCase:
    """Needs `server` and its `metrics` port, and fetch() through the
    gateway (support.GatewayChain)."""

    def test_a_worker_that_dies_is_counted_restarted_and_not_in_flight(self):
        metric = self.kind.metric
        before = support.families(self.metrics)
        self.assertEqual(request(self.server.port, "/crash"), b"")

        def replaced():
            now = support.families(self.metrics)
            return (metric(now, "workers_restarted_total") ==
                    metric(before, "workers_restarted_total") + 1 and
                    metric(now, "workers") == 2)
        self.assertTrue(web_server.wait_until(replaced, support.TIMEOUT))
        after = support.families(self.metrics)
        self.assertEqual(metric(after, "workers_started_total"),
                         metric(before, "workers_started_total") + 1)
        # Its request never ended; it is not in flight once it is gone.
        self.assertEqual(metric(after, "requests_in_flight"), 0)
        response, body = self.fetch("GET", "/write")
        self.assertEqual((response.status, body), (200, b"first second third"))


class SheddingCases:
    """Needs support.GatewayChain after it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = cls.kind.start(cls, "--workers", "2",
                                    *cls.kind.two_at_once, "--max-in-flight",
                                    "2", "--metrics", "127.0.0.1:0",
                                    "--echo-request-id")
        cls.metrics = support.metrics_port(cls.server)
        cls.route(cls.server)

    def test_a_request_beyond_the_limit_is_answered_at_once(self):
        metric = self.kind.metric
        flag = os.path.join(self.work, "go")
        held = [hold(self.server.port, flag) for _ in range(2)]
        self.assertTrue(web_server.wait_until(
            lambda: metric(support.families(self.metrics),
                           "requests_in_flight") == 2, support.TIMEOUT))
        before = support.families(self.metrics)
        body = os.urandom(100000)
        response, answer = self.fetch("POST", "/digest", body, headers={
            "X-Request-ID": "shed-1"})
        self.assertEqual(response.status, 503)
        self.assertEqual(response.getheader("Retry-After"), "1")
        self.assertEqual(response.getheader("X-Request-ID"), "shed-1")
        self.assertEqual(answer, b"Too busy: 2 requests in flight already.\n")
        # The refused request is counted once its body has been read and
        # dropped, which may end after the gateway has had the answer.
        shed_5xx = metric(before, "requests_total", status="5xx") + 1
        self.assertTrue(web_server.wait_until(
            lambda: metric(support.families(self.metrics), "requests_total",
                           status="5xx") >= shed_5xx, support.TIMEOUT))
        after = support.families(self.metrics)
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


class AccessLogCases:
    """Needs support.GatewayChain."""

    def check_request_lines(self, form, workers):
        """Starts a server that writes its access log in `form` and has
        three requests' lines checked; returns it and the log's path."""
        log = os.path.join(self.work, "access-%s.log" % form)
        server = self.kind.start(self, "--workers", workers,
                                 *self.kind.two_at_once, "--access-log", log,
                                 "--access-log-format", form,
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
                 "path": self.SCRIPT_NAME + "/write?a=1", "status": 200})
            self.assertGreater(records[0]["bytes"], len(b"first second "
                                                        b"third"))
            self.assertEqual(records[1]["id"], made)
            self.assertEqual(
                (records[2]["method"], records[2]["path"],
                 records[2]["status"], records[2]["bytes"]),
                ("G\x1bET", self.SCRIPT_NAME + "/a\nforged 200", status,
                 len(forged)))
        else:
            self.assertRegex(
                lines[0], rb'\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z '
                rb'web-1\.A_b "GET /cgi-bin/zedvarn\.cgi/write\?a=1" 200 '
                rb'\d+ \d+\.\d{6}\Z')
            self.assertRegex(lines[1], rb"\A\S+ %s \"GET " % made.encode())
            self.assertIn(b'"G\\x1bET /cgi-bin/zedvarn.cgi/a\\x0aforged 200" '
                          b'%d %d ' % (status, len(forged)), lines[2])
        return server, log

    def check_rotation(self, server, log):
        """Rotated: renamed away, then SIGHUP, and what comes next goes
        to a new file while the old one keeps what it had; then the
        server stops."""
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


# The head of a deployed module whose import waits for ever in the first
# worker that takes the file %r (which it removes), in no other.
HANGS_ONCE = """import os
import time

if os.path.exists(%r):
    os.remove(%r)
    time.sleep(3600)
"""

# The head of a deployed module that the first worker imports at once,
# leaving the file %r, and every other once the file %r exists.
SLOW_AFTER_FIRST = """import os
import time

if os.path.exists(%r):
    while not os.path.exists(%r):
        time.sleep(0.01)
else:
    open(%r, "w").close()
"""


class ReloadCases:
    """SIGHUP replaces every worker; under the load of 50 clients through
    lighttpd and the gateway no request fails. Needs
    support.GatewayChain after it, `reloaded_app` (a module's text with a
    %r for its version) and `reloaded_application` (its MODULE:APP), and
    may add to what a test checks with the hooks below."""

    CLIENTS = 50
    RELOADS = 10

    def start_reloadable(self, *arguments, text=None, **options):
        """A server of two workers whose application is a module of its
        own, `text` or else deployed as version "v0"; deploy() changes
        it. `options` are ServerProcess's."""
        directory = os.path.dirname(self.app_module())
        self.deploy(text or self.reloaded_app % "v0")
        return self.kind.start(
            self, "--workers", "2", *self.kind.two_at_once, *arguments,
            application=self.reloaded_application, cwd=directory,
            env={"PYTHONDONTWRITEBYTECODE": "1"}, **options)

    def deploy(self, text):
        with open(self.module + ".new", "w") as module:
            module.write(text)
        os.replace(self.module + ".new", self.module)

    def app_module(self):
        """The path of the application's module (in a directory of this
        test's own)."""
        if getattr(self, "module", None) is None:
            directory = web_server.private_directory(
                "zedvarn-%s-app-" % self.kind.name)
            self.addCleanup(lambda: shutil.rmtree(directory, True))
            self.module = os.path.join(directory, "reloaded_app.py")
        return self.module

    def beside_module(self, name):
        """The path `name` in the directory of the deployed module."""
        return os.path.join(os.path.dirname(self.app_module()), name)

    def deploy_hanging_once(self, version):
        """Deploys `reloaded_app` as `version`, whose import waits for
        ever in the first worker that imports it (a database that does not
        answer its first connection), and in no other."""
        flag = self.beside_module("hang")
        open(flag, "w").close()
        self.deploy(HANGS_ONCE % (flag, flag) + self.reloaded_app % version)
        return flag

    def answering_pid(self, port):
        status, _, body = parse_cgi(request(port, "/pid"))
        self.assertEqual(status, "200 OK")
        return int(body)

    def test_a_reload_that_hangs_is_given_up_and_restarts_go_on(self):
        server = self.start_reloadable("--start-timeout", "8")
        self.assertTrue(web_server.wait_until(
            lambda: len(support.workers_of(server)) == 2, support.TIMEOUT))
        before = support.workers_of(server)
        flag = self.deploy_hanging_once("v1")
        os.kill(server.pid, signal.SIGHUP)
        # The new worker is in its import; meanwhile the serving ones die,
        # and others start in their place and serve.
        self.assertTrue(web_server.wait_until(
            lambda: not os.path.exists(flag), support.TIMEOUT))
        for victim in before:
            os.kill(victim, signal.SIGKILL)
        for victim in before:
            server.wait_for_log(r"worker %d ended \(signal 9\); starting "
                                r"another" % victim)
        restarted = self.answering_pid(server.port)
        self.assertNotIn(restarted, before)
        log = server.wait_for_log(r"the reload is given up",
                                  support.TIMEOUT)
        self.assertRegex(log, r"(?s)worker \d+ was not ready within 8 s of "
                         r"its start; killed\n.*ended before it was ready "
                         r"\(signal 9\); the reload is given up")
        self.assertLess(log.index("worker %d started" % restarted),
                        log.index("was not ready within"))
        self.assertNotIn("reloaded:", log)
        serving = support.workers_of(server)
        self.assertEqual(len(serving), 2)
        self.assertFalse(serving & before)
        self.deploy(self.reloaded_app % "v2")
        self.reload(server)
        self.assertTrue(web_server.wait_until(
            lambda: not serving & support.workers_of(server),
            support.TIMEOUT))
        self.assertEqual(parse_cgi(request(server.port, "/version"))[2],
                         b"v2")
        self.assertEqual(server.stop(), 0)

    def test_a_replacement_asked_for_outlives_a_reload_given_up(self):
        server = self.start_reloadable("--max-requests", "3")
        flag = self.deploy_hanging_once("v1")
        # A worker asks for its replacement, which hangs in its import.
        for _ in range(100):
            if "asking for its replacement" in server.log():
                break
            self.answering_pid(server.port)
        found = re.search(r"worker \d+ replaces worker (\d+)",
                          server.wait_for_log(r"replaces worker \d+"))
        asked = int(found.group(1))
        self.assertTrue(web_server.wait_until(
            lambda: not os.path.exists(flag), support.TIMEOUT))
        # A reload that cannot import the application is given up
        # meanwhile; the worker is still replaced once it can.
        self.deploy("raise RuntimeError('half deployed')\n")
        os.kill(server.pid, signal.SIGHUP)
        server.wait_for_log("the reload is given up")
        self.deploy(self.reloaded_app % "v2")
        server.wait_for_log(r"worker \d+ serves in place of worker %d" %
                            asked, support.TIMEOUT)
        self.assertEqual(server.stop(), 0)

    def test_a_worker_that_served_and_ended_at_the_start_is_restarted(self):
        # The first worker serves while the second is still importing
        # the application, slowly; a request ends the first.
        first, go = self.beside_module("first"), self.beside_module("go")
        port = harness.free_port()
        server = self.start_reloadable(
            "--bind", "127.0.0.1:%d" % port,
            text=SLOW_AFTER_FIRST % (first, go, first) +
            self.reloaded_app % "v0", listening=False)
        # The socket listens before the first worker starts.
        server.wait_for_log(r"worker \d+ started", support.TIMEOUT)
        pid = self.answering_pid(port)
        self.assertEqual(request(port, "/crash"), b"")
        server.wait_for_log(r"worker %d ended \(exit status 3\); starting "
                            r"another" % pid)
        open(go, "w").close()
        log = server.wait_for_log(r"listening on 127\.0\.0\.1:%d" % port,
                                  support.TIMEOUT)
        self.assertNotIn("ended before it was ready", log)
        self.assertNotEqual(self.answering_pid(port), pid)
        self.assertEqual(parse_cgi(request(port, "/version"))[2], b"v0")
        self.assertEqual(server.stop(), 0)

    def reload(self, server):
        done = server.log().count("reloaded:")
        os.kill(server.pid, signal.SIGHUP)
        self.assertTrue(web_server.wait_until(
            lambda: server.log().count("reloaded:") > done, support.TIMEOUT),
            server.log()[-3000:])

    # Hooks of test_reloads_under_load_drop_nothing.
    def start_for_reloads(self):
        """The server that the test reloads, with metrics."""
        raise NotImplementedError

    def before_reload(self, number):
        """Called before reload `number` (1 to RELOADS)."""

    def check_reloaded(self, server):
        """Called after the reloads, while the server still runs."""

    def check_stopped(self, server):
        """Called once the server has stopped."""

    def test_reloads_under_load_drop_nothing(self):
        metric = self.kind.metric
        server = self.start_for_reloads()
        port = support.metrics_port(server)
        self.route(server)
        self.assertTrue(web_server.wait_until(
            lambda: len(support.workers_of(server)) == 2, support.TIMEOUT))
        before = support.workers_of(server)
        # A request begun before the first reload is answered by its old
        # worker after it.
        flag = os.path.join(self.work, "go")
        held_answer = []
        held = threading.Thread(target=lambda: held_answer.append(
            self.fetch("GET", "/wait?file=" + flag)))
        held.start()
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
                self.before_reload(number)
                self.reload(server)
                if number == 1:
                    open(flag, "w").close()
                time.sleep(0.2)     # a little load on each generation
        finally:
            stop.set()
            for thread in clients + [held]:
                thread.join(support.TIMEOUT)
        self.assertEqual(failures, [])
        self.assertTrue(all(answered), answered)
        response, answer = held_answer[0]
        self.assertEqual(response.status, 200)
        self.assertIn(int(answer.split()[1]), before)
        self.assertTrue(web_server.wait_until(
            lambda: len(support.workers_of(server)) == 2, support.TIMEOUT))
        self.assertFalse(before & support.workers_of(server),
                         "the workers were not replaced")
        self.check_reloaded(server)
        parsed = support.families(port)
        self.assertEqual(metric(parsed, "workers_started_total"),
                         2 + 2 * self.RELOADS)
        self.assertEqual(metric(parsed, "workers_restarted_total"), 0)
        log = server.log()
        self.assertEqual(log.count("reloaded:"), self.RELOADS)
        for unexpected in ("starting another", "given up", "did not stop",
                           "Traceback"):
            self.assertNotIn(unexpected, log)
        self.assertEqual(server.stop(), 0)
        self.check_stopped(server)


class MaxRequestsCases:
    """Needs unittest.TestCase after it."""

    def test_workers_are_replaced_one_at_a_time_after_about_n_requests(self):
        metric = self.kind.metric
        least, jitter = 5, 3
        server = self.kind.start(self, "--workers", "2", "--max-requests",
                                 str(least), "--max-requests-jitter",
                                 str(jitter), "--metrics", "127.0.0.1:0")
        port = support.metrics_port(server)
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
            parsed = support.families(port)
            return (text.count("asking for its replacement") ==
                    text.count("serves in place of") and
                    metric(parsed, "workers") == 2)
        self.assertTrue(web_server.wait_until(settled, support.TIMEOUT))
        parsed = support.families(port)
        self.assertEqual(metric(parsed, "workers_started_total"),
                         2 + server.log().count("serves in place of"))
        self.assertEqual(metric(parsed, "workers_restarted_total"), 0)
        self.assertNotIn("starting another", server.log())
        self.assertEqual(server.stop(), 0)

    def test_a_replaced_worker_finishes_its_requests(self):
        work = web_server.private_directory(
            "zedvarn-%s-replace-" % self.kind.name)
        self.addCleanup(lambda: shutil.rmtree(work, True))
        flag = os.path.join(work, "go")
        server = self.kind.start(self, "--workers", "1",
                                 *self.kind.two_at_once, "--max-requests", "3")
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


class CutResponseCases:
    """A streamed response that the graceful time-out of a stop or a
    reload cuts short ends in a reset, which the real gateway reports
    (error 11, exit status 1) after the bytes it relayed: a normal close
    would have it relay the start of a response as the whole. Needs
    unittest.TestCase after it."""

    CASES = [
        (("--workers", "0"), signal.SIGTERM),
        (("--workers", "2"), signal.SIGTERM),
        (("--workers", "2"), signal.SIGHUP),
    ]
    # 60 blocks, one every half second: half a minute of response.
    SIZE, BLOCK = 60000, 1000

    def test_a_stream_cut_by_the_graceful_time_out_ends_in_a_reset(self):
        for arguments, number in self.CASES:
            with self.subTest(arguments=arguments, signal=number.name):
                self.check_cut(arguments, number)

    def check_cut(self, arguments, number):
        server = self.kind.start(self, *arguments, "--graceful-timeout",
                                 "1")
        directory = web_server.private_directory(
            "zedvarn-%s-cut-" % self.kind.name)
        self.addCleanup(lambda: shutil.rmtree(directory, True))
        with open(os.path.join(directory, harness.CONFIG_NAME), "w") as cnf:
            cnf.write("link * tcp 127.0.0.1 %d\n" % server.port)
        env = harness.gateway_env({
            "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
            "SCRIPT_NAME": "/cgi-bin/zedvarn.cgi", "PATH_INFO": "/stream",
            "QUERY_STRING": "size=%d&block=%d&wait=0.5" % (self.SIZE,
                                                           self.BLOCK),
            "SERVER_NAME": "localhost", "SERVER_PORT": "80",
            "SERVER_PROTOCOL": "HTTP/1.1"})
        gateway = subprocess.Popen(
            [harness.BINARY], cwd=directory, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.addCleanup(gateway.kill)
        # Once the first block has been relayed, the server is told.
        relayed = b""
        while b"\r\n\r\n" not in relayed or relayed.endswith(
                b"\r\n\r\n"):
            piece = os.read(gateway.stdout.fileno(), 65536)
            self.assertTrue(piece, relayed)
            relayed += piece
        os.kill(server.pid, number)
        rest, error = gateway.communicate(timeout=support.TIMEOUT)
        relayed += rest
        self.assertEqual(gateway.returncode, 1, (len(relayed), error))
        self.assertRegex(error, rb"\A\S+: error 11: Error receivng data on "
                         rb"socket: \d+, errno 104\.\n\Z")
        head, _, body = relayed.partition(b"\r\n\r\n")
        self.assertIn(b"Status: 200 OK", head)
        # What came of the stream before the reset (the test
        # applications' pattern), then the error page.
        page = body.find(b"Status: 500 Error\nContent-type: text/html\n")
        self.assertGreater(page, 0, body[:200])
        self.assertLess(page, self.SIZE)
        self.assertEqual(body[:page], (hashlib.sha256(b"0").digest() *
                                       2048)[:page])
        self.assertRegex(body[page:], rb"<b>\S+: error 11</b>\n<b><pre>\n"
                         rb"Error receivng data on socket: \d+, errno 104\.")
        server.wait_for_log(r"1 requests still running after 1 s")
        if number == signal.SIGTERM:
            # Stopped by that signal; another would find it without its
            # handlers.
            self.assertEqual(server.process.wait(support.TIMEOUT), 0)
        self.assertEqual(server.stop(), 0)
