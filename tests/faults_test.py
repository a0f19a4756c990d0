"""Faults around the gateway: application servers that refuse, close, reset
or say nothing, standard streams that are closed or broken, a body that ends
early, unusable trace and configuration files, host names that do not
resolve. Every run is checked for its exact stdout, stderr and exit status,
and must end by itself, never by a signal, within the run's time limit."""

import os
import random
import re
import socket
import struct
import threading
import unittest

import faults_support
import harness
import zedvarn_stream
from harness import (ERRORS, WARNINGS, GatewayTestCase, close_after_reading,
                     close_without_reading, reset_after_sending, respond,
                     trace_lines)

RESPONSE = b"Status: 200 OK\nContent-type: text/plain\n\nall well\n"

CGI_ENV = {
    "SERVER_SOFTWARE": "lighttpd/1.4.69",
    "SERVER_NAME": "www.example.org",
    "GATEWAY_INTERFACE": "CGI/1.1",
    "SCRIPT_NAME": "/cgi-bin/zedvarn",
    "REQUEST_METHOD": "GET",
    "PATH_INFO": "/faults",
}

# Descriptors 0 to 2 are always taken (by /dev/null when the gateway was
# started without one) and the configuration file is closed before the
# connection is made, so the socket is the lowest free descriptor.
SOCKET = 3
# The end of a line on standard error, and of the text, in a pattern.
END = harness.LINE_END + b"$"

# Generous: the gateway has no time-out of its own, so a hang shows here.
TIMEOUT = 30.0
# A 10 MB configuration is read and parsed byte by byte, also by a
# sanitizer build.
LARGE_CONFIG_TIMEOUT = 120.0


def pseudo_random_bytes(count, seed):
    return random.Random(seed).randbytes(count)


def message_pattern(format_bytes):
    """A regular expression for a message from its format: %s any text on
    one line, %d any decimal number."""
    pattern = re.escape(format_bytes)
    pattern = pattern.replace(re.escape(b"%s"), rb".*")
    return pattern.replace(re.escape(b"%d"), rb"-?[0-9]+")


WARNING_LINE = re.compile(
    rb"zedvarn: warning (?:" + rb"|".join(
        b"%d: " % code + message_pattern(WARNINGS[code])
        for code in sorted(WARNINGS)) + rb")")


class Faults(GatewayTestCase):
    def env(self, extra=None):
        env = dict(CGI_ENV)
        env.update(extra or {})
        return faults_support.gateway_env(env)

    def gateway(self, env, **options):
        options.setdefault("timeout", TIMEOUT)
        directory = options.pop("directory", None) or self.make_directory()
        return faults_support.run(env, directory, **options)

    def session_server(self, session, **options):
        server = faults_support.SessionServer(session, **options)
        self.addCleanup(server.stop)
        return server

    def assertNoConnection(self, server):
        server.stop()
        self.assertEqual(len(server.connections), 0,
                         "the server was contacted")

    def socket_of(self, outcome):
        """The socket number that the gateway reports: SOCKET on POSIX; on
        Windows a handle that the system picks, read from the report (on
        standard error, or on the page when that is closed)."""
        if not harness.UNDER_WINE:
            return SOCKET
        found = re.search(rb" on socket: ([0-9]+),",
                          outcome.stderr or outcome.stdout)
        self.assertIsNotNone(found, outcome)
        self.assertGreater(int(found.group(1)), 0)
        return int(found.group(1))

    def assertSuccess(self, outcome, stdout):
        self.assertExit(outcome, 0)
        self.assertEqual(outcome.stderr, b"")
        self.assertEqual(outcome.stdout, stdout)

    # The application server --------------------------------------------------

    def test_refused_connection(self):
        port = self.refused_port()
        env = self.env()
        outcome = self.gateway(env, config=b"link * tcp 127.0.0.1 %d\n" % port)
        self.assertErrorPage(outcome, 4, ERRORS[4] % (
            b"127.0.0.1", port, harness.ECONNREFUSED), entries=env)
        self.assertTrue(
            outcome.stdout.startswith(b"Status: 503 Unavailable\n"))

    def test_server_closing_at_once_without_reading(self):
        # The request, far smaller than the socket buffers, leaves in one send
        # that the kernel takes whatever the peer did, so error 10 or 15
        # cannot come. What follows depends on when the close and the reset
        # that the unread request draws arrive: an orderly end with nothing
        # relayed when the receive comes first, error 11 otherwise (ECONNRESET,
        # or EPIPE when the reset follows the close). Repeated to meet more
        # than one timing.
        env = self.env()
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                server = self.server(close_without_reading())
                outcome = self.gateway(env, config=server.link_line())
                self.assertGreaterEqual(outcome.status, 0, outcome)
                if outcome.status == 0:
                    self.assertSuccess(outcome, b"")
                    continue
                number = self.socket_of(outcome)
                found = re.match(rb"zedvarn: error 11: Error receivng data on "
                                 rb"socket: %d, errno ([0-9]+)\." % number +
                                 END, outcome.stderr)
                self.assertIsNotNone(found, outcome)
                code = int(found.group(1))
                self.assertIn(code, harness.RESET_CODES)
                self.assertErrorPage(outcome, 11, ERRORS[11] % (number, code),
                                     entries=env)

    def test_reset_while_a_large_request_is_sent(self):
        # The server takes the first bytes and resets. Its receive buffer is
        # kept small, so that 8 MB cannot all be on the way by then: the reset
        # meets the gateway still sending.
        def session(sock, record):
            record.raw = sock.recv(1000, socket.MSG_WAITALL)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))

        body = pseudo_random_bytes(8 << 20, 10)
        env = self.env({"CONTENT_LENGTH": str(len(body))})
        server = self.session_server(session, receive_buffer=8192)
        outcome = self.gateway(env, stdin=body, config=server.link_line())
        number = self.socket_of(outcome)
        found = re.match(rb"zedvarn: error 10: Error sending data on socket: "
                         rb"%d, errno ([0-9]+)\." % number + END,
                         outcome.stderr)
        self.assertIsNotNone(found, outcome)
        code = int(found.group(1))
        self.assertIn(code, harness.RESET_CODES)
        self.assertErrorPage(outcome, 10, ERRORS[10] % (number, code),
                             entries=env)
        server.stop()
        self.assertEqual(len(server.records), 1)
        self.assertIsNone(server.records[0].error)
        self.assertEqual(server.records[0].raw[:4], b"\x09\x23\x19\x63")

    def test_reset_in_the_middle_of_the_response(self):
        env = self.env()
        for partial in [b"Status: 200 OK\nContent-type: text/plain\n\nhalf",
                        pseudo_random_bytes(100001, 11)]:
            with self.subTest(length=len(partial)):
                relayed = threading.Event()
                server = self.server(reset_after_sending(partial, relayed))
                outcome = self.gateway(env, config=server.link_line(),
                                       stdout_watches=[(len(partial),
                                                        relayed)])
                if self.read_reset_as_close(outcome, partial):
                    continue
                self.assertErrorPage(
                    outcome, 11, ERRORS[11] % (self.socket_of(outcome),
                                               harness.ECONNRESET),
                    entries=env, stdout_prefix=partial)

    def test_server_sending_nothing(self):
        server = self.server(close_after_reading())
        outcome = self.gateway(self.env(), config=server.link_line())
        self.assertSuccess(outcome, b"")
        server.stop()
        self.assertIsNone(server.connections[0].error)

    # Standard streams --------------------------------------------------------

    def test_stdout_unusable_while_relaying(self):
        # The relay must go on to the server's close whatever becomes of the
        # written bytes. The server half-closes after its last byte and then
        # waits: the gateway's close comes as an orderly end only if it had
        # taken everything; unread bytes would make its close a reset, and a
        # response that reached the socket in place of stdout would arrive
        # here as data.
        response = pseudo_random_bytes(6 << 20, 12)

        def session(sock, record):
            record.request = zedvarn_stream.read_request_stream(sock)
            sock.sendall(response)
            record.sent = True
            sock.shutdown(socket.SHUT_WR)
            record.after = sock.recv(65536)

        for stdout in ["closed", "broken"]:
            with self.subTest(stdout=stdout):
                server = self.session_server(session)
                outcome = self.gateway(self.env(), config=server.link_line(),
                                       stdout=stdout)
                self.assertExit(outcome, 0)
                self.assertEqual(outcome.stderr, b"")
                server.stop()
                self.assertEqual(len(server.records), 1)
                record = server.records[0]
                self.assertIsNone(record.error)
                self.assertTrue(record.sent)
                self.assertEqual(record.after, b"")

    def test_closed_streams_with_a_failing_server(self):
        # With fd 1 (or 2) closed at the start the error still goes to the
        # remaining stream, and the socket is not given a standard
        # descriptor's number.
        partial = b"Content-type: text/plain\n\nhalf"
        env = self.env()
        for stdout, stderr in [("closed", "keep"), ("keep", "closed")]:
            with self.subTest(stdout=stdout, stderr=stderr):
                relayed = threading.Event()
                watches = [(len(partial), relayed)]
                if stdout == "closed":
                    watches = []
                    if harness.UNDER_WINE:
                        # Nothing to watch. Wine can take a reset that comes
                        # before the receive for a close, so give the gateway
                        # time to be waiting in its receive.
                        timer = threading.Timer(1.0, relayed.set)
                        timer.start()
                        self.addCleanup(timer.cancel)
                    else:
                        relayed.set()  # the reset comes at once
                server = self.server(reset_after_sending(partial, relayed))
                outcome = self.gateway(env, config=server.link_line(),
                                       stdout=stdout, stderr=stderr,
                                       stdout_watches=watches)
                if self.read_reset_as_close(
                        outcome, None if stdout == "closed" else partial):
                    continue
                self.assertExit(outcome, 1)
                message = ERRORS[11] % (self.socket_of(outcome),
                                        harness.ECONNRESET)
                if stdout == "closed":
                    self.assertEqual(outcome.stderr, harness.text_mode(
                        b"zedvarn: error 11: " + message + b"\n"))
                else:
                    self.assertEqual(outcome.stderr, b"")
                    page = outcome.stdout[len(partial):]
                    self.assertTrue(outcome.stdout.startswith(partial))
                    self.assertEqual(
                        harness.normalize_page(page),
                        harness.error_page(11, message,
                                           entries=harness.environment_entries(
                                               env),
                                           directory=harness.shown_directory(
                                               outcome.directory)))

    def test_all_standard_streams_closed(self):
        # Trace file, socket and stdout must not take each other's place.
        server = self.server(respond(RESPONSE))
        outcome = self.gateway(self.env(),
                               config=b"debug on\n" + server.link_line(),
                               stdin="closed", stdout="closed",
                               stderr="closed")
        self.assertExit(outcome, 0)
        self.assertEqual(outcome.stderr, b"")
        messages = [m for _, m in trace_lines(
            outcome.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages[-3:], [b"received %d bytes" % len(RESPONSE),
                                         b"received 0 bytes",
                                         b"closing socket"])
        server.stop()
        self.assertIsNone(server.connections[0].error)
        self.assertEqual(server.connections[0].request.body, b"")

    def test_body_ending_early_is_error_18_without_a_connection(self):
        directory_stdin = os.open(self.make_directory(), os.O_RDONLY)
        self.addCleanup(os.close, directory_stdin)
        cases = [
            ("4 of 10 bytes", b"\x00bc\r", 10, 4),
            ("nothing of 1 byte", b"", 1, 0),
            ("stdin closed", "closed", 5, 0),
            ("stdin a directory, whose read fails", directory_stdin, 5, 0),
            ("one byte short of a megabyte", b"m" * ((1 << 20) - 1), 1 << 20,
             (1 << 20) - 1),
        ]
        for name, stdin, length, received in cases:
            with self.subTest(name):
                server = self.server(respond(RESPONSE))
                env = self.env({"CONTENT_LENGTH": str(length)})
                outcome = self.gateway(env, stdin=stdin,
                                       config=server.link_line())
                self.assertErrorPage(outcome, 18, ERRORS[18] % (received,
                                                                length),
                                     entries=env)
                self.assertNoConnection(server)

    # Trace and configuration files -------------------------------------------

    def test_trace_file_that_cannot_be_opened(self):
        directory = self.make_directory()
        os.mkdir(os.path.join(directory, b"zedvarn.dbg"))
        server = self.server(respond(RESPONSE))
        outcome = self.gateway(self.env(), directory=directory,
                               config=b"debug on\n" + server.link_line())
        self.assertSuccess(outcome, RESPONSE)
        self.assertEqual(os.listdir(os.path.join(directory, b"zedvarn.dbg")),
                         [])

    def test_configuration_file_that_cannot_be_read(self):
        def directory(path):
            os.mkdir(path)

        def dangling_link(path):
            os.symlink(b"nowhere.cnf", path)

        for name, make in [("a directory", directory),
                           ("a dangling symbolic link", dangling_link)]:
            with self.subTest(name):
                work = self.make_directory()
                make(os.path.join(work, b"zedvarn.cnf"))
                env = self.env()
                outcome = self.gateway(env, directory=work)
                self.assertErrorPage(outcome, 2, ERRORS[2] % b"zedvarn.cnf",
                                     entries=env)

    def test_empty_configuration_file(self):
        env = self.env()
        outcome = self.gateway(env, config=b"")
        self.assertErrorPage(outcome, 8, ERRORS[8] % b"/faults", entries=env)

    def test_ten_megabytes_of_random_configuration(self):
        # No byte 0x1A, which would end the file early; the link at the end
        # then proves that all of it was read.
        noise = pseudo_random_bytes(10 << 20, 13).replace(b"\x1a", b"\x1b")
        server = self.server(respond(RESPONSE))
        outcome = self.gateway(self.env(), timeout=LARGE_CONFIG_TIMEOUT,
                               config=noise + b"\n" + server.link_line())
        self.assertExit(outcome, 0)
        self.assertEqual(outcome.stdout, RESPONSE)
        self.assertTrue(outcome.stderr.endswith(harness.LINE_END))
        lines = outcome.stderr.split(harness.LINE_END)[:-1]
        self.assertGreater(len(lines), 1000)
        for line in lines:
            if not WARNING_LINE.fullmatch(line):
                self.fail("not a warning line: %r" % line)

    # Host names --------------------------------------------------------------

    def test_unresolvable_host_names(self):
        # Names that the resolver refuses to put into a query at all, so
        # that nothing leaves this machine.
        for host in [b"zedvarn-" + b"x" * 60 + b".invalid",
                     b"zedvarn..invalid",
                     b".".join([b"label"] * 50) + b".invalid"]:
            with self.subTest(host=host):
                env = self.env()
                outcome = self.gateway(env,
                                       config=b"link * tcp %s 80\n" % host)
                self.assertErrorPage(outcome, 6, ERRORS[6] % host,
                                     entries=env)

    @unittest.skipIf(harness.UNDER_WINE, "Wine resolves the local host name "
                     "to its first interface that is not loopback, where no "
                     "test server may listen")
    def test_local_host_by_name(self):
        name = socket.gethostname()
        try:
            address = socket.gethostbyname(name)
        except OSError:
            self.skipTest("the host name %r does not resolve" % name)
        if not address.startswith("127."):
            self.skipTest("the host name %r is %s, not a loopback address" %
                          (name, address))
        server = self.server(respond(RESPONSE), host=address)
        outcome = self.gateway(
            self.env(), config=b"debug on\nlink * tcp - %d\n" % server.port)
        self.assertSuccess(outcome, RESPONSE)
        server.stop()
        self.assertEqual(len(server.connections), 1)
        messages = [m for _, m in trace_lines(
            outcome.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages[1], b"resolving hostname for '%s'" %
                         name.encode())
        self.assertEqual(messages[2], b"connecting to server %s on port %d" %
                         (name.encode(), server.port))


if __name__ == "__main__":
    harness.main()
