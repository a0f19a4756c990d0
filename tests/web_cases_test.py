"""The web-server suites' HTTP client, seen on the wire: a chunked upload
really goes out with Transfer-Encoding: chunked, no Content-Length and the
body in chunks, so that the suites' chunked cases test what a web server
does with one."""

import socket
import threading
import unittest

import web_cases

REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"


def read_chunked(data):
    """The body of a chunked message body `data`, and its chunk sizes."""
    body, sizes = b"", []
    while True:
        line, data = data.split(b"\r\n", 1)
        size = int(line, 16)
        sizes.append(size)
        if size == 0:
            if data != b"\r\n":
                raise AssertionError("no empty trailer: %r" % data[:40])
            return body, sizes
        body += data[:size]
        if data[size:size + 2] != b"\r\n":
            raise AssertionError("chunk not followed by CR LF")
        data = data[size + 2:]


class ChunkedUploadOnTheWire(unittest.TestCase):
    def capture(self, body, chunked):
        """The bytes web_cases.request sends for a POST of `body`."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        received = []

        def complete(data):
            head, end, rest = data.partition(b"\r\n\r\n")
            if not end:
                return False
            if chunked:  # the last chunk, of size 0, and no trailer
                return rest.endswith(b"0\r\n\r\n") and (
                    rest == b"0\r\n\r\n" or
                    rest.endswith(b"\r\n0\r\n\r\n"))
            return len(rest) >= len(body)

        def serve():
            sock, _ = listener.accept()
            with sock:
                sock.settimeout(web_cases.HTTP_TIMEOUT)
                data = b""
                while not complete(data):
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    data += piece
                received.append(data)
                sock.sendall(REPLY)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        response, answer = web_cases.request(
            listener.getsockname()[1], "POST", "/up", body=body,
            chunked=chunked)
        thread.join(web_cases.HTTP_TIMEOUT)
        self.assertEqual((response.status, answer), (200, b"ok"))
        head, _, rest = received[0].partition(b"\r\n\r\n")
        return head.lower().split(b"\r\n")[1:], rest

    def test_chunked_body_goes_out_in_chunks_without_a_length(self):
        for size in (1, 100000, 1 << 20):
            with self.subTest(size=size):
                body = web_cases.binary_body(size) if size > 4096 else b"x"
                fields, rest = self.capture(body, chunked=True)
                self.assertIn(b"transfer-encoding: chunked", fields)
                self.assertFalse([f for f in fields
                                  if f.startswith(b"content-length:")])
                decoded, sizes = read_chunked(rest)
                self.assertEqual(decoded, body)
                self.assertEqual(len(sizes) - 1,
                                 -(-size // web_cases.CHUNK_SIZE))

    def test_plain_body_goes_out_with_its_length(self):
        body = b"0123456789"
        fields, rest = self.capture(body, chunked=False)
        self.assertIn(b"content-length: 10", fields)
        self.assertEqual(rest, body)


if __name__ == "__main__":
    unittest.main()
