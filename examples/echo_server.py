"""Example application server for the zedvarn gateway.

Run:
    python3 examples/echo_server.py --host 127.0.0.1 --port 9000
    python3 examples/echo_server.py --port 0 --port-file port.txt --once

    python3 examples/echo_server.py --host ::1 --port 9000
    python3 examples/echo_server.py --unix /run/zedvarn/app.sock --mode 0660

and point a route at it in zedvarn.cnf, e.g. "link * tcp 127.0.0.1 9000",
"link * tcp ::1 9000" or "link * unix /run/zedvarn/app.sock".
With --port 0 the kernel chooses the port; the chosen port is printed on
standard output (and written to --port-file when given). A host with a
colon is an IPv6 address. --unix listens on a Unix-domain socket instead
(a stale socket file there is replaced), with the permission bits of
--mode. --once serves a single connection and exits.

Each connection carries one request stream. The answer is a complete CGI
response, and closing the connection ends it:
  - PATH_INFO "/echo": "Content-Type: application/octet-stream" and the
    request body echoed byte for byte;
  - any other PATH_INFO: a "Content-Type: text/html" page listing the
    environment records and showing the body, all HTML-escaped;
  - a malformed request stream: "Status: 400 Bad Request" with the reason.
Connections are served on threads of their own, so several gateways can
talk to the server at the same time.
"""

import argparse
import os
import socket
import socketserver
import sys

# The zedvarn package of this source tree, installed or not.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "python"))

from zedvarn import stream as zedvarn_stream  # noqa: E402

ECHO_PATH = b"/echo"


def _escape(data):
    """HTML-escapes 8-bit bytes; bytes stay bytes, nothing is decoded."""
    return (data.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
            .replace(b">", b"&gt;").replace(b'"', b"&quot;"))


def build_response(request):
    """The complete CGI response for a decoded request stream."""
    if request.get(b"PATH_INFO") == ECHO_PATH:
        header = (b"Content-Type: application/octet-stream\n"
                  b"Content-Length: %d\n\n" % len(request.body))
        return header + request.body
    lines = [b"Content-Type: text/html", b"", b"<html>",
             b"<head><title>zedvarn echo</title></head>", b"<body>",
             b"<h1>Request keys</h1>", b"<table>"]
    for name, value in request.env_records:
        lines.append(b"<tr><td>" + _escape(name) + b"</td><td>" +
                     _escape(value) + b"</td></tr>")
    lines += [b"</table>",
              b"<h1>Body (%d bytes)</h1>" % len(request.body),
              b"<pre>" + _escape(request.body) + b"</pre>",
              b"</body>", b"</html>", b""]
    return b"\n".join(lines)


def build_error_response(error):
    text = str(error).encode("utf-8", "replace")
    return (b"Status: 400 Bad Request\nContent-Type: text/plain\n\n"
            b"Malformed request stream: " + text + b"\n")


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            request = zedvarn_stream.read_request_stream(self.request)
        except zedvarn_stream.RequestStreamError as error:
            sys.stderr.write("echo_server: %s\n" % error)
            response = build_error_response(error)
        else:
            response = build_response(request)
        try:
            self.request.sendall(response)
        except OSError as error:
            sys.stderr.write("echo_server: sending failed: %s\n" % error)


class EchoServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    request_queue_size = socket.SOMAXCONN
    daemon_threads = True


class EchoServerIpv6(EchoServer):
    address_family = socket.AF_INET6


class EchoServerUnix(socketserver.ThreadingUnixStreamServer):
    request_queue_size = socket.SOMAXCONN
    daemon_threads = True


def make_server(options):
    if options.unix:
        try:
            if os.path.exists(options.unix) and not os.path.isdir(
                    options.unix):
                os.unlink(options.unix)
        except OSError:
            pass
        server = EchoServerUnix(options.unix, EchoHandler)
        os.chmod(options.unix, int(options.mode, 8))
        return server
    if ":" in options.host:
        return EchoServerIpv6((options.host.strip("[]"), options.port),
                              EchoHandler)
    return EchoServer((options.host, options.port), EchoHandler)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--once", action="store_true",
                        help="serve one connection, then exit")
    parser.add_argument("--port-file",
                        help="write the listening port to this file")
    parser.add_argument("--unix", metavar="PATH",
                        help="listen on this Unix-domain socket instead")
    parser.add_argument("--mode", default="0660",
                        help="permission bits of the --unix socket (octal)")
    options = parser.parse_args(argv)

    with make_server(options) as server:
        port = 0 if options.unix else server.server_address[1]
        if options.port_file:
            temporary = options.port_file + ".tmp"
            with open(temporary, "w") as port_file:
                port_file.write("%d\n" % port)
            os.replace(temporary, options.port_file)
        print(port, flush=True)
        try:
            if options.once:
                # Wait for the one connection's thread before exiting.
                server.daemon_threads = False
                server.block_on_close = True
                server.handle_request()
            else:
                server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
