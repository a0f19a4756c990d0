"""The reference application server in examples/: its strict request-stream
reader on its own, and echo_server.py behind the real binary."""

import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import GatewayTestCase, encode_request_stream, u32

# The reader under test here is the one the examples import.
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "examples"))
from zedvarn_stream import RequestStreamError, read_request_stream  # noqa

ECHO_SERVER = os.path.join(harness.SOURCE_DIR, "examples", "echo_server.py")


GOOD = encode_request_stream([(b"PATH_INFO", b"/echo"), (b"A", b"b=c")],
                             b"body")


class StreamReader(unittest.TestCase):
    def test_reads_records_and_body(self):
        request = read_request_stream(io.BytesIO(GOOD + b"after"))
        self.assertEqual(request.env_records,
                         [(b"PATH_INFO", b"/echo"), (b"A", b"b=c")])
        self.assertEqual(request.body, b"body")
        self.assertEqual(request.length, len(GOOD))
        self.assertEqual(request.get(b"A"), b"b=c")

    def test_encoder_layout(self):
        self.assertEqual(
            encode_request_stream([(b"ABC", b"")], b"xy"),
            b"\x09\x23\x19\x63" + u32(1) + u32(0) + u32(2) + u32(3) + b"ABC" +
            u32(0) + u32(21) + b"XGANTREL_CONTENT_DATA" + u32(2) + b"xy")

    def test_reads_nothing_beyond_the_stream(self):
        source = io.BytesIO(GOOD + b"next")
        read_request_stream(source)
        self.assertEqual(source.read(), b"next")

    def test_content_key_name_before_the_last_record_is_ordinary(self):
        stream = encode_request_stream([(b"XGANTREL_CONTENT_DATA", b"v")],
                                       b"b")
        request = read_request_stream(io.BytesIO(stream))
        self.assertEqual(request.env_records,
                         [(b"XGANTREL_CONTENT_DATA", b"v")])
        self.assertEqual(request.body, b"b")

    def test_malformed_streams(self):
        content = u32(21) + b"XGANTREL_CONTENT_DATA"
        head = b"\x09\x23\x19\x63" + u32(1) + u32(0)
        cases = [
            ("empty", b"", "magic cookie", 0),
            ("short cookie", b"\x09\x23", "magic cookie", 0),
            ("bad cookie", b"\x09\x23\x19\x64" + GOOD[4:], "magic cookie", 0),
            ("major 2", b"\x09\x23\x19\x63" + u32(2) + GOOD[8:],
             "major version", 4),
            ("minor 1", b"\x09\x23\x19\x63" + u32(1) + u32(1) + GOOD[12:],
             "minor version", 8),
            ("no key count", head, "key count", 12),
            ("zero keys", head + u32(0), "key count", 12),
            ("too many keys", head + u32(10 ** 9), "key count", 12),
            ("last key not content", head + u32(1) + u32(1) + b"A" + u32(0),
             "key 0 name length", 16),
            ("last key of 21 other bytes",
             head + u32(1) + u32(21) + b"X" * 21 + u32(0), "key 0 name", 20),
            ("name cut short", head + u32(1) + u32(21) + b"XGANT",
             "key 0 name", 20),
            ("absurd name length", head + u32(1) + u32(0xFFFFFFFF),
             "key 0 name length", 16),
            ("absurd value length",
             head + u32(2) + u32(1) + b"A" + u32(0xFFFFFFF0),
             "key 0 value length", 21),
            ("absurd content length", head + u32(1) + content + u32(1 << 31),
             "content length", 41),
            ("body cut short", head + u32(1) + content + u32(5) + b"abc",
             "content", 45),
            ("missing content key",
             head + u32(2) + u32(1) + b"A" + u32(1) + b"v", "key 1 name length",
             26),
        ]
        for name, data, field, offset in cases:
            with self.subTest(name):
                with self.assertRaises(RequestStreamError) as caught:
                    read_request_stream(io.BytesIO(data))
                self.assertEqual(caught.exception.field, field)
                self.assertEqual(caught.exception.offset, offset)
                self.assertIn("at offset %d" % offset, str(caught.exception))

    def test_limits_are_configurable(self):
        stream = encode_request_stream([(b"NAME", b"value")], b"body")
        read_request_stream(io.BytesIO(stream), max_name_length=4,
                            max_value_length=5, max_body_length=4, max_keys=2)
        for limits in [{"max_name_length": 3}, {"max_value_length": 4},
                       {"max_body_length": 3}, {"max_keys": 1}]:
            with self.subTest(limits):
                with self.assertRaises(RequestStreamError):
                    read_request_stream(io.BytesIO(stream), **limits)

    def test_reads_from_a_socket(self):
        left, right = socket.socketpair()
        with left, right:
            right.sendall(GOOD[:7])
            right.sendall(GOOD[7:])
            request = read_request_stream(left)
        self.assertEqual(request.body, b"body")


class EchoServer(GatewayTestCase):
    def setUp(self):
        directory = tempfile.mkdtemp(prefix="zedvarn-echo-")
        self.addCleanup(shutil.rmtree, directory, True)
        port_file = os.path.join(directory, "port")
        self.process = subprocess.Popen(
            [sys.executable, ECHO_SERVER, "--host", "127.0.0.1", "--port", "0",
             "--port-file", port_file], stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.addCleanup(self.stop_server)
        deadline = time.monotonic() + harness.SERVER_TIMEOUT
        while not os.path.exists(port_file):
            self.assertIsNone(self.process.poll(), "echo server ended")
            self.assertLess(time.monotonic(), deadline, "no port file")
            time.sleep(0.02)
        with open(port_file) as file:
            self.port = int(file.read())
        self.config = harness.link_line(self.port)

    def stop_server(self):
        self.process.terminate()
        self.process.wait(harness.SERVER_TIMEOUT)
        self.process.stderr.close()

    def test_echo_returns_the_body_byte_for_byte(self):
        for body in [b"", bytes(range(256)) * 4 + b"\r\n\x00\x1a",
                     harness.pseudo_random_bytes(200000, 3)]:
            with self.subTest(length=len(body)):
                env = {"PATH_INFO": "/echo", "CONTENT_LENGTH": str(len(body))}
                result = self.run_gateway(env, stdin=body, config=self.config)
                self.assertExit(result, 0)
                self.assertEqual(
                    result.stdout,
                    b"Content-Type: application/octet-stream\n"
                    b"Content-Length: %d\n\n" % len(body) + body)

    def test_page_lists_the_keys_escaped(self):
        env = {"PATH_INFO": "/page", "X_MARKUP": "<b>&\"</b>",
               "CONTENT_LENGTH": "3"}
        result = self.run_gateway(env, stdin=b"<&>", config=self.config)
        self.assertExit(result, 0)
        self.assertTrue(result.stdout.startswith(b"Content-Type: text/html\n\n"))
        self.assertIn(b"<tr><td>X_MARKUP</td><td>&lt;b&gt;&amp;&quot;&lt;/b&gt;"
                      b"</td></tr>", result.stdout)
        self.assertIn(b"<tr><td>PATH_INFO</td><td>/page</td></tr>",
                      result.stdout)
        self.assertIn(b"<pre>&lt;&amp;&gt;</pre>", result.stdout)

    def test_malformed_stream_gets_400(self):
        with socket.create_connection(("127.0.0.1", self.port),
                                      timeout=harness.SERVER_TIMEOUT) as sock:
            sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
            reply = b""
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                reply += chunk
        self.assertTrue(reply.startswith(b"Status: 400 Bad Request\n"), reply)
        self.assertIn(b"magic cookie at offset 0", reply)

    def test_several_gateways_at_once(self):
        results = {}

        def one(index):
            body = harness.pseudo_random_bytes(5000 * (index + 1), index)
            env = {"PATH_INFO": "/echo", "CONTENT_LENGTH": str(len(body))}
            results[index] = (body, self.run_gateway(env, stdin=body,
                                                     config=self.config))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(harness.RUN_TIMEOUT * 2)
        self.assertEqual(sorted(results), list(range(6)))
        for body, result in results.values():
            self.assertExit(result, 0)
            self.assertTrue(result.stdout.endswith(b"\n\n" + body))


@unittest.skipIf(harness.UNDER_WINE, "unix routes and IPv6 literals are "
                 "POSIX features of the gateway")
class EchoServerOtherFamilies(GatewayTestCase):
    """The example server on ::1 and on a Unix socket, through the
    gateway's tcp and unix routes."""

    def start(self, *arguments):
        directory = tempfile.mkdtemp(prefix="zedvarn-echo-")
        self.addCleanup(shutil.rmtree, directory, True)
        port_file = os.path.join(directory, "port")
        process = subprocess.Popen(
            [sys.executable, ECHO_SERVER, "--port-file", port_file] +
            [a.replace("@DIR@", directory) for a in arguments],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            process.terminate()
            process.wait(harness.SERVER_TIMEOUT)
            process.stderr.close()
        self.addCleanup(stop)
        deadline = time.monotonic() + harness.SERVER_TIMEOUT
        while not os.path.exists(port_file):
            self.assertIsNone(process.poll(), "echo server ended")
            self.assertLess(time.monotonic(), deadline, "no port file")
            time.sleep(0.02)
        with open(port_file) as file:
            return directory, int(file.read())

    def assertEchoes(self, config):
        body = harness.pseudo_random_bytes(70000, 11)
        env = {"PATH_INFO": "/echo", "CONTENT_LENGTH": str(len(body))}
        result = self.run_gateway(env, stdin=body, config=config)
        self.assertExit(result, 0)
        self.assertTrue(result.stdout.endswith(b"\n\n" + body))

    def test_ipv6_loopback(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        _, port = self.start("--host", "::1", "--port", "0")
        self.assertEchoes(b"link * tcp ::1 %d\n" % port)

    def test_unix_socket_with_its_mode(self):
        directory, _ = self.start("--unix", "@DIR@/app.sock", "--mode",
                                  "0600")
        path = os.path.join(directory, "app.sock")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEchoes(b"link * unix %s\n" % os.fsencode(path))


if __name__ == "__main__":
    harness.main()
