"""End-to-end tests of the link options on the real binary: connectTimeout
and ioTimeout, failover to the next link of a path, unix routes, IPv6
addresses, and the warnings of the new words.

The application servers are the harness's scripted ones, on IPv4, IPv6 or
a Unix socket: they read one request stream and then follow steps (bytes,
pauses, a stall until the gateway goes away), or never accept at all with
their accept queue full, so that a connection is neither accepted nor
refused.
"""

import errno
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import (IPV6, UNIX, UNDER_WINE, GatewayTestCase, Session,
                     error_message, read_rest, read_stream, respond, send,
                     stall, warning_line)

if UNDER_WINE:
    TIMED_OUT, REFUSED = 10060, 10061
else:
    TIMED_OUT, REFUSED = errno.ETIMEDOUT, errno.ECONNREFUSED

# How much later than its time-out a run may end: the gateway's start and
# end, slower under Wine and the sanitizers.
MARGIN = 3.0 if UNDER_WINE else 1.5
# How much earlier a time-out may fire than asked: clock granularity.
EARLY = 0.05
SERVER_TIMEOUT = harness.SERVER_TIMEOUT

# What the prompt servers answer.
OK = b"Content-type: text/plain\n\nok\n"

# A label longer than 63 bytes cannot go into a query: the lookup fails
# without leaving the machine.
UNRESOLVABLE = b"x" * 64 + b".invalid"


def stalling(*sent):
    """Reads the request stream, sends `sent`, then waits without sending
    until the gateway closes its end (noted in the Connection's
    `closed_at`)."""
    return Session(read_stream(), *[send(data) for data in sent],
                   read_rest())


class OptionsTestCase(GatewayTestCase):
    def prompt_server(self, **options):
        """A server that reads the request stream and answers OK."""
        return self.server(respond(OK), **options)

    def full_listener(self, **options):
        """A server that never accepts and whose accept queue is full."""
        return self.server(accepting=False, **options)

    def unix_path(self, name="app.sock"):
        if UNDER_WINE:
            raise unittest.SkipTest("no Unix-domain sockets on Windows")
        directory = tempfile.mkdtemp(prefix="zedvarn-sock-")
        self.addCleanup(shutil.rmtree, directory, True)
        return os.path.join(directory, name)

    def timed_run(self, *arguments, **options):
        """run_gateway, and the seconds it took."""
        start = time.monotonic()
        result = self.run_gateway(*arguments, **options)
        return result, time.monotonic() - start

    def startup_seconds(self):
        """What a run costs that fails at once (a refused connection)."""
        port = self.refused_port()
        _, seconds = self.timed_run(
            {}, config=b"link * tcp 127.0.0.1 %d\n" % port)
        return seconds

    def assertTraffic(self, server, env, body=b""):
        """`server` had one connection, which carried exactly the request
        stream for the environment `env` and `body`."""
        self.assertEqual(len(server.connections), 1)
        connection = server.connections[0]
        self.assertTrue(connection.done.wait(SERVER_TIMEOUT))
        self.assertOnlyStream(connection, env, body)

    def assertSocketError(self, result, code, errno_value, stdout_prefix=b"",
                          entries=()):
        """Error 10 or 11 on the gateway's socket with `errno_value`."""
        message = error_message(code, self.socket_number(result), errno_value)
        self.assertErrorPage(result, code, message,
                             stdout_prefix=stdout_prefix, entries=entries)

    def assertError11(self, result, errno_value, stdout_prefix=b""):
        self.assertSocketError(result, 11, errno_value, stdout_prefix)


class IoTimeout(OptionsTestCase):
    def test_server_that_never_answers(self):
        for config in [b"link * tcp 127.0.0.1 %d ioTimeout=0.5\n",
                       b"ioTimeout 0.5\nlink * tcp 127.0.0.1 %d\n"]:
            with self.subTest(config=config):
                server = self.server(stalling())
                result = self.run_gateway(
                    {"PATH_INFO": "/x"}, config=config % server.port)
                ended = time.monotonic()
                self.assertError11(result, TIMED_OUT)
                connection = server.connections[0]
                self.assertTrue(connection.done.wait(SERVER_TIMEOUT))
                # The gateway gave up after the time-out and is gone: its
                # end of the connection closed with it.
                waited = connection.closed_at - connection.read_at
                self.assertGreaterEqual(waited, 0.5 - EARLY)
                self.assertLess(waited, 0.5 + MARGIN)
                self.assertLess(ended - connection.read_at, 0.5 + MARGIN)

    def test_half_a_response_then_a_stall(self):
        half = b"Status: 200 OK\nContent-type: text/plain\n\nthe first ha"
        server = self.server(stalling(half))
        result = self.run_gateway(
            {}, config=server.link_line(options=b"ioTimeout=0.4"))
        self.assertError11(result, TIMED_OUT, stdout_prefix=half)

    def test_slow_steady_stream_is_relayed_whole(self):
        # Ten pieces, 0.25 s apart: 2.5 s in all, more than twice the
        # time-out, but never a second without a byte.
        pieces = [b"Content-type: text/plain\n\n"] + [
            b"piece %d\n" % n for n in range(9)]
        steps = []
        for piece in pieces:
            steps += [send(piece), stall(0.25)]
        server = self.server(Session(read_stream(), *steps))
        env = {"PATH_INFO": "/slow", "A": "b"}
        result = self.run_gateway(
            env, config=b"ioTimeout 1\n" + server.link_line())
        self.assertExit(result, 0)
        self.assertEqual((result.stdout, result.stderr),
                         (b"".join(pieces), b""))
        self.assertTraffic(server, env)

    def test_send_without_progress_is_error_10(self):
        # The server never reads: once the socket buffers are full the
        # request stream makes no progress.
        server = self.server(Session(stall()))
        body = b"b" * (48 << 20)
        result = self.run_gateway(
            {"CONTENT_LENGTH": str(len(body))}, stdin=body,
            config=server.link_line(options=b"ioTimeout=0.5"), timeout=60)
        self.assertSocketError(result, 10, TIMED_OUT,
                               entries={"CONTENT_LENGTH": str(len(body))})


class ConnectTimeout(OptionsTestCase):
    def test_connection_never_accepted(self):
        startup = self.startup_seconds()
        for form in [b"link * tcp 127.0.0.1 %d connectTimeout=0.5\n",
                     b"connectTimeout .5\nlink * tcp 127.0.0.1 %d\n"]:
            with self.subTest(config=form):
                full = self.full_listener()
                result, seconds = self.timed_run(
                    {}, config=form % full.port)
                self.assertErrorPage(result, 4, error_message(
                    4, b"127.0.0.1", full.port, TIMED_OUT))
                self.assertGreaterEqual(seconds, 0.5 - EARLY)
                self.assertLess(seconds, 0.5 + startup + MARGIN)

    def test_unix_socket_never_accepted(self):
        path = self.unix_path()
        self.full_listener(family=UNIX, path=path)
        result, seconds = self.timed_run(
            {}, config=b"link * unix %s connectTimeout=0.5\n" %
            os.fsencode(path))
        self.assertErrorPage(result, 4, error_message(
            4, os.fsencode(path), 0, TIMED_OUT))
        self.assertGreaterEqual(seconds, 0.5 - EARLY)

    def test_time_outs_leave_a_prompt_server_alone(self):
        server = self.prompt_server()
        env = {"PATH_INFO": "/x"}
        result = self.run_gateway(env, config=server.link_line(
            options=b"connectTimeout=5 ioTimeout=5"))
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, OK)
        self.assertTraffic(server, env)


class Failover(OptionsTestCase):
    def unreachable(self, kind):
        """A link line for a server that cannot be reached, and the error
        message it gives."""
        if kind == "refused":
            port = self.refused_port()
            return (b"link * tcp 127.0.0.1 %d\n" % port,
                    4, error_message(4, b"127.0.0.1", port, REFUSED))
        if kind == "stalled":
            full = self.full_listener()
            return (b"link * tcp 127.0.0.1 %d connectTimeout=0.3\n" %
                    full.port, 4,
                    error_message(4, b"127.0.0.1", full.port, TIMED_OUT))
        return (b"link * tcp %s 80\n" % UNRESOLVABLE, 6,
                error_message(6, UNRESOLVABLE))

    def test_next_link_serves_when_the_first_cannot_be_reached(self):
        for kind in ["refused", "stalled", "unresolvable"]:
            with self.subTest(first=kind):
                first, _, _ = self.unreachable(kind)
                server = self.prompt_server()
                env = {"PATH_INFO": "/orders", "B": "x"}
                # A link for another path between them is not one of the
                # route's.
                other = self.prompt_server()
                config = (b"failover on\n" +
                          first.replace(b"link *", b"link /orders") +
                          other.link_line(b"/stock") +
                          server.link_line(b"/ORDERS"))
                result = self.run_gateway(env, stdin=b"12345", config=config)
                self.assertExit(result, 0)
                self.assertEqual((result.stdout, result.stderr),
                                 (OK, b""))
                self.assertTraffic(server, env)
                self.assertEqual(other.connections, [])

    def test_default_routes_fail_over_to_the_next_default(self):
        server = self.prompt_server()
        other = self.prompt_server()
        first, _, _ = self.unreachable("refused")
        config = (b"failover on\n" + first + other.link_line(b"/other") +
                  server.link_line(b"*"))
        result = self.run_gateway({"PATH_INFO": "/none"}, config=config)
        self.assertExit(result, 0)
        self.assertTraffic(server, {"PATH_INFO": "/none"})
        self.assertEqual(other.connections, [])

    def test_all_failing_reports_the_last_failure(self):
        cases = [["refused", "refused"], ["refused", "unresolvable"],
                 ["unresolvable", "stalled"], ["stalled", "refused"]]
        for kinds in cases:
            with self.subTest(kinds=kinds):
                links = [self.unreachable(kind) for kind in kinds]
                config = b"failover on\n" + b"".join(l for l, _, _ in links)
                result = self.run_gateway({}, config=config)
                _, code, message = links[-1]
                self.assertErrorPage(result, code, message)

    def test_without_failover_later_links_are_never_used(self):
        for switch in [b"", b"failover off\n", b"failover on\nfailover 0\n"]:
            with self.subTest(switch=switch):
                first, _, message = self.unreachable("refused")
                server = self.prompt_server()
                result = self.run_gateway(
                    {}, config=switch + first + server.link_line())
                self.assertErrorPage(result, 4, message)
                self.assertEqual(server.connections, [])

    def test_nothing_is_tried_again_once_the_stream_was_sent(self):
        silent = self.server(stalling())
        server = self.prompt_server()
        result = self.run_gateway({}, config=b"failover on\n" +
                                  silent.link_line(options=b"ioTimeout=0.3")
                                  + server.link_line())
        self.assertError11(result, TIMED_OUT)
        self.assertEqual(len(silent.connections), 1)
        self.assertEqual(server.connections, [])

    def test_trace_shows_each_attempt(self):
        refused, _, _ = self.unreachable("refused")
        port = int(refused.split()[-1])
        server = self.prompt_server()
        unix = []
        if not UNDER_WINE:
            missing = os.fsencode(self.unix_path("missing.sock"))
            unix = [(b"link * unix %s\n" % missing,
                     [b"-" * 46,
                      b"connecting to server %s on port 0" % missing,
                      b"could not connect to %s, errno %d; trying the next "
                      b"link" % (missing, errno.ENOENT)])]
        links = [
            (refused,
             [b"-" * 46, b"resolving hostname for '127.0.0.1'",
              b"connecting to server 127.0.0.1 on port %d" % port,
              b"could not connect to 127.0.0.1 on port %d, errno %d; trying "
              b"the next link" % (port, REFUSED)]),
            (b"link * tcp %s 80\n" % UNRESOLVABLE,
             [b"-" * 46, b"resolving hostname for '%s'" % UNRESOLVABLE,
              b"could not resolve '%s'; trying the next link" %
              UNRESOLVABLE]),
        ] + unix + [
            (server.link_line(),
             [b"-" * 46, b"resolving hostname for '127.0.0.1'",
              b"connecting to server 127.0.0.1 on port %d" % server.port]),
        ]
        result = self.run_gateway({}, config=b"debug on\nfailover on\n" +
                                  b"".join(line for line, _ in links))
        self.assertExit(result, 0)
        messages = [m for _, m in harness.trace_lines(
            result.read_file(harness.TRACE_NAME))]
        expected = [line for _, lines in links for line in lines]
        self.assertEqual(messages[:len(expected)], expected)
        self.assertEqual(messages[len(expected)], b"sending magic cookie")

    def require_hosts_of_our_own(self):
        """Skips the test where gateway_with_hosts cannot run."""
        if UNDER_WINE:
            self.skipTest("the name is given to the gateway through a mount "
                          "namespace, which Wine's server does not share")
        unshare = shutil.which("unshare")
        if unshare is None or not os.path.exists("/etc/hosts"):
            self.skipTest("no unshare(1) or /etc/hosts")
        probe = subprocess.run([unshare, "-m", "true"],
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            self.skipTest("no mount namespace may be made here")

    def gateway_with_hosts(self, hosts, directory):
        """Runs the gateway once in `directory` with `hosts` as its
        /etc/hosts, mounted over the real one in a mount namespace of the
        gateway's own; returns its status, stdout and stderr."""
        unshare = shutil.which("unshare")
        hosts_file = os.path.join(directory, b"hosts")
        with open(hosts_file, "wb") as file:
            file.write(hosts)
        process = subprocess.Popen(
            [unshare, "-m", "--", "/bin/sh", "-c",
             'mount --bind "$0" /etc/hosts && exec "$1"', hosts_file,
             harness.BINARY],
            cwd=directory, env={}, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout, stderr = process.communicate(timeout=SERVER_TIMEOUT)
        return process.returncode, stdout, stderr

    def test_each_address_of_a_name_in_turn(self):
        # A name with two loopback addresses, the first refused.
        self.require_hosts_of_our_own()
        refused = socket.socket()
        refused.bind(("127.0.0.2", 0))
        self.addCleanup(refused.close)
        port = refused.getsockname()[1]
        third = self.server(respond(b"Content-type: text/plain\n\nthree\n"),
                            host="127.0.0.3", port=port)
        directory = self.make_directory()
        results = {}
        for switch in [b"on", b"off"]:
            with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as file:
                file.write(b"debug on\nfailover %s\nlink * tcp two.test %d\n"
                           % (switch, port))
            results[switch] = self.gateway_with_hosts(
                b"127.0.0.1 localhost\n127.0.0.2 two.test\n"
                b"127.0.0.3 two.test\n", directory)
        self.assertEqual(results[b"on"],
                         (0, b"Content-type: text/plain\n\nthree\n", b""))
        self.assertEqual(len(third.connections), 1)  # failover on alone
        self.assertEqual(results[b"off"][2],
                         b"%s: error 4: " % os.fsencode(harness.BINARY) +
                         error_message(4, b"two.test", port, REFUSED) + b"\n")
        with open(os.path.join(directory, b"zedvarn.dbg"), "rb") as file:
            messages = [m for _, m in harness.trace_lines(file.read())]
        self.assertEqual(messages[:4], [
            b"-" * 46, b"resolving hostname for 'two.test'",
            b"connecting to server two.test on port %d" % port,
            b"could not connect to two.test (127.0.0.2) on port %d, errno %d;"
            b" trying the next address" % (port, REFUSED)])

    def test_a_name_is_tried_in_the_order_it_lists_its_addresses(self):
        # The resolver's own order, with and without failover: a lookup that
        # sorts the answer puts 127.0.0.1, the address of this machine's
        # loopback itself, before 127.0.0.9, and a pool that a name lists
        # would always start with the same server.
        self.require_hosts_of_our_own()
        first = self.server(respond(b"Content-type: text/plain\n\nnine\n"),
                            host="127.0.0.9")
        second = self.server(respond(b"Content-type: text/plain\n\none\n"),
                             host="127.0.0.1", port=first.port)
        directory = self.make_directory()
        for switch in [b"on", b"off"]:
            with self.subTest(failover=switch):
                with open(os.path.join(directory, b"zedvarn.cnf"),
                          "wb") as file:
                    file.write(b"failover %s\nlink * tcp pool.test %d\n"
                               % (switch, first.port))
                result = self.gateway_with_hosts(
                    b"127.0.0.1 localhost\n127.0.0.9 pool.test\n"
                    b"127.0.0.1 pool.test\n", directory)
                self.assertEqual(
                    result, (0, b"Content-type: text/plain\n\nnine\n", b""))
        self.assertEqual(len(first.connections), 2)
        self.assertEqual(len(second.connections), 0)


def drop_privileges():
    """For a child: from root to the unprivileged user nobody."""
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)


class UnixRoutes(OptionsTestCase):
    def test_stream_and_response_byte_for_byte(self):
        response = harness.pseudo_random_bytes(70000, 31)
        cases = [({}, b""),
                 ({"PATH_INFO": "/u", "QUERY_STRING": "a=b=c"}, b"body"),
                 ({"CONTENT_TYPE": "application/octet-stream"},
                  harness.pseudo_random_bytes(100000, 32))]
        for env, body in cases:
            with self.subTest(env=env, body=len(body)):
                server = self.server(respond(response), family=UNIX,
                                     path=self.unix_path())
                if body:
                    env = dict(env, CONTENT_LENGTH=str(len(body)))
                result = self.run_gateway(env, stdin=body,
                                          config=server.link_line())
                self.assertExit(result, 0)
                self.assertEqual((result.stdout, result.stderr),
                                 (response, b""))
                self.assertTraffic(server, env, body)

    def test_missing_socket_file_is_error_4(self):
        path = os.fsencode(self.unix_path("missing.sock"))
        result = self.run_gateway({}, config=b"debug on\nlink * unix %s\n" %
                                  path)
        self.assertErrorPage(result, 4,
                             error_message(4, path, 0, errno.ENOENT))
        messages = [m for _, m in harness.trace_lines(
            result.read_file(harness.TRACE_NAME))]
        self.assertEqual(messages, [b"-" * 46, b"connecting to server %s on "
                                    b"port 0" % path])

    def test_socket_the_user_may_not_open_is_error_4(self):
        path = self.unix_path()
        server = self.prompt_server(family=UNIX, path=path)
        os.chmod(path, 0o600)  # its owner's alone
        directory = self.make_directory()
        os.chmod(directory, 0o777)
        os.chmod(os.path.dirname(path), 0o755)
        with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as file:
            file.write(b"link * unix %s\n" % os.fsencode(path))
        if os.geteuid() == 0:
            preexec = drop_privileges  # root may open any socket
        else:
            os.chmod(path, 0)  # not even its owner may
            preexec = None
        process = subprocess.run([harness.BINARY], executable=harness.BINARY,
                                 cwd=directory, env={}, preexec_fn=preexec,
                                 stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=SERVER_TIMEOUT)
        self.assertEqual(process.returncode, 1)
        self.assertEqual(process.stderr,
                         b"%s: error 4: " % os.fsencode(harness.BINARY) +
                         error_message(4, os.fsencode(path), 0, errno.EACCES) +
                         b"\n")
        self.assertTrue(
            process.stdout.startswith(b"Status: 503 Unavailable\n"))
        self.assertEqual(server.connections, [])

    def test_socket_path_too_long_is_error_4(self):
        path = b"/tmp/" + b"s" * 200
        result = self.run_gateway({}, config=b"link * unix %s\n" % path)
        code = errno.ENAMETOOLONG
        if UNDER_WINE:
            self.assertErrorPage(result, 8, error_message(8, b""),
                                 stderr_prefix=warning_line(5, b"unix"))
            return
        self.assertErrorPage(result, 4, error_message(4, path, 0, code))

    def test_no_unix_protocol_on_windows(self):
        if not UNDER_WINE:
            self.skipTest("Windows only")
        result = self.run_gateway({}, config=b"link * unix /run/app.sock\n")
        self.assertErrorPage(result, 8, error_message(8, b""),
                             stderr_prefix=warning_line(5, b"unix"))


class Ipv6Routes(OptionsTestCase):
    def test_ipv6_literals_with_and_without_brackets(self):
        if not harness.ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback address")
        for host in [b"::1", b"[::1]", b"0:0:0:0:0:0:0:1"]:
            with self.subTest(host=host):
                server = self.prompt_server(family=IPV6)
                env = {"PATH_INFO": "/six"}
                result = self.run_gateway(
                    env, config=server.link_line(host=host))
                if UNDER_WINE:
                    self.assertErrorPage(result, 6, error_message(6, host))
                    self.assertEqual(server.connections, [])
                    continue
                self.assertExit(result, 0)
                self.assertEqual(result.stdout,
                                 b"Content-type: text/plain\n\nok\n")
                self.assertTraffic(server, env)

    def test_refused_on_ipv6(self):
        if UNDER_WINE or not harness.ipv6_loopback():
            self.skipTest("needs IPv6 on POSIX")
        sock = socket.socket(socket.AF_INET6)
        sock.bind(("::1", 0))
        self.addCleanup(sock.close)
        port = sock.getsockname()[1]
        result = self.run_gateway({}, config=b"link * tcp [::1] %d\n" % port)
        self.assertErrorPage(result, 4,
                             error_message(4, b"[::1]", port, REFUSED))


class Warnings(OptionsTestCase):
    def test_warnings_of_the_new_words(self):
        cases = [
            (b"link * tcp 127.0.0.1 %d retries=3",
             warning_line(8, b"retries=3")),
            (b"link * tcp 127.0.0.1 %d =1 ioTimeout=2",
             warning_line(8, b"=1")),
            (b"link * tcp 127.0.0.1 %d IOTIMEOUT=-1",
             warning_line(9, b"-1", b"ioTimeout")),
            (b"link * tcp 127.0.0.1 %d connectTimeout=1e3",
             warning_line(9, b"1e3", b"connectTimeout")),
            (b"link * tcp 127.0.0.1 %d connectTimeout=2000001",
             warning_line(9, b"2000001", b"connectTimeout")),
            (b"connecttimeout soon\nlink * tcp 127.0.0.1 %d",
             warning_line(2, b"soon", b"connectTimeout")),
            (b"ioTimeout 1,5\nlink * tcp 127.0.0.1 %d",
             warning_line(2, b"1,5", b"ioTimeout")),
            (b"FAILOVER maybe\nlink * tcp 127.0.0.1 %d",
             warning_line(2, b"maybe", b"failover")),
            (b"ioTimeout \nlink * tcp 127.0.0.1 %d",
             warning_line(3, b"ioTimeout")),
            (b"failover\nlink * tcp 127.0.0.1 %d",
             warning_line(4, b"failover")),
            # Windows has no unix protocol at all.
            (b"link * unix \nlink * tcp 127.0.0.1 %d",
             warning_line(5, b"unix") if UNDER_WINE else
             warning_line(3, b"link")),
        ]
        for config, warnings in cases:
            with self.subTest(config=config):
                server = self.prompt_server()
                result = self.run_gateway(
                    {}, config=(config % server.port) + b"\n")
                self.assertEqual(result.stderr, warnings)
                self.assertExit(result, 0)
                self.assertEqual(len(server.connections), 1)


class WithoutTheNewWords(OptionsTestCase):
    def strace(self):
        if UNDER_WINE:
            self.skipTest("the system calls of Wine are not the program's")
        return harness.require_tool("strace")

    def socket_calls(self, strace, config_tail):
        """The socket calls of one run against a prompt server, as strace
        names them, with their arguments."""
        server = self.prompt_server()
        directory = self.make_directory()
        with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as file:
            file.write(server.link_line(options=config_tail))
        log = os.path.join(directory, b"strace.log")
        process = subprocess.run(
            [strace, "-f", "-o", log, "-e",
             "trace=socket,connect,setsockopt,fcntl,poll,ppoll,sendto,"
             "recvfrom,close", harness.BINARY], cwd=directory, env={},
            stdin=subprocess.DEVNULL, capture_output=True,
            timeout=SERVER_TIMEOUT)
        self.assertEqual(process.returncode, 0, process.stderr)
        with open(log, "rb") as file:
            return file.read()

    def test_plain_blocking_calls_without_time_outs(self):
        strace = self.strace()
        plain = self.socket_calls(strace, b"")
        # From the socket on: connect, the one option, sends, receives and
        # the close, and nothing that waits or changes the socket's mode.
        names = [line.split(None, 1)[1].split(b"(")[0]
                 for line in plain.splitlines() if b"(" in line]
        names = names[names.index(b"socket"):]
        self.assertEqual(names[:3], [b"socket", b"connect", b"setsockopt"],
                         plain)
        self.assertEqual(set(names[3:]), {b"sendto", b"recvfrom", b"close"},
                         plain)
        self.assertEqual(plain.count(b"setsockopt("), 1, plain)
        self.assertIn(b"TCP_NODELAY", plain)
        limited = self.socket_calls(strace, b"connectTimeout=5 ioTimeout=5")
        for wanted in [b"O_NONBLOCK", b"SO_SNDTIMEO", b"SO_RCVTIMEO"]:
            self.assertIn(wanted, limited)

    def test_zero_options_change_nothing(self):
        runs = []
        for extra, options in [(b"", b""),
                               (b"connectTimeout 0\nioTimeout 0\n"
                                b"failover off\n",
                                b"connectTimeout=0 ioTimeout=0.0")]:
            server = self.prompt_server()
            env = {"PATH_INFO": "/x", "CONTENT_LENGTH": "3"}
            result = self.run_gateway(
                env, stdin=b"abc", config=b"debug on\n" + extra +
                server.link_line(options=options))
            self.assertTraffic(server, env, b"abc")
            trace = [m for _, m in harness.trace_lines(
                result.read_file(harness.TRACE_NAME))]
            trace[2] = trace[2].replace(b"%d" % server.port, b"PORT")
            runs.append((result.status, result.stdout, result.stderr, trace))
        self.assertEqual(runs[0], runs[1])


if __name__ == "__main__":
    harness.main()
