"""Faults against the WSGI server, from a scripted client: malformed
streams, lengths beyond the limits, peers that stop or vanish, and no leak
of descriptors, threads or memory over 10 000 requests."""

from __future__ import annotations

import socket
import struct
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


def stop_half_way(port, data):
    """Sends `data` and ends the connection's sending side."""
    with support.connect(port) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        return support.receive_all(sock)


class MalformedStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess("wsgi_apps:validated", "--max-body",
                                   "1000", "--timeout", "2")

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
        self.server.wait_for_log("went away before the request was read "
                                 r"\(timed out\)")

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


class NoLeak(unittest.TestCase):
    def test_no_leak_over_ten_thousand_requests(self):
        server = ServerProcess("wsgi_apps:validated", "--threads", "8",
                               "--timeout", "5")
        self.addCleanup(server.cleanup)
        body = b"b" * 3000
        mixes = [
            lambda: request(server.port, "/digest", method="POST", body=body),
            lambda: request(server.port, "/write"),
            lambda: request(server.port, "/fail"),
            lambda: request(server.port, "/fail-late"),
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
