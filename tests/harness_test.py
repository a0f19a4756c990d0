"""The scripted application server itself, seen from a plain client: its
listen options (a Unix socket, ::1, a queue that is never accepted from),
its link lines, and the session steps whose timing the gateway suites only
see from outside."""

import select
import socket
import time
import unittest

import os

from harness import (IPV4, IPV6, UNIX, OK_RESPONSE, ScriptedServer, Session,
                     encode_request_stream, half_then_stall, never_answer,
                     read_rest, read_stream, respond, send, slow_response)

REQUEST = encode_request_stream([(b"PATH_INFO", b"/h")], b"body")


def receive_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class ScriptedServerTest(unittest.TestCase):
    def server(self, sessions=None, **options):
        server = ScriptedServer(sessions, **options)
        self.addCleanup(server.stop)
        return server.start()

    def test_every_family_serves_a_session(self):
        for family in (IPV4, IPV6, UNIX):
            with self.subTest(family=family):
                server = self.server(respond(OK_RESPONSE), family=family)
                with server.connect() as client:
                    client.sendall(REQUEST)
                    self.assertEqual(receive_all(client), OK_RESPONSE)
                server.stop()
                self.assertEqual(len(server.connections), 1)
                connection = server.connections[0]
                self.assertIsNone(connection.error)
                self.assertTrue(connection.completed)
                self.assertEqual(connection.raw, REQUEST)
                self.assertEqual(connection.request.body, b"body")

    def test_link_line_names_the_server(self):
        server = self.server()
        self.assertEqual(server.link_line(b"/a"),
                         b"link /a tcp 127.0.0.1 %d\n" % server.port)
        ipv6 = self.server(family=IPV6)
        self.assertEqual(ipv6.link_line(), b"link * tcp ::1 %d\n" % ipv6.port)
        self.assertEqual(server.link_line(host=b"[::1]", options=b"a=1 b=2"),
                         b"link * tcp [::1] %d a=1 b=2\n" % server.port)
        unix = self.server(family=UNIX)
        self.assertEqual(unix.link_line(b"/u", options=b"ioTimeout=1"),
                         b"link /u unix %s ioTimeout=1\n" %
                         os.fsencode(unix.path))
        with self.assertRaises(ValueError):
            unix.link_line(host=b"127.0.0.1")

    def test_times_of_the_request_and_of_the_peer_closing(self):
        server = self.server(Session(read_stream(), send(b"reply"),
                                     read_rest()))
        with server.connect() as client:
            before = time.monotonic()
            client.sendall(REQUEST)
            self.assertEqual(client.recv(100), b"reply")
            client.sendall(b"late")
            time.sleep(0.2)
            closed = time.monotonic()
        connection = server.connections[0]
        self.assertTrue(connection.done.wait(5))
        self.assertIsNone(connection.error)
        self.assertEqual((connection.raw, connection.rest), (REQUEST, b"late"))
        self.assertLessEqual(before, connection.read_at)
        self.assertLessEqual(connection.read_at + 0.2, connection.closed_at)
        self.assertLessEqual(closed, connection.closed_at)

    def test_silent_sessions_send_nothing_until_the_server_stops(self):
        for name, session, first in [
                ("never answers", never_answer(), b""),
                ("half then stalls", half_then_stall(b"half"), b"half")]:
            with self.subTest(name):
                server = self.server(session)
                with server.connect() as client:
                    client.sendall(REQUEST)
                    received = b""
                    deadline = time.monotonic() + 0.5
                    while time.monotonic() < deadline:
                        if select.select([client], [], [], 0.05)[0]:
                            chunk = client.recv(100)
                            self.assertTrue(chunk, "closed before stopping")
                            received += chunk
                    self.assertEqual(received, first)
                    server.stop()
                    self.assertEqual(receive_all(client), b"")

    def test_slow_response_comes_in_pieces(self):
        data = bytes(range(200))
        server = self.server(slow_response(data, piece=50, interval=0.05))
        with server.connect() as client:
            client.sendall(REQUEST)
            pieces = []
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    break
                pieces.append(chunk)
        self.assertEqual(b"".join(pieces), data)
        self.assertGreater(len(pieces), 1)

    def test_a_server_that_never_accepts(self):
        server = self.server(accepting=False)
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        client.setblocking(False)
        client.connect_ex(server.address)
        _, writable, _ = select.select([], [client], [], 0.5)
        self.assertEqual(writable, [], "the connect completed")
        server.stop()
        self.assertEqual(server.connections, [])

    def test_a_server_that_never_accepts_with_room_in_its_queue(self):
        server = self.server(accepting=False, fill_queue=False)
        with socket.create_connection(server.address, timeout=5) as client:
            client.sendall(REQUEST)  # into the queue
            self.assertEqual(select.select([client], [], [], 0.5)[0], [],
                             "something answered")
        server.stop()
        self.assertEqual(server.connections, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
