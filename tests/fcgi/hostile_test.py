"""zedvarn-fcgi against web servers that misbehave, spoken to directly:
records cut short or oversized, requests begun twice, aborted, or never
finished, a stop with such connections open, the protocol's management
records, sockets that another responder owns, and the peers it may take."""

import os
import pwd
import grp
import signal
import socket
import stat
import subprocess
import time
import unittest

import fcgi_support as support
import web_cases
import web_server


class HostileTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-hostile-")

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    def start_on_port(self, *arguments, env=None):
        server = self.environment.start_bound_responder(arguments, env=env)
        self.addCleanup(server.stop)
        return server.process, ("127.0.0.1", server.port)

    def connect(self, address):
        connection = socket.create_connection(address)
        connection.settimeout(support.HTTP_TIMEOUT)
        self.addCleanup(connection.close)
        return connection

    def log(self):
        return support.read_file(self.environment.path("responder.err"))

    def assert_still_serving(self, address):
        reply = support.fastcgi_request(
            address, support.cgi_params(b"/echo", body=b"still"), b"still")
        self.assertTrue(reply.stdout.endswith(b"\n\nstill"), reply.stdout)

    def assert_closed_by_responder(self, connection, within):
        connection.settimeout(within)
        try:
            data = connection.recv(65536)
        except ConnectionResetError:
            data = b""
        self.assertEqual(data, b"", "the connection was not closed")

    def test_half_a_header_holds_only_its_own_connection(self):
        responder, address = self.start_on_port("--workers", "1",
                                                "--header-timeout", "1")
        # More of them than a worker has threads at the start, each
        # sending half a record header and nothing more.
        stalled = []
        for _ in range(20):
            connection = self.connect(address)
            connection.sendall(b"\x01\x01\x00")
            stalled.append(connection)
        started = time.monotonic()
        self.assert_still_serving(address)
        self.assertLess(time.monotonic() - started, 5.0)
        for connection in stalled:
            self.assert_closed_by_responder(connection, 10.0)
        self.assertLess(time.monotonic() - started, 10.0)
        self.assertIn(b"closed: no whole request head within 1 s", self.log())
        # A connection that sends nothing at all is no better.
        silent = self.connect(address)
        self.assert_closed_by_responder(silent, 10.0)
        self.assertEqual(len(support.children_of(responder.pid)), 1,
                         "the worker was not replaced")

    def test_a_kept_connection_between_requests_is_not_timed_out(self):
        _, address = self.start_on_port("--header-timeout", "1")
        timed_out = self.log().count(b"no whole request head")
        # Between its requests a web server may send a management record,
        # or an abort that crossed the answer: no head is begun by them.
        # (what, its record, the type of the record that answers it)
        strays = [("nothing", b"", None),
                  ("a late abort", support.record(support.FCGI_ABORT_REQUEST),
                   None),
                  ("another id's abort",
                   support.record(support.FCGI_ABORT_REQUEST, request_id=7),
                   None),
                  ("FCGI_GET_VALUES", support.record(
                      support.FCGI_GET_VALUES, support.name_value_pairs(
                          [(b"FCGI_MPXS_CONNS", b"")]), 0),
                   support.FCGI_GET_VALUES_RESULT)]
        connections = []
        for what, stray, answer in strays:
            connection = self.connect(address)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/keys"), keep=True))
            self.assertEqual(support.read_reply(connection).app_status, 0)
            connection.sendall(stray)
            if answer is not None:
                self.assertEqual(support.read_record(connection)[0], answer)
            connections.append((what, connection))
        time.sleep(2.5)
        for what, connection in connections:
            with self.subTest(between=what):
                connection.sendall(support.encode_request(
                    support.cgi_params(b"/echo", body=b"later"), b"later",
                    keep=True))
                reply = support.read_reply(connection)
                self.assertTrue(reply.stdout.endswith(b"\n\nlater"),
                                reply.stdout)
        self.assertEqual(self.log().count(b"no whole request head"),
                         timed_out)

    def test_sigterm_with_idle_and_half_sent_connections(self):
        responder, address = self.start_on_port()
        idle = self.connect(address)
        half = self.connect(address)
        half.sendall(b"\x01\x01")
        kept = self.connect(address)
        kept.sendall(support.encode_request(
            support.cgi_params(b"/keys"), keep=True))
        reply = support.read_reply(kept)
        self.assertEqual(reply.app_status, 0)
        started = time.monotonic()
        responder.send_signal(signal.SIGTERM)
        self.assertEqual(responder.wait(support.STOP_TIMEOUT), 0)
        self.assertLess(time.monotonic() - started, 3.0,
                        "open connections held up the stop")
        for connection in (idle, half, kept):
            self.assert_closed_by_responder(connection, 1.0)

    def test_oversized_and_malformed_records_end_their_connection_alone(self):
        responder, address = self.start_on_port("--workers", "1")
        worker = support.only_worker(responder.pid)
        begin = support.record(support.FCGI_BEGIN_REQUEST,
                               bytes([0, 1, 0]) + bytes(5))
        cases = [
            # Name and value of 2^30 - 1 bytes each, in 8 bytes: the lengths
            # alone are over the limit.
            ("huge lengths", begin + support.record(
                support.FCGI_PARAMS,
                b"\xbf\xff\xff\xff\xbf\xff\xff\xff"),
             b"a parameter of more than 262144 bytes"),
            ("parameters without end", begin + b"".join(
                support.record(support.FCGI_PARAMS, b"\x01\x7f" + b"P" +
                               b"v" * 127) for _ in range(9000)),
             b"parameters of more than 1048576 bytes"),
            ("unknown version", b"\x02" + begin[1:],
             b"a record of an unknown FastCGI version"),
            ("short begin", support.record(support.FCGI_BEGIN_REQUEST,
                                           b"\x00\x01"),
             b"a malformed FCGI_BEGIN_REQUEST"),
            ("pair cut short", begin + support.record(
                support.FCGI_PARAMS, b"\x05\x05abc") +
             support.record(support.FCGI_PARAMS, b""),
             b"malformed FCGI_PARAMS"),
            ("body before the parameters' end", begin + support.record(
                support.FCGI_STDIN, b"data"),
             b"FCGI_STDIN before the end of FCGI_PARAMS"),
        ]
        for name, data, logged in cases:
            with self.subTest(name):
                connection = self.connect(address)
                try:
                    connection.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assert_closed_by_responder(connection, 10.0)
                self.assertTrue(web_server.wait_until(
                    lambda: logged in self.log(), 5.0), logged)
                self.assert_still_serving(address)
        self.assertEqual(support.children_of(responder.pid), [worker],
                         "the worker ended")

    def test_management_records_and_a_second_request_meanwhile(self):
        responder, address = self.start_on_port()
        connection = self.connect(address)
        connection.sendall(support.record(
            support.FCGI_GET_VALUES, support.name_value_pairs([
                (b"FCGI_MAX_CONNS", b""), (b"FCGI_MAX_REQS", b""),
                (b"FCGI_MPXS_CONNS", b""), (b"FCGI_OTHER", b"")]), 0))
        kind, request_id, content = support.read_record(connection)
        self.assertEqual((kind, request_id),
                         (support.FCGI_GET_VALUES_RESULT, 0))
        self.assertIn(support.name_value_pairs([(b"FCGI_MPXS_CONNS", b"0")]),
                      content)
        self.assertIn(b"FCGI_MAX_CONNS", content)
        self.assertNotIn(b"FCGI_OTHER", content)
        connection.sendall(support.record(42, b"", 0))
        self.assertEqual(support.read_record(connection),
                         (11, 0, bytes([42]) + bytes(7)))

        # A request that waits for its application server, and a second
        # one begun on the same connection meanwhile: refused.
        connection.sendall(support.encode_request(
            support.cgi_params(b"/hang"), request_id=1, keep=True))
        connection.sendall(support.encode_request(
            support.cgi_params(b"/keys"), request_id=2, keep=True))
        kind, request_id, content = support.read_record(connection)
        self.assertEqual((kind, request_id), (support.FCGI_END_REQUEST, 2))
        self.assertEqual(content[4], 1)  # FCGI_CANT_MPX_CONN

        # FCGI_ABORT_REQUEST ends the first: its end comes, and its
        # connection to the application server closes.
        connection.sendall(support.record(support.FCGI_ABORT_REQUEST))
        records = []
        while True:
            one = support.read_record(connection)
            records.append(one)
            if one[0] == support.FCGI_END_REQUEST:
                break
        self.assertEqual(records[-1][1], 1)
        self.assertEqual(int.from_bytes(records[-1][2][:4], "big"), 1)
        self.assertTrue(web_server.wait_until(
            lambda: support.requests_in_flight(
                responder.pid, self.environment.apps) == 0, 5.0))
        # The kept connection serves the next request.
        connection.sendall(support.encode_request(
            support.cgi_params(b"/keys"), request_id=3, keep=True))
        reply = support.read_reply(connection)
        self.assertEqual(reply.app_status, 0)
        self.assertIn(b"<td>PATH_INFO</td><td>/keys</td>", reply.stdout)

    def test_what_the_server_sent_goes_on_before_it_sends_more(self):
        # Nothing of an answer waits in the responder while the
        # application server takes its time with the rest.
        _, address = self.start_on_port()
        web_cases.HELD_RELEASE.clear()
        self.addCleanup(web_cases.HELD_RELEASE.set)
        with socket.create_connection(address) as connection:
            connection.settimeout(support.HTTP_TIMEOUT)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/reply", b"held")))
            sent = b""
            while not sent.endswith(b"first\n"):
                kind, _, content = support.read_record(connection)
                self.assertEqual(kind, support.FCGI_STDOUT, content)
                sent += content
            web_cases.HELD_RELEASE.set()
            reply = support.read_reply(connection)
        self.assertEqual(reply.stdout, b"second\n")
        self.assertEqual(reply.app_status, 0)

    def test_the_answer_streams_in_records_of_at_most_64_kib(self):
        _, address = self.start_on_port()
        body = support.binary_body(300 * 1024)
        reply = support.fastcgi_request(
            address, support.cgi_params(b"/echo", body=body), body)
        self.assertTrue(reply.stdout.endswith(body))
        sizes = [len(content) for kind, content in reply.records
                 if kind == support.FCGI_STDOUT]
        self.assertGreater(len(sizes), 1)
        self.assertLessEqual(max(sizes), 65535)


class SocketOwnershipTest(unittest.TestCase):
    """--unix: a socket that a live responder listens on is refused, a
    stale one replaced, and at its end a responder removes its socket only
    while it is still its own; --mode, --user and --group for the socket,
    and the workers' user when started as root."""

    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-socket-")

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    def start(self, *arguments):
        process = self.environment.start_responder(arguments)
        self.addCleanup(support.stop_process, process)
        return process

    def wait_for(self, path):
        self.assertTrue(web_server.wait_until(
            lambda: web_server.unix_socket_accepts(path), 10.0), path)

    def test_a_live_socket_is_refused_and_only_its_own_removed(self):
        path = self.environment.path("shared.sock")
        first = self.start("--unix", path)
        self.wait_for(path)
        second = subprocess.run(
            [support.FCGI_BINARY, "--unix", path], cwd=self.environment.work,
            capture_output=True, timeout=support.STOP_TIMEOUT)
        self.assertEqual(second.returncode, 2)
        self.assertIn(b"a server already listens on", second.stderr)
        self.assertTrue(web_server.unix_socket_accepts(path))

        # Another responder takes the path over (the first one's file is
        # gone): the first, stopping, leaves the second one's socket.
        os.unlink(path)
        third = self.start("--unix", path)
        self.wait_for(path)
        support.stop_process(first)
        self.assertEqual(first.returncode, 0)
        self.assertTrue(web_server.unix_socket_accepts(path),
                        "the first responder removed the third one's socket")
        support.stop_process(third)
        self.assertFalse(os.path.exists(path))

        # A stale socket, left by a responder that was killed, is replaced.
        killed = self.start("--unix", path)
        self.wait_for(path)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        for pid in support.children_of(killed.pid):
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(web_server.wait_until(
            lambda: not web_server.unix_socket_accepts(path), 10.0))
        self.start("--unix", path)
        self.wait_for(path)

    @unittest.skipUnless(support.IS_ROOT, "needs root: owner and user change")
    def test_mode_owner_and_the_workers_user(self):
        account = pwd.getpwnam("nobody")
        group = grp.getgrnam("nogroup")
        path = self.environment.path("owned.sock")
        process = self.start("--unix", path, "--mode", "0660", "--user",
                             "nobody", "--group", "nogroup")
        self.wait_for(path)
        status = os.stat(path)
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o660)
        self.assertEqual((status.st_uid, status.st_gid),
                         (account.pw_uid, group.gr_gid))
        def ids(worker):
            with open("/proc/%d/status" % worker) as lines:
                return {line.split(":")[0]: [int(value) for value in
                                             line.split()[1:3]]
                        for line in lines
                        if line.startswith(("Uid:", "Gid:"))}

        # A worker gives up root right after it starts.
        wanted = {"Uid": [account.pw_uid] * 2, "Gid": [group.gr_gid] * 2}
        self.assertTrue(web_server.wait_until(lambda: (
            support.children_of(process.pid) and
            all(ids(worker) == wanted
                for worker in support.children_of(process.pid))), 10.0),
            [ids(worker) for worker in support.children_of(process.pid)])
        # A request still reaches zedvarn.cnf and its servers as nobody.
        reply = support.fastcgi_request(path, support.cgi_params(b"/keys"))
        self.assertEqual(reply.app_status, 0, reply.stderr)


class WebServerAddressesTest(unittest.TestCase):
    """FCGI_WEB_SERVER_ADDRS: only the listed web servers may connect, on
    every TCP bind; an IPv4 client of an IPv6 socket is matched by the
    address it is mapped to."""

    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-addrs-")

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    def responder(self, host, allowed):
        port = web_server.free_port()
        environment = dict(os.environ, FCGI_WEB_SERVER_ADDRS=allowed)
        process = subprocess.Popen(
            [support.FCGI_BINARY, "--bind", "%s:%d" % (host, port)],
            cwd=self.environment.gateway_dir, env=environment,
            stderr=subprocess.PIPE)
        self.addCleanup(support.stop_process, process)
        self.addCleanup(process.stderr.close)
        return port

    def served(self, family, address):
        deadline = time.monotonic() + support.START_TIMEOUT
        while True:
            try:
                with socket.socket(family, socket.SOCK_STREAM) as connection:
                    connection.settimeout(support.HTTP_TIMEOUT)
                    connection.connect(address)
                    connection.sendall(support.encode_request(
                        support.cgi_params(b"/keys")))
                    try:
                        return support.read_reply(connection).app_status == 0
                    except (EOFError, ConnectionResetError):
                        return False
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_only_the_listed_web_servers_are_served(self):
        if not support.ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        cases = [
            # (bind, allowed, client family and address, served)
            ("127.0.0.1", "127.0.0.1", socket.AF_INET, "127.0.0.1", True),
            ("127.0.0.1", "10.0.0.1, 127.0.0.2", socket.AF_INET,
             "127.0.0.1", False),
            ("[::]", "127.0.0.1", socket.AF_INET, "127.0.0.1", True),
            ("[::]", "127.0.0.2", socket.AF_INET, "127.0.0.1", False),
            ("[::]", "::1", socket.AF_INET6, "::1", True),
            ("[::1]", "127.0.0.1", socket.AF_INET6, "::1", False),
        ]
        for bind, allowed, family, client, served in cases:
            with self.subTest(bind=bind, allowed=allowed, client=client):
                port = self.responder(bind, allowed)
                self.assertEqual(self.served(family, (client, port)), served)


if __name__ == "__main__":
    unittest.main()
