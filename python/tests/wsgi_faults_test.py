"""Faults against the WSGI server, from a scripted client: malformed
streams, lengths beyond the limits, peers that stop or vanish, and no leak
of descriptors, threads or memory over 10 000 requests. asgi_faults_test
runs the same cases against the ASGI server (see Served)."""

from __future__ import annotations

import hashlib
import os
import select
import socket
import struct
import sys
import threading
import time
import unittest

import support
from support import (ServerProcess, cgi_environment, encode_request_stream,
                     exchange, parse_cgi, request)
from harness import u32  # from tests/, on the path that support sets

MIB = 1 << 20


HEAD = b"\x09\x23\x19\x63" + u32(1) + u32(0)
CONTENT = u32(21) + b"XGANTREL_CONTENT_DATA"
GOOD = encode_request_stream(cgi_environment("/write"), b"")
FAIL_LATE = encode_request_stream(cgi_environment("/fail-late"), b"")


class Served:
    """The server that the cases run against: the WSGI server, its
    applications behind wsgiref.validate. A subclass names another server
    module and its applications, which answer the same paths alike."""

    module = "zedvarn.wsgi"
    application = "wsgi_apps:validated"

    @staticmethod
    def at_once(count):
        """The options that serve `count` requests at once in a process."""
        return ("--threads", str(count))

    @classmethod
    def serve(cls, *arguments):
        return ServerProcess(cls.application, *arguments, module=cls.module)


def stop_half_way(port, data):
    """Sends `data` and ends the connection's sending side."""
    with support.connect(port) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        return support.receive_all(sock)


class MalformedStreams(Served, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = cls.serve("--max-body", "1000", "--timeout", "2")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def refused(self, data, status, field, offset):
        raw = exchange(self.server.port, data)
        got_status, _, body = parse_cgi(raw)
        self.assertEqual(got_status, status)
        self.assertIn(b"%s at offset %d" % (field.encode(), offset), body)
        self.server.wait_for_log(
            r"127\.0\.0\.1:\d+: malformed request stream: %s at offset %d: "
            % (field, offset))

    def test_every_malformed_field_gets_400(self):
        cases = [
            ("an HTTP request", b"GET / HTTP/1.0\r\n\r\n", "magic cookie", 0),
            ("bad cookie", b"\x09\x23\x19\x64" + GOOD[4:], "magic cookie", 0),
            ("major 2", HEAD[:4] + u32(2) + GOOD[8:], "major version", 4),
            ("minor 1", HEAD[:8] + u32(1) + GOOD[12:], "minor version", 8),
            ("zero keys", HEAD + u32(0), "key count", 12),
            ("last key not content", HEAD + u32(1) + u32(1) + b"A" + u32(0),
             "key 0 name length", 16),
            ("last key of 21 other bytes",
             HEAD + u32(1) + u32(21) + b"X" * 21 + u32(0), "key 0 name", 20),
        ]
        for name, data, field, offset in cases:
            with self.subTest(name):
                self.refused(data, "400 Bad Request", field, offset)

    def test_lengths_beyond_the_limits_get_413(self):
        cases = [
            ("key count", HEAD + u32(4097), "key count", 12),
            ("name", HEAD + u32(2) + u32(4097), "key 0 name length", 16),
            ("value", HEAD + u32(2) + u32(1) + b"A" + u32(MIB + 1),
             "key 0 value length", 21),
            ("absurd value", HEAD + u32(2) + u32(1) + b"A" + u32(0xFFFFFFFF),
             "key 0 value length", 21),
            ("body", HEAD + u32(1) + CONTENT + u32(1001) + b"x" * 1001,
             "content length", 41),
            ("absurd body", HEAD + u32(1) + CONTENT + u32(0xFFFFFFFF),
             "content length", 41),
        ]
        for name, data, field, offset in cases:
            with self.subTest(name):
                self.refused(data, "413 Request Entity Too Large", field,
                             offset)

    def test_all_records_together_are_bounded(self):
        records = [(b"V%d" % index, b"v" * (MIB - 10)) for index in range(5)]
        data = encode_request_stream(records, b"")
        status, _, body = parse_cgi(exchange(self.server.port, data))
        self.assertEqual(status, "413 Request Entity Too Large")
        self.assertIn(b"the key records exceed the limit", body)

    def test_a_stream_that_stops_half_way_is_closed_and_logged(self):
        stream = encode_request_stream(cgi_environment("/digest"), b"x" * 900)
        for cut in (0, 3, 10, 17, 40, len(stream) - 900, len(stream) - 1):
            with self.subTest(cut=cut):
                self.assertEqual(stop_half_way(self.server.port, stream[:cut]),
                                 b"")
        log = self.server.wait_for_log(
            r"went away while the request body was read \(content at "
            r"offset \d+: stream ended after 899 of 900 bytes\)")
        self.assertIn("request stream ended early: key 0 name length at "
                      "offset 16", log)
        self.assertNotIn("Traceback", log)

    def test_a_peer_that_stalls_is_dropped_after_the_time_out(self):
        with support.connect(self.server.port) as sock:
            sock.sendall(GOOD[:30])
            started = time.monotonic()
            self.assertEqual(support.receive_all(sock), b"")
            self.assertLess(time.monotonic() - started, 30)
        self.server.wait_for_log("dropped before the request was read: "
                                 "timed out: no progress for 2 s")

    def test_a_peer_that_closes_before_the_response(self):
        for path, query in [("/sleep", "seconds=0.3"),
                            ("/stream", "size=%d" % (20 * MIB))]:
            with self.subTest(path):
                sock = support.connect(self.server.port)
                sock.sendall(encode_request_stream(
                    cgi_environment(path, query=query), b""))
                if path == "/stream":
                    sock.recv(1)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
                sock.close()
        self.server.wait_for_log(r"went away during the request")
        time.sleep(0.5)
        self.assertEqual(parse_cgi(request(self.server.port, "/write"))[2],
                         b"first second third")
        self.assertNotIn("Traceback", self.server.log())


def trickle(port, data, interval, seconds):
    """Sends `data` one byte every `interval` seconds for at most
    `seconds`; returns how long the server let it go on (None if it never
    cut the connection) and what the server sent."""
    with support.connect(port) as sock:
        started = time.monotonic()
        try:
            for byte in data:
                if time.monotonic() - started > seconds:
                    return None, b""
                sock.sendall(bytes([byte]))
                time.sleep(interval)
                readable, _, _ = select.select([sock], [], [], 0)
                if readable:
                    return time.monotonic() - started, sock.recv(65536)
        except (BrokenPipeError, ConnectionResetError):
            return time.monotonic() - started, b""
    return None, b""


class SlowPeers(Served, unittest.TestCase):
    """Time limits: a stall of --timeout ends a connection, progress never
    does; the head of the stream must arrive within --header-timeout and
    the body at --min-body-rate, however the bytes trickle."""

    @classmethod
    def setUpClass(cls):
        cls.server = cls.serve(
            "--workers", "0", *cls.at_once(2), "--timeout", "1",
            "--header-timeout", "2", "--min-body-rate", "1000")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def test_a_steady_reader_of_one_large_block_is_never_cut(self):
        # One 6 MiB block read at about 1.5 MiB/s: its send takes several
        # times --timeout, with progress all the time.
        size = 6 * MIB
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.settimeout(support.TIMEOUT)
            sock.connect(("127.0.0.1", self.server.port))
            sock.sendall(encode_request_stream(cgi_environment(
                "/stream", query="size=%d&block=%d" % (size, size)), b""))
            started = time.monotonic()
            received = []
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                received.append(piece)
                time.sleep(0.04)
            elapsed = time.monotonic() - started
        status, _, body = parse_cgi(b"".join(received))
        self.assertEqual(status, "200 OK")
        self.assertEqual(len(body), size)
        self.assertEqual(body, support_pattern(size))
        self.assertGreater(elapsed, 2.0, "the reader was not slow enough "
                           "to show anything")

    def test_a_reader_that_stalls_is_dropped_with_a_reset(self):
        with support.connect(self.server.port) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.sendall(encode_request_stream(cgi_environment(
                "/stream", query="size=%d" % (64 * MIB)), b""))
            self.server.wait_for_log(r"went away during the request "
                                     r"\(timed out: no progress for 1 s\)")
            # What the kernel holds may still be read; then the reset.
            with self.assertRaises(ConnectionResetError):
                while sock.recv(1 << 20):
                    pass

    def test_a_head_that_trickles_is_dropped_at_the_header_timeout(self):
        # One byte every 0.5 s is never a stall of --timeout (1 s); two
        # such peers held both threads for as long as they went on.
        data = encode_request_stream(cgi_environment("/write"), b"")
        results = []
        peers = [threading.Thread(target=lambda: results.append(
            trickle(self.server.port, data, 0.5, 20))) for _ in range(2)]
        for peer in peers:
            peer.start()
        for peer in peers:
            peer.join(support.TIMEOUT)
        for cut_after, answer in results:
            self.assertIsNotNone(cut_after, "never dropped")
            self.assertEqual(answer, b"")
        self.server.wait_for_log("dropped before the request was read: the "
                                 "request head took longer than 2 s")
        self.assertEqual(parse_cgi(request(self.server.port, "/write"))[2],
                         b"first second third")

    def test_a_body_that_trickles_is_dropped_at_the_minimum_rate(self):
        records = cgi_environment("/digest", method="POST")
        records.append((b"CONTENT_LENGTH", b"100000"))
        stream = encode_request_stream(records, b"x" * 100000)
        head = stream[:-100000 + 10]
        with support.connect(self.server.port) as sock:
            sock.sendall(head)
            cut_after, answer = None, b""
            started = time.monotonic()
            try:
                while time.monotonic() - started < 20:
                    sock.sendall(b"x")
                    time.sleep(0.3)
                    readable, _, _ = select.select([sock], [], [], 0)
                    if readable:
                        answer = sock.recv(65536)
                        cut_after = time.monotonic() - started
                        break
            except (BrokenPipeError, ConnectionResetError):
                cut_after = time.monotonic() - started
        self.assertIsNotNone(cut_after, "never dropped")
        self.assertEqual(answer, b"")
        self.server.wait_for_log("went away while the request body was read "
                                 r"\(the request body came slower than 1000 "
                                 r"bytes a second\)")

    def test_an_application_that_reads_slowly_is_not_the_peers_fault(self):
        # The whole body is there at once; the application takes several
        # header time-outs to read it.
        body = os.urandom(100000)
        status, _, answer = parse_cgi(request(
            self.server.port, "/read-slowly", method="POST", body=body,
            query="piece=10000&wait=0.3"))
        self.assertEqual(status, "200 OK")
        self.assertEqual(answer, b"%d %s" % (
            len(body), hashlib.sha256(body).hexdigest().encode()))


class Spool(Served, unittest.TestCase):
    def test_spool_memory_bounds_the_unread_body_in_memory(self):
        # The application answers before it reads a 64 MiB upload, so the
        # server spools it: with --spool-memory 0 to a file alone.
        body = os.urandom(64 * MIB)
        for memory, most, least in [("0", 16 * MIB, 0),
                                    (str(128 * MIB), None, 48 * MIB)]:
            with self.subTest(spool_memory=memory):
                server = self.serve("--workers", "0", "--spool-memory",
                                    memory)
                self.addCleanup(server.cleanup)
                request(server.port, "/write")
                before = peak_kib(server.pid)
                status, _, answer = parse_cgi(request(
                    server.port, "/answer-before-reading", method="POST",
                    body=body, query="size=%d" % MIB))
                self.assertEqual(status, "200 OK")
                self.assertTrue(answer.endswith(b"\n%d %s" % (
                    len(body), hashlib.sha256(body).hexdigest().encode())))
                grown = (peak_kib(server.pid) - before) * 1024
                if most is not None:
                    self.assertLess(grown, most)
                self.assertGreaterEqual(grown, least)
                self.assertEqual(server.stop(), 0)


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def support_pattern(size):
    sys.path.insert(0, support.APPS_DIR)
    import wsgi_apps
    return wsgi_apps.pattern(size)


class NoLeak(Served, unittest.TestCase):
    def test_no_leak_over_ten_thousand_requests(self):
        server = self.serve(*self.at_once(8), "--workers", "0", "--timeout",
                            "5")
        self.addCleanup(server.cleanup)
        body = b"b" * 3000
        mixes = [
            lambda: request(server.port, "/digest", method="POST", body=body),
            lambda: request(server.port, "/write"),
            lambda: request(server.port, "/fail"),
            lambda: support.exchange_until_reset(server.port, FAIL_LATE),
            lambda: exchange(server.port, b"GET / HTTP/1.0\r\n\r\n"),
            lambda: stop_half_way(server.port, GOOD[:25]),
            lambda: request(server.port, "/head", method="HEAD"),
            lambda: request(server.port, "/stream", query="size=70000"),
        ]
        failures = []

        def run(count, offset):
            try:
                for index in range(count):
                    mixes[(index + offset) % len(mixes)]()
            except Exception as error:
                failures.append(error)

        def batch(total):
            clients = [threading.Thread(target=run, args=(total // 8, i))
                       for i in range(8)]
            for client in clients:
                client.start()
            for client in clients:
                client.join(300)
            self.assertEqual(failures, [])

        batch(800)
        time.sleep(0.5)
        before = (support.descriptors(server.pid), support.threads(server.pid),
                  support.resident_kib(server.pid))
        batch(10000)
        time.sleep(0.5)
        after = (support.descriptors(server.pid), support.threads(server.pid),
                 support.resident_kib(server.pid))
        self.assertEqual(after[:2], before[:2])
        self.assertLess(after[2] - before[2], 16 * 1024,
                        "resident memory grew from %d to %d KiB" %
                        (before[2], after[2]))
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
