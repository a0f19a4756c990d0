"""Faults around the gateway's own streams and files: standard streams that
are closed or broken, a body that ends early, configuration files that are
unusable, empty or huge. Every run is checked for its exact stdout, stderr
and exit status, and must end by itself, never by a signal, within the
run's time limit. (Faults of the connection itself are transaction_test's.)"""

import errno
import os
import re
import socket
import struct
import tempfile
import threading
import unittest

import harness
from harness import (ERRORS, OK_RESPONSE, WARNINGS, GatewayTestCase,
                     half_close, pseudo_random_bytes, read_rest, read_stream,
                     reset_after_sending, respond, send, send_until_closed)

CGI_ENV = dict(harness.CGI_ENV, REQUEST_METHOD="GET", PATH_INFO="/faults")

# Generous: the gateway has no time-out of its own, so a hang shows here.
TIMEOUT = 30.0
# A 10 MB configuration is read and parsed byte by byte, also by a
# sanitizer build.
LARGE_CONFIG_TIMEOUT = 120.0


def message_pattern(format_bytes):
    """A regular expression for a message from its format: %s any text on
    one line, %d (and %hu, %ld, %lu) any decimal number."""
    pattern = re.escape(format_bytes)
    pattern = pattern.replace(re.escape(b"%s"), rb".*")
    return re.sub(rb"%[hl]?[du]", rb"-?[0-9]+", pattern)


WARNING_LINE = re.compile(
    rb"zedvarn: warning (?:" + rb"|".join(
        b"%d: " % code + message_pattern(WARNINGS[code])
        for code in harness.CONFIGURATION_WARNINGS) + rb")")


class Faults(GatewayTestCase):
    def env(self, extra=None):
        env = dict(CGI_ENV)
        env.update(extra or {})
        return harness.gateway_env(env)

    def reset_connection_after(self, data):
        """One end of a loopback TCP connection whose other end sent `data`
        and then reset it; the reading end is closed at the test's end."""
        with socket.create_server(("127.0.0.1", 0)) as listener:
            sender = socket.create_connection(listener.getsockname())
            reader, _ = listener.accept()
        self.addCleanup(reader.close)
        sender.sendall(data)
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                          struct.pack("ii", 1, 0))
        sender.close()
        return reader

    def gateway(self, env, **options):
        options.setdefault("timeout", TIMEOUT)
        return self.run_gateway(env, **options)

    # Standard streams --------------------------------------------------------

    def test_stdout_closed_while_relaying(self):
        # A standard output closed at the start takes the bytes away
        # unseen, and the relay goes on to the server's close. The server
        # half-closes after its last byte and then waits: the gateway's
        # close comes as an orderly end only if it had taken everything;
        # unread bytes would make its close a reset, and a response that
        # reached the socket in place of stdout would arrive here as data.
        response = pseudo_random_bytes(6 << 20, 12)
        session = harness.Session(read_stream(), send(response), half_close(),
                                  read_rest())

        for stdout in ["closed"]:
            with self.subTest(stdout=stdout):
                server = self.server(session)
                outcome = self.gateway(self.env(), config=server.link_line(),
                                       stdout=stdout)
                self.assertExit(outcome, 0)
                self.assertEqual(outcome.stderr, b"")
                server.stop()
                self.assertEqual(len(server.connections), 1)
                connection = server.connections[0]
                self.assertIsNone(connection.error)
                self.assertTrue(connection.completed)
                self.assertEqual(connection.sent, len(response))
                self.assertEqual(connection.rest, b"")

    def test_reader_gone_ends_the_relay_with_error_19(self):
        # A web server that stops reading the response (its client has
        # gone) while the application server streams without end: the
        # first failed write ends the run, whose line is error 19 and which
        # writes no page; the gateway closes the server's connection, also
        # with an ioTimeout that the steady stream never trips.
        for options in (b"", b"ioTimeout=5"):
            with self.subTest(options=options):
                server = self.server(harness.Session(read_stream(),
                                                     send_until_closed()))
                outcome = self.gateway(
                    self.env(), config=server.link_line(options=options),
                    stdout="broken")
                self.assertExit(outcome, 1)
                line = harness.text_mode(b"zedvarn: error 19: " + ERRORS[19])
                number = rb"[0-9]+" if harness.UNDER_WINE else b"%d" % (
                    errno.EPIPE)
                self.assertRegex(outcome.stderr, b"^" + re.escape(
                    line.split(b"%ld")[0]) + number + re.escape(
                        line.split(b"%ld")[1]) + b"\r?\n$")
                server.stop()
                self.assertEqual(len(server.connections), 1)
                self.assertIsNotNone(server.connections[0].closed_at,
                                     "the gateway closed the connection")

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
                message = ERRORS[11] % (self.socket_number(outcome),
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
        server = self.server(respond(OK_RESPONSE))
        outcome = self.gateway(self.env(),
                               config=b"debug on\n" + server.link_line(),
                               stdin="closed", stdout="closed",
                               stderr="closed")
        self.assertExit(outcome, 0)
        self.assertEqual(outcome.stderr, b"")
        self.assertEqual(outcome.trace()[-3:],
                         [b"received %d bytes" % len(OK_RESPONSE),
                          b"received 0 bytes", b"closing socket"])
        server.stop()
        self.assertIsNone(server.connections[0].error)
        self.assertEqual(server.connections[0].request.body, b"")

    def test_body_ending_early_is_error_18_without_a_connection(self):
        directory_stdin = os.open(self.make_directory(), os.O_RDONLY)
        self.addCleanup(os.close, directory_stdin)
        # Standard input open for writing only: any read of it fails.
        write_only = open(os.devnull, "wb")
        self.addCleanup(write_only.close)
        # (name, CONTENT_LENGTH, stdin, bytes received, bytes announced)
        cases = [
            ("4 of 10 bytes", b"10", b"\x00bc\r", 4, 10),
            ("nothing of 1 byte", b"1", b"", 0, 1),
            ("a length that wraps to 1", b"-4294967296", b"", 0, 1),
            ("20 of 21 bytes", b"21", b"0123456789ABCDEFGHIJ", 20, 21),
            ("a pipe's worth of 100000 bytes", b"100000", b"b" * 65536,
             65536, 100000),
            ("stdin /dev/null", b"3", None, 0, 3),
            ("stdin closed", b"5", "closed", 0, 5),
            ("stdin write-only, whose read fails", b"5", write_only, 0, 5),
            ("stdin a directory, whose read fails", b"5", directory_stdin, 0,
             5),
            ("one byte short of a megabyte", b"%d" % (1 << 20),
             b"m" * ((1 << 20) - 1), (1 << 20) - 1, 1 << 20),
        ]
        for name, length, stdin, received, announced in cases:
            with self.subTest(name):
                server = self.server(respond(OK_RESPONSE))
                env = self.env({"CONTENT_LENGTH": length})
                outcome = self.gateway(env, stdin=stdin,
                                       config=server.link_line())
                self.assertErrorPage(outcome, 18, ERRORS[18] % (received,
                                                                announced),
                                     entries=env)
                self.assertNoConnection(server)

    @unittest.skipIf(harness.UNDER_WINE, "a socket is no standard input "
                     "that Wine hands over")
    def test_streamed_body_whose_read_fails_is_error_21(self):
        # Without CONTENT_LENGTH the body ends where standard input ends; a
        # read that fails instead must not forward what came as the whole
        # body.
        directory_stdin = os.open(self.make_directory(), os.O_RDONLY)
        self.addCleanup(os.close, directory_stdin)
        write_only = open(os.devnull, "wb")
        self.addCleanup(write_only.close)
        cases = [("a directory", directory_stdin, 0),
                 ("write-only", write_only, 0),
                 ("a connection reset after 1000 bytes",
                  self.reset_connection_after(b"r" * 1000), 1000)]
        for name, stdin, received in cases:
            with self.subTest(name):
                server = self.server(respond(OK_RESPONSE))
                env = self.env({"HTTP_TRANSFER_ENCODING": "chunked"})
                outcome = self.gateway(env, stdin=stdin,
                                       config=server.link_line())
                self.assertErrorPage(outcome, 21, ERRORS[21] % received,
                                     entries=env)
                self.assertNoConnection(server)

    def test_file_ending_before_the_body_is_error_18(self):
        # Standard input a file whose offset leaves 5 of the 6 bytes.
        server = self.server(respond(OK_RESPONSE))
        with tempfile.TemporaryFile() as file:
            file.write(b"0123456789ABCDEFGHIJ")
            file.seek(15)
            env = self.env({"CONTENT_LENGTH": "6"})
            outcome = self.gateway(env, stdin=file,
                                   config=server.link_line())
        self.assertErrorPage(outcome, 18, ERRORS[18] % (5, 6), entries=env)
        self.assertNoConnection(server)

    # Trace and configuration files -------------------------------------------

    def test_configuration_file_that_cannot_be_read(self):
        def directory(path):
            os.mkdir(path)

        def dangling_link(path):
            os.symlink(b"nowhere.cnf", path)

        for name, make in [("a directory", directory),
                           ("a dangling symbolic link", dangling_link)]:
            with self.subTest(name):
                work = self.make_directory()
                make(os.path.join(work, harness.CONFIG_FILE))
                env = self.env()
                outcome = self.gateway(env, directory=work)
                self.assertErrorPage(outcome, 2, ERRORS[2] % harness.CONFIG_FILE,
                                     entries=env)

    def test_empty_configuration_file(self):
        env = self.env()
        outcome = self.gateway(env, config=b"")
        self.assertErrorPage(outcome, 8, ERRORS[8] % b"/faults", entries=env)

    def test_ten_megabytes_of_random_configuration(self):
        # No byte 0x1A, which would end the file early; the link at the end
        # then proves that all of it was read.
        noise = pseudo_random_bytes(10 << 20, 13).replace(b"\x1a", b"\x1b")
        server = self.server(respond(OK_RESPONSE))
        outcome = self.gateway(self.env(), timeout=LARGE_CONFIG_TIMEOUT,
                               config=noise + b"\n" + server.link_line())
        self.assertExit(outcome, 0)
        self.assertEqual(outcome.stdout, OK_RESPONSE)
        self.assertTrue(outcome.stderr.endswith(harness.LINE_END))
        lines = outcome.stderr.split(harness.LINE_END)[:-1]
        self.assertGreater(len(lines), 1000)
        for line in lines:
            if not WARNING_LINE.fullmatch(line):
                self.fail("not a warning line: %r" % line)


if __name__ == "__main__":
    harness.main()
