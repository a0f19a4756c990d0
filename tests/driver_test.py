"""The request driver end to end: CONTENT_LENGTH, reading the body from
standard input (also a body that the web server streams without announcing
it), the order of the checks, and the environment list."""

import os
import struct
import tempfile
import unittest

import harness
from harness import ERRORS, OK_RESPONSE, GatewayTestCase, link_line, respond
STDIN = b"0123456789ABCDEFGHIJ"

# CONTENT_LENGTH texts that give a body of this many bytes (None: unset).
LENGTHS = [
    (None, 0), (b"", 0), (b"0", 0), (b"+0", 0), (b"-0", 0), (b"000", 0),
    (b" 12", 12), (b"\t12", 12), (b"+12", 12), (b"0012", 12), (b"12", 12),
    (b" \t\n\x0b\x0c\r12", 12), (b"20", 20), (b"1", 1),
    (b"-4294967296", 1), (b"-4294967295", 1), (b"-99999999999", 1),
    (b"-4294967294", 2), (b"-18446744073709551616", 1),
]

# CONTENT_LENGTH texts that are not a number: error 12 quoting the text.
NOT_NUMBERS = [b"12abc", b"12 ", b"12\t", b"12\n", b" ", b"   ", b"\t", b"+",
               b"-", b"+-1", b"-+1", b"0x10", b"1 2", b"abc", b"\x0712",
               b"1e3", b"12.0", b"- 0", b"<b>&\"%s%n\"</b>", b"\xff1"]

# CONTENT_LENGTH texts whose body buffer cannot be had: error 1.
TOO_LARGE = [b"-1", b"4294967295", b"4294967296", b"99999999999",
             b"18446744073709551616", b"+4294967295"]


class ContentLength(GatewayTestCase):
    def setUp(self):
        self.server_ = self.server(respond(OK_RESPONSE))
        self.config = self.server_.link_line()

    def env_with(self, text):
        env = {"PATH_INFO": "/p"}
        if text is not None:
            env["CONTENT_LENGTH"] = text
        return env

    def test_lengths(self):
        for text, length in LENGTHS:
            with self.subTest(content_length=text):
                before = len(self.server_.connections)
                env = self.env_with(text)
                result = self.run_gateway(env, stdin=STDIN, config=self.config)
                self.assertExit(result, 0)
                self.assertEqual(result.stdout, OK_RESPONSE)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(len(self.server_.connections), before + 1)
                connection = self.server_.connections[-1]
                self.assertOnlyStream(connection, env, STDIN[:length])

    def test_not_a_number(self):
        for text in NOT_NUMBERS:
            with self.subTest(content_length=text):
                env = self.env_with(text)
                result = self.run_gateway(env, stdin=STDIN, config=self.config)
                self.assertErrorPage(result, 12, ERRORS[12] % text,
                                     entries=env)
        self.server_.stop()
        self.assertEqual(self.server_.connections, [])

    def test_too_large(self):
        for text in TOO_LARGE:
            with self.subTest(content_length=text):
                env = self.env_with(text)
                result = self.run_gateway(env, stdin=STDIN, config=self.config)
                self.assertErrorPage(result, 1, ERRORS[1], entries=env)
        self.server_.stop()
        self.assertEqual(self.server_.connections, [])

    def test_name_is_looked_up_ignoring_case(self):
        for env, length in [({"content_length": "5"}, 5),
                            ({"Content_Length": "7", "CONTENT_LENGTH": "3"}, 7),
                            ({"CONTENT_LENGTH": "3", "content_length": "x"}, 3)]:
            with self.subTest(env=env):
                result = self.run_gateway(env, stdin=STDIN, config=self.config)
                self.assertExit(result, 0)
                self.assertEqual(self.server_.connections[-1].request.body,
                                 STDIN[:length])

    def test_body_bytes_arrive_unchanged(self):
        body = (bytes(range(256)) * 2 + b"\r\n\r\n\x00\x00\x1a\x1a\r\r\n\n" +
                b"\x1a" + bytes(range(255, -1, -1)))
        env = {"CONTENT_LENGTH": str(len(body))}
        with tempfile.TemporaryFile() as file:
            file.write(body)
            file.seek(0)
            for name, stdin in [("pipe", body), ("file", file)]:
                with self.subTest(name):
                    result = self.run_gateway(env, stdin=stdin,
                                              config=self.config)
                    self.assertExit(result, 0)
                    self.assertOnlyStream(self.server_.connections[-1], env,
                                          body)

    def test_large_body(self):
        body = harness.pseudo_random_bytes(3 << 20, 11)
        env = {"CONTENT_LENGTH": str(len(body))}
        result = self.run_gateway(env, stdin=body, config=self.config)
        self.assertExit(result, 0)
        self.assertOnlyStream(self.server_.connections[-1], env, body)


class StandardInputBeyondTheLength(GatewayTestCase):
    """Bytes after the announced length stay in standard input."""

    CASES = [(None, 0), (b"", 0), (b"0", 0), (b"-0", 0), (b"1", 1),
             (b"5", 5), (b"19", 19), (b"20", 20)]

    def setUp(self):
        self.server_ = self.server(respond(OK_RESPONSE))

    def env_with(self, text):
        return {} if text is None else {"CONTENT_LENGTH": text}

    def test_pipe_keeps_the_rest(self):
        for text, length in self.CASES:
            with self.subTest(content_length=text):
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, read_end)
                os.write(write_end, STDIN)
                os.close(write_end)
                env = self.env_with(text)
                result = self.run_gateway(env, stdin=read_end,
                                          config=self.server_.link_line())
                self.assertExit(result, 0)
                self.assertOnlyStream(self.server_.connections[-1], env,
                                      STDIN[:length])
                self.assertEqual(os.read(read_end, 100), STDIN[length:])

    def test_file_offset_moves_by_the_length_only(self):
        for text, length in self.CASES:
            with self.subTest(content_length=text):
                with tempfile.TemporaryFile() as file:
                    file.write(b"xyz" + STDIN)
                    file.seek(3)
                    env = self.env_with(text)
                    result = self.run_gateway(env, stdin=file,
                                              config=self.server_.link_line())
                    self.assertExit(result, 0)
                    self.assertOnlyStream(self.server_.connections[-1], env,
                                          STDIN[:length])
                    self.assertEqual(os.lseek(file.fileno(), 0, os.SEEK_CUR),
                                     3 + length)

    def test_length_zero_does_not_touch_an_unreadable_stdin(self):
        # Standard input open for writing only: any read of it would fail.
        with open(os.devnull, "wb") as write_only:
            for text in [None, b"", b"0", b"+0"]:
                with self.subTest(content_length=text):
                    env = self.env_with(text)
                    result = self.run_gateway(env, stdin=write_only,
                                              config=self.server_.link_line())
                    self.assertExit(result, 0)
                    self.assertOnlyStream(self.server_.connections[-1], env,
                                          b"")


class StreamedBody(GatewayTestCase):
    """Without CONTENT_LENGTH, a web server that names a Transfer-Encoding
    (Apache httpd with a chunked upload) streams the body and closes
    standard input at its end: the gateway takes all of it and adds its
    length as one more CONTENT_LENGTH record after the forwarded ones."""

    def setUp(self):
        self.server_ = self.server(respond(OK_RESPONSE))
        self.config = self.server_.link_line()

    def assertStreamedBody(self, connection, env, body):
        self.assertIsNone(connection.error)
        records = harness.forwarded_records(harness.environment_entries(env))
        expected = harness.encode_request_stream(
            records + [(b"CONTENT_LENGTH", b"%d" % len(body))], body)
        self.assertEqual(connection.raw, expected)
        self.assertEqual(connection.extra, b"")

    def test_whole_input_is_the_body(self):
        large = harness.pseudo_random_bytes(3 << 20, 19)
        for value in (b"chunked", b"gzip, chunked", b""):
            for body in (b"", b"x", harness.pseudo_random_bytes(100000, 5),
                         large):
                with self.subTest(value=value, length=len(body)):
                    env = {"PATH_INFO": "/p", "HTTP_TRANSFER_ENCODING": value}
                    # In pieces, as a web server writes what it decodes.
                    pieces = [body[i:i + 7001]
                              for i in range(0, len(body), 7001)]
                    result = self.run_gateway(env, stdin=pieces,
                                              config=self.config)
                    self.assertSuccess(result, OK_RESPONSE)
                    self.assertStreamedBody(self.server_.connections[-1],
                                            env, body)

    def test_announced_length_or_no_transfer_encoding_change_nothing(self):
        for env, length in [
                ({"CONTENT_LENGTH": "5", "HTTP_TRANSFER_ENCODING": "chunked"},
                 5),
                ({"CONTENT_LENGTH": "", "HTTP_TRANSFER_ENCODING": "chunked"},
                 0),
                ({"HTTP_TE": "chunked"}, 0), ({}, 0)]:
            with self.subTest(env=env):
                result = self.run_gateway(env, stdin=STDIN, config=self.config)
                self.assertSuccess(result, OK_RESPONSE)
                self.assertOnlyStream(self.server_.connections[-1], env,
                                      STDIN[:length])

    def test_early_error_reads_the_input_to_its_end(self):
        # The web server writes the whole body before it reads the answer:
        # the gateway reads all of it before the page. A file shows how far.
        body = harness.pseudo_random_bytes(1 << 20, 23)
        refused = self.refused_port()
        cases = [
            (8, link_line(1, b"/a"), ERRORS[8] % b"/p"),
            (4, link_line(refused),
             ERRORS[4] % (b"127.0.0.1", refused, harness.ECONNREFUSED)),
        ]
        for code, config, message in cases:
            with self.subTest(error=code):
                env = {"PATH_INFO": "/p", "HTTP_TRANSFER_ENCODING": "chunked"}
                with tempfile.TemporaryFile() as file:
                    file.write(body)
                    file.seek(0)
                    result = self.run_gateway(env, stdin=file, config=config)
                    self.assertErrorPage(result, code, message, entries=env)
                    self.assertEqual(os.lseek(file.fileno(), 0, os.SEEK_CUR),
                                     len(body))

    @unittest.skipIf(harness.UNDER_WINE, "no address-space limit under Wine")
    @unittest.skipIf(harness.is_sanitizer_build(), "a sanitizer needs more "
                     "address space than the limit")
    def test_body_beyond_memory_is_error_1_after_the_whole_input(self):
        # 64 MiB streamed into a gateway that may map 24 MiB: error 1, no
        # connection, and the page once the input has been read to its end.
        # The feeder blocks while the gateway does not read, so it gets
        # past its last piece only if the gateway went on reading.
        env = {"PATH_INFO": "/p", "HTTP_TRANSFER_ENCODING": "chunked"}
        fed = []

        def pieces():
            for _ in range(256):
                yield bytes(256 << 10)
            fed.append(True)

        result = self.run_gateway(env, stdin=pieces(), config=self.config,
                                  address_space_kb=24 << 10)
        self.assertErrorPage(result, 1, ERRORS[1], entries=env)
        self.assertEqual(fed, [True], "the input was not read to its end")
        self.assertNoConnection(self.server_)


class OrderOfChecks(GatewayTestCase):
    def test_missing_configuration_comes_first(self):
        for env in [{"CONTENT_LENGTH": "12abc"}, {"CONTENT_LENGTH": "-1"},
                    {"CONTENT_LENGTH": "10"}, {"PATH_INFO": "/nowhere"}]:
            with self.subTest(env=env):
                result = self.run_gateway(env, stdin=b"")
                self.assertErrorPage(result, 2, ERRORS[2] % harness.CONFIG_FILE,
                                     entries=env)

    def test_missing_route_comes_before_the_body(self):
        for text in [b"12abc", b"-1", b"10"]:
            with self.subTest(content_length=text):
                env = {"CONTENT_LENGTH": text, "PATH_INFO": "/nowhere"}
                result = self.run_gateway(
                    env, stdin=b"", config=link_line(1, b"/a"))
                self.assertErrorPage(result, 8, ERRORS[8] % b"/nowhere",
                                     entries=env)

    def test_body_checks_come_before_connecting(self):
        port = self.refused_port()
        config = link_line(port)
        for text, code, message in [(b"12abc", 12, ERRORS[12] % b"12abc"),
                                    (b"-1", 1, ERRORS[1]),
                                    (b"10", 18, ERRORS[18] % (0, 10))]:
            with self.subTest(content_length=text):
                env = {"CONTENT_LENGTH": text}
                result = self.run_gateway(env, stdin=b"", config=config)
                self.assertErrorPage(result, code, message, entries=env)

    def test_success_leaves_exactly_the_server_bytes(self):
        server = self.server(respond(OK_RESPONSE))
        result = self.run_gateway({}, config=server.link_line(),
                                  extra_arguments=["--ignored", "x"])
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, OK_RESPONSE)
        self.assertEqual(result.stderr, b"")


class EnvironmentList(GatewayTestCase):
    def test_entries_forwarded_in_order(self):
        server = self.server(respond(OK_RESPONSE))
        env = {"ZULU": "1", "alpha": "2", "PATH": "/usr/bin", "Path": "lower",
               "MIDDLE": "3", "AARDVARK": "4", "HTTP_COOKIE": "a=b; c=d",
               "PATH_INFO": "/x"}
        result = self.run_gateway(env, config=server.link_line())
        self.assertExit(result, 0)
        request = server.connections[0].request
        self.assertEqual([name for name, _ in request.env_records],
                         [name.encode() for name in env] +
                         [name for name, _ in harness.platform_records()])
        self.assertOnlyStream(server.connections[0], env, b"")

    def test_raw_entries(self):
        # Entries that a dict cannot express: no "=", empty, and entries
        # beginning with "=" (which are not part of the environment list).
        cases = [
            [b"ABC"],
            [b""],
            [b"=C:=C:\\work"],
            [b"FIRST=1", b"=C:=C:\\work", b"ABC", b"", b"=", b"==x",
             b"A=b=c", b"PATH_INFO=/p", b"LAST=end"],
            [b"FIRST=1", b"=C:=C:\\work", b"ABC", b"=", b"==x", b"A=b=c",
             b"PATH_INFO=/p", b"LAST=end"],
            [b"=PATH_INFO=/q", b"PATH_INFO=/p"],
            [b"", b"", b"X=1", b""],
            [b"XGANTREL_CONTENT_DATA", b"XGANTREL_CONTENT_DATA=v"],
        ]
        for entries in cases:
            with self.subTest(entries=entries):
                server = self.server(respond(OK_RESPONSE))
                result = self.run_gateway(entries, config=server.link_line())
                self.assertExit(result, 0)
                self.assertEqual(result.stdout, OK_RESPONSE)
                self.assertOnlyStream(server.connections[0], entries, b"")

    def test_entry_without_equals_sign_is_a_name_with_empty_value(self):
        server = self.server(respond(OK_RESPONSE))
        result = self.run_gateway([b"ABC"], config=server.link_line())
        self.assertExit(result, 0)
        raw = server.connections[0].raw
        # Its record and the content key's, and those the platform adds.
        self.assertEqual(raw[12:16], struct.pack(
            ">I", 2 + len(harness.platform_records())))
        self.assertEqual(raw[16:27], b"\x00\x00\x00\x03ABC\x00\x00\x00\x00")

    def test_entries_beginning_with_equals_are_not_looked_up(self):
        # "=PATH_INFO=/a" has the empty name; it neither routes nor counts.
        server = self.server(respond(OK_RESPONSE))
        entries = [b"=PATH_INFO=/a", b"=CONTENT_LENGTH=5"]
        result = self.run_gateway(
            entries, stdin=STDIN,
            config=link_line(1, b"/a") + server.link_line())
        self.assertExit(result, 0)
        self.assertOnlyStream(server.connections[0], entries, b"")


if __name__ == "__main__":
    harness.main()
