"""The link transaction end to end: the request stream a real server
receives, the relay of its response, connection failures, and the trace."""

import datetime
import os
import re
import socket
import threading
import unittest

import harness
from harness import (END, ERRORS, OK_RESPONSE, GatewayTestCase, Reply,
                     close_after_reading, close_without_reading,
                     encode_request_stream, half_then_stall, link_line,
                     never_answer, pseudo_random_bytes, respond,
                     reset_after_reading_bytes, reset_after_sending,
                     slow_response, trace_lines, u32)

CGI_ENV = dict(harness.CGI_ENV, REQUEST_METHOD="POST",
               QUERY_STRING="a=1&b=2", PATH_INFO="/orders")

# Generous, for the runs that move many megabytes: the gateway has no
# time-out of its own, so a hang shows here.
TIMEOUT = 30.0


def record_bytes(records):
    return b"".join(u32(len(name)) + name + u32(len(value)) + value
                    for name, value in records)


def stream_length(env_records, body_length):
    return len(encode_request_stream(env_records, b"")) + body_length


class RequestStream(GatewayTestCase):
    def exchange(self, env, body=b"", reply=None):
        server = self.server(reply or respond(OK_RESPONSE))
        env = dict(env)
        if body:
            env["CONTENT_LENGTH"] = str(len(body))
        result = self.run_gateway(env, stdin=body, config=server.link_line())
        return server, env, result

    def test_stream_bytes_for_known_requests(self):
        cases = [
            ("typical CGI request", CGI_ENV, b"name=value&x=%41"),
            ("no body", CGI_ENV, b""),
            ("equals signs in a value", {"A": "b=c", "D": "=", "E": "=="},
             b""),
            ("empty values", {"EMPTY": "", "ALSO_EMPTY": ""}, b"x"),
            ("content key as an ordinary variable",
             {"XGANTREL_CONTENT_DATA": "not the body"}, b"the body"),
            ("8-bit names and values", {b"N\xe4me": b"v\xff\x01\x7f\t\r\n"},
             b"\x00"),
            ("long name", {"N" * 5000: "v"}, b""),
            ("body with line ends, zeros and 0x1A",
             {}, b"a\r\nb\nc\rd\x00e\x1af\r\n\x1a"),
        ]
        for name, env, body in cases:
            with self.subTest(name):
                server, env, result = self.exchange(env, body)
                self.assertExit(result, 0)
                self.assertEqual(result.stdout, OK_RESPONSE)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(len(server.connections), 1)
                self.assertOnlyStream(server.connections[0], env, body)
                request = server.connections[0].request
                self.assertEqual(request.body, body)

    def test_empty_environment_gives_the_content_key_alone(self):
        server, _, result = self.exchange({})
        self.assertExit(result, 0)
        platform = harness.platform_records()  # none but under Wine
        expected = (b"\x09\x23\x19\x63" b"\x00\x00\x00\x01"
                    b"\x00\x00\x00\x00" +
                    u32(1 + len(platform)) + record_bytes(platform) +
                    b"\x00\x00\x00\x15" b"XGANTREL_CONTENT_DATA"
                    b"\x00\x00\x00\x00")
        self.assertEqual(server.connections[0].raw, expected)

    def test_three_entries_give_four_keys(self):
        server, env, result = self.exchange({"A": "1", "B": "22", "C": "333"})
        self.assertExit(result, 0)
        raw = server.connections[0].raw
        platform = harness.platform_records()  # none but under Wine
        self.assertEqual(raw[12:16], u32(4 + len(platform)))
        self.assertEqual(raw[16:], b"\x00\x00\x00\x01A\x00\x00\x00\x011"
                         b"\x00\x00\x00\x01B\x00\x00\x00\x0222"
                         b"\x00\x00\x00\x01C\x00\x00\x00\x03333" +
                         record_bytes(platform) +
                         b"\x00\x00\x00\x15XGANTREL_CONTENT_DATA"
                         b"\x00\x00\x00\x00")

    def test_streams_around_and_above_the_send_buffer(self):
        # Whole-stream sizes around multiples of the 30000-byte buffer, made
        # of a padding variable plus a body.
        for total, body_length in [(29999, 0), (30000, 0), (30001, 0),
                                   (30000, 100), (59999, 5), (60000, 29000),
                                   (60005, 0), (90001, 70000),
                                   (250000, 200000)]:
            with self.subTest(total=total, body_length=body_length):
                base = dict(CGI_ENV, CONTENT_LENGTH=str(body_length),
                            PAD="")
                records = harness.forwarded_records(
                    harness.environment_entries(base))
                pad = total - stream_length(records, body_length)
                self.assertGreaterEqual(pad, 0)
                env = dict(base, PAD="p" * pad)
                body = pseudo_random_bytes(body_length, total)
                server = self.server(respond(OK_RESPONSE))
                result = self.run_gateway(env, stdin=body,
                                          config=server.link_line())
                self.assertExit(result, 0)
                self.assertEqual(result.stdout, OK_RESPONSE)
                self.assertEqual(len(server.connections[0].raw), total)
                self.assertOnlyStream(server.connections[0], env, body)

    def test_many_variables(self):
        env = {"VAR_%04d" % index: "value %d " % index * 20
               for index in range(600)}
        server, env, result = self.exchange(env, b"body" * 1000)
        self.assertExit(result, 0)
        self.assertGreater(len(server.connections[0].raw), 30000 * 3)
        self.assertOnlyStream(server.connections[0], env, b"body" * 1000)

    def test_single_value_larger_than_the_buffer(self):
        env = {"BIG": "b" * 70000, "AFTER": "x"}
        server, env, result = self.exchange(env, b"z" * 10)
        self.assertExit(result, 0)
        self.assertOnlyStream(server.connections[0], env, b"z" * 10)


class ResponseRelay(GatewayTestCase):
    def assertResetReported(self, result, code, env):
        """Error `code` (10 or 11) on the run's socket, with one of the codes
        a reset gives, on standard error and on the page."""
        number = self.socket_number(result)
        placeholder = b"4242424242"
        pattern = re.escape(b"zedvarn: error %d: " % code + ERRORS[code] % (
            number, int(placeholder))).replace(placeholder, rb"([0-9]+)")
        found = re.match(pattern + END, result.stderr)
        self.assertIsNotNone(found, result)
        errno_code = int(found.group(1))
        self.assertIn(errno_code, harness.RESET_CODES)
        self.assertErrorPage(result, code, ERRORS[code] % (number, errno_code),
                             entries=env)

    def relay(self, response, reply=None):
        server = self.server(reply or respond(response))
        result = self.run_gateway({"PATH_INFO": "/r"},
                                  config=server.link_line())
        return server, result

    def test_response_bytes_reach_stdout_exactly(self):
        every_byte = bytes(range(256)) * 3 + b"\r\n\x00\x1a\r\r\n\n\x1a"
        for name, response in [
                ("tiny", b"x"),
                ("all byte values", b"Content-type: application/x\n\n" +
                 every_byte),
                ("29999", pseudo_random_bytes(29999, 1)),
                ("30000", pseudo_random_bytes(30000, 2)),
                ("30001", pseudo_random_bytes(30001, 3)),
                ("more than three buffers", pseudo_random_bytes(90001, 4)),
                ("a megabyte", pseudo_random_bytes(1 << 20, 5))]:
            with self.subTest(name):
                server, result = self.relay(response)
                self.assertExit(result, 0)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(len(result.stdout), len(response))
                self.assertEqual(result.stdout, response)

    def test_slow_steady_response(self):
        # A response that comes in small pieces with pauses between them is
        # received piece by piece and relayed whole.
        response = b"Content-type: text/plain\n\n" + pseudo_random_bytes(
            2000, 7)
        server = self.server(slow_response(response, piece=100,
                                           interval=0.02))
        result = self.run_gateway({}, config=b"debug on\n" +
                                  server.link_line())
        self.assertSuccess(result, response)
        received = [message for message in result.trace()
                    if message.startswith(b"received ")]
        self.assertEqual(received[-1], b"received 0 bytes")
        self.assertGreater(len(received), 2, received)
        self.assertEqual(sum(int(message.split()[1])
                             for message in received), len(response))

    def test_server_closing_without_sending(self):
        server, result = self.relay(None, close_after_reading())
        self.assertSuccess(result, b"")
        server.stop()
        self.assertIsNone(server.connections[0].error)

    def test_reset_mid_response_appends_error_11_page(self):
        env = CGI_ENV
        for partial in [b"Status: 200 OK\nContent-type: text/plain\n\npart",
                        pseudo_random_bytes(70000, 6),
                        pseudo_random_bytes(100001, 11)]:
            with self.subTest(length=len(partial)):
                relayed = threading.Event()
                server = self.server(reset_after_sending(partial, relayed))
                result = self.run_gateway(
                    env, config=server.link_line(),
                    stdout_watches=[(len(partial), relayed)])
                if self.read_reset_as_close(result, partial):
                    continue
                self.assertErrorPage(
                    result, 11, ERRORS[11] % (self.socket_number(result),
                                              harness.ECONNRESET),
                    entries=env, stdout_prefix=partial)

    def error_11_message(self, result):
        found = re.match(rb"zedvarn: error 11: (Error receivng data on socket:"
                         rb" (-?[0-9]+), errno ([0-9]+)\.)" + END,
                         result.stderr)
        self.assertIsNotNone(found, result)
        return found.group(1)

    def test_reset_before_any_response(self):
        # The server closes with the request unread: the kernel resets.
        server = self.server(close_without_reading(wait_for_data=True))
        result = self.run_gateway({}, config=server.link_line())
        if self.read_reset_as_close(result):
            return
        self.assertErrorPage(result, 11, self.error_11_message(result))

    def test_close_at_once_without_reading(self):
        # Whether the gateway sees an orderly close or a reset depends on
        # timing; it must end either way, never by a signal. The request,
        # far smaller than the socket buffers, leaves in one send that the
        # kernel takes whatever the peer did, so error 10 or 15 cannot come.
        # What follows depends on when the close and the reset that the
        # unread request draws arrive: an orderly end with nothing relayed
        # when the receive comes first, error 11 otherwise (ECONNRESET, or
        # EPIPE when the reset follows the close). Repeated to meet more
        # than one timing.
        env = CGI_ENV
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                server = self.server(close_without_reading())
                result = self.run_gateway(env, config=server.link_line(),
                                          timeout=TIMEOUT)
                self.assertGreaterEqual(result.status, 0, result)
                if result.status == 0:
                    self.assertSuccess(result, b"")
                    continue
                self.assertResetReported(result, 11, env)

    def test_reset_while_the_request_is_sent(self):
        # Far more body than the socket buffers of both ends hold, so the
        # gateway is still sending when the reset comes; the send fails and
        # the gateway must report it rather than die of a broken pipe. The
        # server takes the first bytes and resets; with its receive buffer
        # kept small, 8 MB cannot all be on the way by then either.
        for megabytes, receive_buffer, byte in [(40, None, b"\xa5"),
                                                (8, 8192, None)]:
            with self.subTest(megabytes=megabytes,
                              receive_buffer=receive_buffer):
                body = (byte * (megabytes << 20) if byte else
                        pseudo_random_bytes(megabytes << 20, 10))
                env = harness.gateway_env(
                    dict(CGI_ENV, CONTENT_LENGTH=str(len(body))))
                server = self.server(reset_after_reading_bytes(1000),
                                     receive_buffer=receive_buffer)
                result = self.run_gateway(env, stdin=body, timeout=TIMEOUT,
                                          config=server.link_line())
                self.assertResetReported(result, 10, env)
                server.stop()
                self.assertEqual(len(server.connections), 1)
                self.assertIsNone(server.connections[0].error)
                self.assertEqual(server.connections[0].raw[:4],
                                 b"\x09\x23\x19\x63")

    def test_several_gateways_at_once(self):
        def echo(request):
            return b"Content-type: application/octet-stream\n\n" + request.body
        server = self.server(Reply(send=echo))
        config = server.link_line()
        results = {}

        def one(index):
            body = pseudo_random_bytes(1000 + index * 5000, 100 + index)
            results[index] = (body, self.run_gateway(
                {"CONTENT_LENGTH": str(len(body))}, stdin=body,
                config=config))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(harness.RUN_TIMEOUT * 2)
        self.assertEqual(sorted(results), list(range(8)))
        for index, (body, result) in results.items():
            self.assertExit(result, 0)
            self.assertEqual(
                result.stdout,
                b"Content-type: application/octet-stream\n\n" + body)
        self.assertEqual(len(server.connections), 8)


class ConnectFailures(GatewayTestCase):
    def test_refused_connection_gives_error_4_and_503(self):
        port = self.refused_port()
        env = dict(CGI_ENV)
        result = self.run_gateway(env, config=link_line(port))
        found = re.match(rb"zedvarn: error 4: (Unable to connect to host "
                         rb"'127\.0\.0\.1' at port ([0-9]+), errno "
                         rb"([0-9]+)\.)" + END, result.stderr)
        self.assertIsNotNone(found, result)
        self.assertEqual(int(found.group(2)), port)
        self.assertTrue(result.stdout.startswith(b"Status: 503 Unavailable\n"))
        self.assertErrorPage(result, 4, ERRORS[4] % (
            b"127.0.0.1", port, harness.ECONNREFUSED), entries=env)

    def test_refused_connection_terse(self):
        port = self.refused_port()
        result = self.run_gateway(
            {}, config=b"terseErrors on\n" + link_line(port))
        found = re.match(rb"zedvarn: error 4: (.*)" + END, result.stderr)
        self.assertIsNotNone(found, result)
        self.assertErrorPage(result, 4, found.group(1), terse=True)

    def test_port_above_32767_is_unsigned(self):
        sock, port = None, None
        for candidate in range(65535, 61000, -1):
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.bind(("127.0.0.1", candidate))
                port = candidate
                break
            except OSError:
                sock.close()
        self.assertIsNotNone(port)
        self.addCleanup(sock.close)
        result = self.run_gateway({}, config=b"debug on\n" + link_line(port))
        self.assertRegex(result.stderr,
                         rb"^zedvarn: error 4: Unable to connect to host "
                         rb"'127\.0\.0\.1' at port %d, errno [0-9]+\." % port +
                         END)
        messages = [m for _, m in trace_lines(
            result.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages[-1],
                         b"connecting to server 127.0.0.1 on port %d" % port)

    def test_unresolvable_host_gives_error_6(self):
        # Names that the resolver refuses to put into a query at all (a
        # label longer than 63 bytes, an empty label, a name longer than
        # 253 bytes), so that nothing leaves this machine; and on Windows an
        # IPv6 address, which the IPv4 lookup does not take, though a server
        # listens there (elsewhere it is an IPv6 route: options_test.py).
        ipv6_server = self.server(family=harness.IPV6)
        cases = [(b"x" * 64 + b".invalid", 80),
                 (b"zedvarn-" + b"x" * 60 + b".invalid", 80),
                 (b"zedvarn..invalid", 80),
                 (b".".join([b"label"] * 50) + b".invalid", 80)]
        if harness.UNDER_WINE:
            cases.append((b"::1", ipv6_server.port))
        for host, port in cases:
            with self.subTest(host=host):
                env = dict(CGI_ENV)
                result = self.run_gateway(env,
                                          config=link_line(port, host=host))
                self.assertErrorPage(result, 6, ERRORS[6] % host,
                                     entries=env)
        self.assertNoConnection(ipv6_server)


def loopback_names_in_hosts_file():
    """Each name of /etc/hosts with the first address given for it, for the
    names whose first address is a loopback one."""
    first = {}
    try:
        with open("/etc/hosts", "rb") as hosts:
            lines = hosts.read().splitlines()
    except OSError:
        return []
    for line in lines:
        fields = line.split(b"#")[0].split()
        for name in fields[1:]:
            first.setdefault(name, fields[0])
    return [(name, address.decode()) for name, address in first.items()
            if address.startswith(b"127.")]


@unittest.skipIf(harness.UNDER_WINE, "Wine asks the host's resolver, not the "
                 "program's C library")
class HostNames(GatewayTestCase):
    """Names resolve through /etc/hosts as the C library reads it, with no
    name-service module to load: the static builds' only ways are the file
    and DNS."""

    def test_loopback_names_from_the_hosts_file(self):
        names = loopback_names_in_hosts_file()
        if not names:
            self.skipTest("/etc/hosts names no loopback address")
        for name, address in names:
            with self.subTest(name=name):
                server = self.server(respond(OK_RESPONSE), host=address)
                result = self.run_gateway(
                    {}, config=b"link * tcp %s %d\n" % (name, server.port))
                self.assertExit(result, 0)
                self.assertEqual(result.stdout, OK_RESPONSE)
                self.assertEqual(len(server.connections), 1)


WEEKDAYS = [b"Mon", b"Tue", b"Wed", b"Thu", b"Fri", b"Sat", b"Sun"]
MONTHS = [b"Jan", b"Feb", b"Mar", b"Apr", b"May", b"Jun", b"Jul", b"Aug",
          b"Sep", b"Oct", b"Nov", b"Dec"]


class Trace(GatewayTestCase):
    @property
    def platform_keys(self):
        return len(harness.platform_records())

    def assertStampsAreDates(self, pairs):
        today = datetime.date.today()
        for stamp, _ in pairs:
            weekday, month, day = stamp.group(1), stamp.group(2), stamp.group(3)
            date = datetime.date(int(stamp.group(7)), MONTHS.index(month) + 1,
                                 int(day))
            self.assertEqual(WEEKDAYS[date.weekday()], weekday, stamp.group(0))
            self.assertLessEqual(abs((date - today).days), 1, stamp.group(0))
            self.assertLessEqual(int(stamp.group(4)), 23)

    def expected_start(self, host, port):
        return [b"-" * 46, b"resolving hostname for '%s'" % host,
                b"connecting to server %s on port %d" % (host, port)]

    def assertReceived(self, messages, total):
        """`messages` are "received n bytes" lines whose n add up to
        `total`, each n above 0."""
        counts = []
        for message in messages:
            found = re.match(rb"received ([0-9]+) bytes$", message)
            self.assertIsNotNone(found, message)
            counts.append(int(found.group(1)))
        self.assertTrue(all(count > 0 for count in counts), counts)
        self.assertEqual(sum(counts), total)

    def test_timestamps_are_local_time(self):
        # TZ comes from the gateway's own environment; UTC+14 and UTC-12 are
        # 26 hours apart, so the two stamps cannot show the same time.
        server = self.server(close_after_reading())
        for tz, offset_hours in [("UTC0", 0), ("<+14>-14", 14),
                                 ("<-12>12", -12)]:
            with self.subTest(tz=tz):
                before = datetime.datetime.now(datetime.timezone.utc)
                result = self.run_gateway({"TZ": tz}, config=b"debug on\n" +
                                          server.link_line())
                after = datetime.datetime.now(datetime.timezone.utc)
                self.assertExit(result, 0)
                for stamp, _ in trace_lines(
                        result.read_file(harness.TRACE_NAME)):
                    shown = datetime.datetime(
                        int(stamp.group(7)), MONTHS.index(stamp.group(2)) + 1,
                        int(stamp.group(3)), int(stamp.group(4)),
                        int(stamp.group(5)), int(stamp.group(6)))
                    local = datetime.timedelta(hours=offset_hours)
                    low = (before + local).replace(tzinfo=None, microsecond=0)
                    high = (after + local).replace(tzinfo=None)
                    self.assertTrue(low <= shown <= high,
                                    (stamp.group(0), low, high))

    def test_complete_trace(self):
        response = pseudo_random_bytes(70000, 9)
        server = self.server(respond(response))
        env = {"PATH_INFO": "/t", "CONTENT_LENGTH": "5", "B": "x"}
        result = self.run_gateway(
            env, stdin=b"12345", config=b"debug on\n" + server.link_line())
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, response)
        data = result.read_file(harness.TRACE_NAME)
        # Lines end in the platform's text line end, and only there.
        unbroken = data.replace(harness.LINE_END, b"")
        self.assertNotIn(b"\r", unbroken)
        self.assertNotIn(b"\n", unbroken)
        pairs = trace_lines(data)
        self.assertStampsAreDates(pairs)
        messages = [message for _, message in pairs]
        self.assertEqual(messages[:9], self.expected_start(
            b"127.0.0.1", server.port) + [
            b"sending magic cookie", b"sending version info",
            b"sending number of keys: (%d)" % (4 + self.platform_keys),
            b"sending keys",
            b"sending content (length=5)", b"waiting for response"])
        self.assertEqual(messages[-2:], [b"received 0 bytes",
                                         b"closing socket"])
        self.assertReceived(messages[9:-2], len(response))

    def test_trace_of_an_empty_request(self):
        server = self.server(close_after_reading())
        result = self.run_gateway({}, config=b"debug on\n" +
                                  server.link_line())
        self.assertExit(result, 0)
        messages = [m for _, m in trace_lines(
            result.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages, self.expected_start(
            b"127.0.0.1", server.port) + [
            b"sending magic cookie", b"sending version info",
            b"sending number of keys: (%d)" % (1 + self.platform_keys),
            b"sending keys",
            b"sending content (length=0)", b"waiting for response",
            b"received 0 bytes", b"closing socket"])

    def test_trace_stops_at_a_refused_connection(self):
        port = self.refused_port()
        result = self.run_gateway({}, config=b"debug on\n" + link_line(port))
        self.assertExit(result, 1)
        messages = [m for _, m in trace_lines(
            result.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages, self.expected_start(b"127.0.0.1", port))

    def test_a_waiting_run_waits_and_its_trace_shows_where(self):
        # No time-out of its own: a connect that is never accepted, a server
        # that never answers and one that stops in the middle of its
        # response each keep the run waiting, with the trace written up to
        # the step it waits in and the bytes that came already relayed.
        partial = b"Content-type: text/plain\n\nhalf"
        silent = self.server(never_answer())
        stalling = self.server(half_then_stall(partial))
        unaccepted = self.server(accepting=False)
        cases = [
            ("connect never accepted", unaccepted,
             b"connecting to server 127.0.0.1 on port %d" % unaccepted.port,
             b""),
            ("no answer", silent, b"waiting for response", b""),
            ("half a response", stalling,
             b"received %d bytes" % len(partial), partial),
        ]
        for name, server, last, stdout in cases:
            with self.subTest(name):
                result = self.run_until_trace_ends_with(
                    last, {}, config=b"debug on\n" + server.link_line())
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.stderr, b"")
        self.assertEqual(unaccepted.connections, [])
        for server in (silent, stalling):
            server.stop()
            self.assertEqual(len(server.connections), 1)
            self.assertIsNone(server.connections[0].error)
            self.assertEqual(server.connections[0].request.body, b"")

    def test_trace_of_a_reset_response(self):
        partial = b"Content-type: text/plain\n\npartial"
        relayed = threading.Event()
        server = self.server(reset_after_sending(partial, relayed))
        result = self.run_gateway({}, config=b"debug on\n" +
                                  server.link_line(),
                                  stdout_watches=[(len(partial), relayed)])
        if self.read_reset_as_close(result, partial):
            return
        self.assertExit(result, 1)
        messages = [m for _, m in trace_lines(
            result.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages[8], b"waiting for response")
        self.assertEqual(messages[-1], b"received -1 bytes")
        self.assertReceived(messages[9:-1], len(partial))

    def test_trace_is_appended(self):
        directory = self.make_directory()
        with open(os.path.join(directory, harness.TRACE_FILE), "wb") as file:
            file.write(b"an earlier line\n")
        server = self.server(respond(b"x"))
        config = b"debug on\n" + server.link_line()
        first = self.run_gateway({}, config=config, directory=directory)
        after_first = first.read_file(harness.TRACE_NAME)
        second = self.run_gateway({}, config=config, directory=directory)
        after_second = second.read_file(harness.TRACE_NAME)
        self.assertExit(second, 0)
        self.assertTrue(after_first.startswith(b"an earlier line\n"))
        self.assertTrue(after_second.startswith(after_first))
        first_lines = trace_lines(after_first[len(b"an earlier line\n"):])
        second_lines = trace_lines(after_second[len(after_first):])
        self.assertEqual([m for _, m in first_lines],
                         [m for _, m in second_lines])

    def test_no_trace_file_without_debug(self):
        for config in [b"", b"debug off\n", b"debug on\ndebug off\n",
                       b"debug nonsense\n", b"# debug on\n"]:
            with self.subTest(config=config):
                server = self.server(respond(b"x"))
                result = self.run_gateway({}, config=config +
                                          server.link_line())
                self.assertEqual(result.stdout, b"x")
                self.assertIsNone(result.read_file(harness.TRACE_NAME))
                self.assertEqual(os.listdir(result.directory),
                                 [harness.CONFIG_FILE])

    def test_unopenable_trace_file_is_ignored(self):
        directory = self.make_directory()
        os.mkdir(os.path.join(directory, harness.TRACE_FILE))
        server = self.server(respond(OK_RESPONSE))
        result = self.run_gateway({}, config=b"debug on\n" +
                                  server.link_line(), directory=directory)
        self.assertSuccess(result, OK_RESPONSE)
        self.assertEqual(os.listdir(os.path.join(directory,
                                                 harness.TRACE_FILE)), [])

    @unittest.skipIf(harness.UNDER_WINE, "Wine resolves the local host name "
                     "to its first interface that is not loopback, where no "
                     "test server may listen")
    def test_local_host_by_name(self):
        name = socket.gethostname().encode()
        try:
            address = socket.gethostbyname(name.decode())
        except OSError:
            self.skipTest("the host name %r does not resolve" % name)
        if not address.startswith("127."):
            self.skipTest("the host name %r is %s, not a loopback address" %
                          (name, address))
        server = self.server(respond(OK_RESPONSE), host=address)
        result = self.run_gateway(dict(CGI_ENV), config=b"debug on\n" +
                                  server.link_line(host=b"-"))
        self.assertSuccess(result, OK_RESPONSE)
        server.stop()
        self.assertEqual(len(server.connections), 1)
        messages = [m for _, m in trace_lines(
            result.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages[:3],
                         self.expected_start(name, server.port))

    def test_concurrent_runs_append_whole_lines(self):
        server = self.server(respond(b"x" * 100))
        directory = self.make_directory()
        with open(os.path.join(directory, harness.CONFIG_FILE), "wb") as file:
            file.write(b"debug on\n" + server.link_line())
        results = []

        def one():
            results.append(harness.run({}, directory=directory))

        threads = [threading.Thread(target=one) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(harness.RUN_TIMEOUT * 2)
        self.assertEqual(len(results), 8)
        for result in results:
            self.assertExit(result, 0)
        with open(os.path.join(directory, harness.TRACE_FILE), "rb") as file:
            messages = [m for _, m in trace_lines(file.read())]
        for message in [b"-" * 46, b"sending keys", b"closing socket",
                        b"received 0 bytes"]:
            self.assertEqual(messages.count(message), 8, message)


if __name__ == "__main__":
    harness.main()
