"""zedvarn-fcgi on its own, spoken to by a FastCGI client of the test's:
each request gives exactly what the CGI program gives for the same
environment and input; the ways it is started; requests in flight beyond
its workers; its graceful stop; zedvarn.cnf read again when it changes."""

import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import fcgi_support as support
import harness
import web_server

CGI_BINARY = os.environ.get(
    "ZEDVARN_BINARY",
    os.path.join(support.SOURCE_DIR, "build", "release", "zedvarn"))


class ResponderTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-responder-")

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    def start(self, arguments=(), **popen):
        process = self.environment.start_responder(arguments, **popen)
        self.addCleanup(support.stop_process, process)
        return process

    def start_command(self, command, **popen):
        process = self.environment.start_responder(command=command, **popen)
        self.addCleanup(support.stop_process, process)
        return process

    def start_on_port(self, *arguments):
        server = self.environment.start_bound_responder(arguments)
        self.addCleanup(server.stop)
        return server.process, ("127.0.0.1", server.port)

    def requests_in_flight(self, responder):
        return support.requests_in_flight(responder.pid,
                                          self.environment.apps)

    def test_each_request_gives_what_the_cgi_program_gives(self):
        if not os.access(CGI_BINARY, os.X_OK):
            self.fail("the CGI program is not at %r; set ZEDVARN_BINARY" %
                      CGI_BINARY)
        body = support.binary_body(200 * 1024)
        cases = [
            # (name, params, request body)
            ("keys", support.cgi_params(b"/keys", b"a=1&b=<2>"), b""),
            ("echo", support.cgi_params(b"/echo", body=body), body),
            ("status", support.cgi_params(b"/reply", b"redirect"), b""),
            ("no route", support.cgi_params(b"/nowhere"), b""),
            ("refused", support.cgi_params(b"/down"), b""),
            ("bad length", support.cgi_params(
                b"/echo", CONTENT_LENGTH=b"12x"), b""),
            ("short body", support.cgi_params(
                b"/echo", CONTENT_LENGTH=b"10"), b"abc"),
        ]
        _, address = self.start_on_port()
        for name, params, request_body in cases:
            with self.subTest(name):
                reply = support.fastcgi_request(address, params, request_body)
                environment = {key.decode(): value.decode("latin-1")
                               for key, value in params.items()}
                cgi = subprocess.run(
                    [support.FCGI_BINARY], executable=CGI_BINARY,
                    cwd=self.environment.gateway_dir, env=environment,
                    input=request_body, capture_output=True,
                    timeout=support.HTTP_TIMEOUT)
                self.assertEqual(reply.stdout, cgi.stdout)
                self.assertEqual(reply.stderr, cgi.stderr)
                self.assertEqual(reply.app_status, cgi.returncode)
        # Each failure ended its own request alone.
        reply = support.fastcgi_request(
            address, support.cgi_params(b"/echo", body=b"still here"),
            b"still here")
        self.assertTrue(reply.stdout.endswith(b"\n\nstill here"),
                        reply.stdout)

    def test_started_the_ways_fastcgi_applications_are_started(self):
        def bound(family, address):
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.bind(address)
            listener.listen(16)
            self.addCleanup(listener.close)
            return listener

        unix_path = self.environment.path("own.sock")
        cases = [
            ("--bind", lambda: (["--bind", "127.0.0.1:%d" % port], {}),
             lambda: ("127.0.0.1", port)),
            ("--unix", lambda: (["--unix", unix_path], {}),
             lambda: unix_path),
            ("socket on standard input", lambda: ([], {"stdin": bound(
                socket.AF_INET, ("127.0.0.1", port)).fileno()}),
             lambda: ("127.0.0.1", port)),
        ]
        for name, arguments, address in cases:
            with self.subTest(name):
                port = harness.free_port()
                argv, popen = arguments()
                process = self.start(argv, **popen)
                reply = self._retrying_request(address())
                self.assertEqual(reply.app_status, 0, reply.stderr)
                self.assertIn(b"<td>PATH_INFO</td><td>/keys</td>",
                              reply.stdout)
                support.stop_process(process)
                self.assertEqual(process.returncode, 0)
        self.assertFalse(os.path.exists(unix_path),
                         "the Unix socket was left behind")

        with self.subTest("systemd socket activation"):
            port = harness.free_port()
            listener = bound(socket.AF_INET, ("127.0.0.1", port))
            # As systemd passes it: descriptor 3, and LISTEN_PID naming
            # the process itself (the shell's, kept by exec).
            process = self.start_command(
                ["/bin/sh", "-c",
                 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" 3<&0 0</dev/null',
                 support.FCGI_BINARY], stdin=listener.fileno())
            reply = self._retrying_request(("127.0.0.1", port))
            self.assertEqual(reply.app_status, 0, reply.stderr)
            # The variables are the responder's, not the request's.
            self.assertNotIn(b"LISTEN_", reply.stdout)

    def _retrying_request(self, address):
        deadline = time.monotonic() + support.START_TIMEOUT
        while True:
            try:
                return support.fastcgi_request(
                    address, support.cgi_params(b"/keys"))
            except (ConnectionRefusedError, FileNotFoundError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_only_the_responder_role_is_served(self):
        responder, address = self.start_on_port("--workers", "1")
        worker = support.only_worker(responder.pid)
        descriptors = support.open_descriptors(worker)
        for role in (2, 3):  # authorizer, filter
            with self.subTest(role=role):
                reply = support.fastcgi_request(
                    address, support.cgi_params(b"/keys"), role=role)
                self.assertEqual(reply.protocol_status, 3)  # unknown role
                self.assertEqual(reply.records, [])
            with self.subTest(role=role, kept=True), socket.create_connection(
                    address, timeout=support.HTTP_TIMEOUT) as connection:
                # Refused on a kept connection, the request's id is free
                # again: the next request may take it, its records may
                # follow the refused one's.
                connection.sendall(support.encode_request(
                    support.cgi_params(b"/keys"), role=role, keep=True) +
                    support.encode_request(
                        support.cgi_params(b"/keys"), keep=True))
                refused = support.read_reply(connection)
                self.assertEqual(refused.protocol_status, 3)
                reply = support.read_reply(connection)
                self.assertEqual((reply.protocol_status, reply.app_status),
                                 (0, 0))
                self.assertIn(b"<td>PATH_INFO</td><td>/keys</td>",
                              reply.stdout)
        # Nothing of them is left behind.
        self.assertTrue(support.wait_until(
            lambda: support.open_descriptors(worker) == descriptors, 5.0))
        self.assertEqual(support.children_of(worker), [])

    def test_bad_command_lines_are_refused(self):
        cases = [
            (["--bind", "127.0.0.1"], b"--bind wants HOST:PORT"),
            (["--bind", "127.0.0.1:70000"], b"--bind wants HOST:PORT"),
            (["--children", "0"], b"--children wants a number"),
            (["--children", "many"], b"--children wants a number"),
            (["--workers", "0"], b"--workers wants a number"),
            (["--header-timeout", "0"], b"--header-timeout wants seconds"),
            (["--mode", "0660"], b"--mode needs --unix"),
            (["--user", "no-such-user-zv"], b"no user 'no-such-user-zv'"),
            (["--unix"], b"option --unix needs a value"),
            (["--unix", "a", "--bind", "127.0.0.1:1"], b"exclude each other"),
            (["--frobnicate"], b"unknown option '--frobnicate'"),
            ([], b"no listening socket"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run(
                    [support.FCGI_BINARY, *arguments],
                    stdin=subprocess.DEVNULL, capture_output=True,
                    timeout=support.HTTP_TIMEOUT)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
        result = subprocess.run([support.FCGI_BINARY, "--help"],
                                capture_output=True,
                                timeout=support.HTTP_TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"usage: zedvarn-fcgi", result.stdout)
        # Every option it names is in its manual page and its guide.
        options = set(re.findall(rb"--[a-z][a-z-]*", result.stdout))
        self.assertGreater(len(options), 10)
        for document in ("man/zedvarn-fcgi.8", "docs/fastcgi.md"):
            text = support.read_file(os.path.join(harness.SOURCE_DIR,
                                                  document))
            if document.endswith(".8"):
                text = text.replace(b"\\-", b"-")
            for option in sorted(options):
                if document.endswith(".md") and option in (b"--help",
                                                           b"--version"):
                    continue
                with self.subTest(document=document, option=option):
                    self.assertIn(option, text)
        result = subprocess.run([support.FCGI_BINARY, "--version"],
                                capture_output=True,
                                timeout=support.HTTP_TIMEOUT)
        self.assertEqual((result.returncode, result.stdout),
                         (0, b"zedvarn-fcgi 1.0\n"))

    def test_requests_in_flight_go_beyond_the_workers_and_a_departed_one_ends(
            self):
        responder, address = self.start_on_port("--workers", "1")
        hanging = []
        for _ in range(4):
            connection = socket.create_connection(address)
            self.addCleanup(connection.close)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/hang")))
            hanging.append(connection)
        self.assertTrue(support.wait_until(
            lambda: self.requests_in_flight(responder) == 4, 20.0),
            "%d requests in flight; the responder's log:\n%s" % (
                self.requests_in_flight(responder),
                support.read_file(self.environment.path(
                    "responder.err")).decode(errors="replace")[-2000:]))

        # One worker, four requests held: the next is answered at once.
        reply = support.fastcgi_request(
            address, support.cgi_params(b"/echo", body=b"fifth"), b"fifth")
        self.assertTrue(reply.stdout.endswith(b"\n\nfifth"), reply.stdout)
        self.assertEqual(reply.app_status, 0)
        self.assertEqual(self.requests_in_flight(responder), 4)
        # The web server gives up on one (a close, or a reset): that request
        # ends, and its connection to the application server closes.
        hanging[0].close()
        self.assertTrue(support.wait_until(
            lambda: self.requests_in_flight(responder) == 3, 10.0))
        hanging[1].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                              struct.pack("ii", 1, 0))
        hanging[1].close()
        self.assertTrue(support.wait_until(
            lambda: self.requests_in_flight(responder) == 2, 10.0))

    def test_requests_in_flight_are_spread_over_the_workers(self):
        # Each worker waits for the listener; the first to have waited
        # must not take every connection while the others idle.
        responder, address = self.start_on_port("--workers", "2")
        self.assertTrue(support.wait_until(
            lambda: len(support.children_of(responder.pid)) == 2, 10.0))
        for count in range(1, 5):
            connection = socket.create_connection(address)
            self.addCleanup(connection.close)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/hang")))
            self.assertTrue(support.wait_until(
                lambda: self.requests_in_flight(responder) == count, 20.0))
        apps = self.environment.apps
        ports = {apps.echo_port, apps.scripted.port, apps.hanging.port}
        held = [support.connections_to([worker], ports)
                for worker in support.children_of(responder.pid)]
        self.assertEqual(sum(held), 4)
        self.assertNotIn(0, held)

    def test_a_half_closed_connection_still_gets_its_answer(self):
        # A web server may end its writing once the request is sent: that
        # is no client that left, and the answer comes.
        _, address = self.start_on_port()
        with socket.create_connection(address) as connection:
            connection.settimeout(support.HTTP_TIMEOUT)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/reply", b"slow")))
            connection.shutdown(socket.SHUT_WR)
            reply = support.read_reply(connection)
        self.assertTrue(reply.stdout.startswith(b"Status: 201 Created"),
                        reply.stdout)
        self.assertEqual(reply.app_status, 0)

    def test_sigterm_lets_the_requests_in_flight_finish(self):
        responder, address = self.start_on_port()
        replies = []
        thread = threading.Thread(target=lambda: replies.append(
            support.fastcgi_request(address,
                                    support.cgi_params(b"/reply", b"slow"))))
        thread.start()
        self.assertTrue(support.wait_until(
            lambda: self.requests_in_flight(responder), 10.0))
        responder.send_signal(signal.SIGTERM)
        thread.join(support.HTTP_TIMEOUT)
        self.assertEqual(len(replies), 1)
        self.assertTrue(replies[0].stdout.startswith(b"Status: 201 Created"),
                        replies[0].stdout)
        self.assertEqual(replies[0].app_status, 0)
        self.assertEqual(responder.wait(support.STOP_TIMEOUT), 0)
        self.assertFalse(web_server.accepts(address[1]))

    def test_a_worker_that_dies_is_replaced(self):
        responder, address = self.start_on_port("--children", "2")
        self.assertTrue(support.wait_until(
            lambda: len(support.children_of(responder.pid)) == 2, 10.0))
        workers = support.children_of(responder.pid)
        os.kill(workers[0], signal.SIGKILL)
        self.assertTrue(support.wait_until(
            lambda: len(support.children_of(responder.pid)) == 2 and
            workers[0] not in support.children_of(responder.pid), 10.0))
        for _ in range(4):
            reply = support.fastcgi_request(address,
                                            support.cgi_params(b"/keys"))
            self.assertEqual(reply.app_status, 0, reply.stderr)
        self.assertIn(b"ended unexpectedly", support.read_file(
            self.environment.path("responder.err")))

    def test_zedvarn_cnf_is_read_for_every_request(self):
        _, address = self.start_on_port()
        params = support.cgi_params(b"/later")
        self.assertIn(b"error 8", support.fastcgi_request(address,
                                                          params).stderr)
        with open(self.environment.config_path) as cnf:
            original = cnf.read()
        self.addCleanup(self._write_config, original)
        self._write_config(original + "link /later tcp 127.0.0.1 %d\n" %
                           self.environment.echo_port)
        reply = support.fastcgi_request(address, params)
        self.assertEqual(reply.app_status, 0, reply.stderr)
        self.assertIn(b"<td>PATH_INFO</td><td>/later</td>", reply.stdout)

    def test_an_unchanged_zedvarn_cnf_costs_one_stat_a_request(self):
        strace = harness.require_tool("strace")
        responder, address = self.start_on_port("--workers", "1")
        worker = support.only_worker(responder.pid)
        log = self.environment.path("strace.log")
        tracer = subprocess.Popen(
            [strace, "-f", "-p", str(worker), "-o", log, "-e",
             "trace=open,openat,stat,newfstatat,statx"],
            stderr=subprocess.DEVNULL)
        self.addCleanup(support.stop_process, tracer)
        # strace says nothing once it is attached: wait until the
        # requests' stats show up.
        self.assertTrue(support.wait_until(lambda: (
            support.fastcgi_request(address, support.cgi_params(b"/keys")),
            b"zedvarn.cnf" in support.read_file(log))[1], 10.0))
        before = support.read_file(log).count(b"zedvarn.cnf")
        for _ in range(10):
            reply = support.fastcgi_request(address,
                                            support.cgi_params(b"/keys"))
            self.assertEqual(reply.app_status, 0)
        time.sleep(0.2)
        traced = support.read_file(log)
        calls = [line for line in traced.splitlines()
                 if b'"zedvarn.cnf"' in line]
        self.assertEqual(len(calls) - before, 10, traced)
        self.assertFalse([line for line in calls if b"open" in line],
                         "the unchanged file was read again")

    def test_zedvarn_cnf_is_read_at_start_with_its_warnings(self):
        directory = self.environment.path("elsewhere")
        os.makedirs(directory, exist_ok=True)
        cases = [
            # (file, what the responder says at once)
            (None, b"zedvarn.cnf cannot be read in '%s': every request "
             b"ends with error 2 until it can" % directory.encode()),
            (b"link * tcp 127.0.0.1 1\nbogus word\n",
             b"warning 1: Invalid keyword 'bogus' in configuration file."),
        ]
        for text, said in cases:
            with self.subTest(text=text):
                path = os.path.join(directory, "zedvarn.cnf")
                if text is None:
                    if os.path.exists(path):
                        os.unlink(path)
                else:
                    with open(path, "wb") as cnf:
                        cnf.write(text)
                port = web_server.free_port()
                process = subprocess.Popen(
                    [support.FCGI_BINARY, "--bind", "127.0.0.1:%d" % port],
                    cwd=directory, stderr=subprocess.PIPE)
                try:
                    line = process.stderr.readline()
                finally:
                    support.stop_process(process)
                    process.stderr.close()
                self.assertIn(said, line)

    def _write_config(self, text):
        with open(self.environment.config_path, "w") as cnf:
            cnf.write(text)


if __name__ == "__main__":
    unittest.main()
