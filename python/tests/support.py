"""Shared parts of the zedvarn package's tests: the server started through
its command line, a scripted gateway that sends one request stream, the
search for an interpreter that has Debian's frameworks, and the bodies
that frameworks' clients send.

What these tests share with the gateway's comes from tests/ (the harness:
the request-stream codec and the one decision whether a missing tool skips
or fails; web_server and web_cases: lighttpd in front of the gateway)."""

from __future__ import annotations

import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(TESTS_DIR)
SOURCE_DIR = os.environ.get("ZEDVARN_SOURCE_DIR") or os.path.dirname(
    PYTHON_DIR)
APPS_DIR = os.path.join(TESTS_DIR, "apps")

# The package of this tree, and tests/ (harness, web_server, web_cases),
# importable by every test that has imported this module.
sys.path.insert(0, PYTHON_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402
from harness import encode_request_stream  # noqa: E402,F401

# No wait in these tests is longer than this.
TIMEOUT = 60.0

_LISTENING = re.compile(r"listening on (?:(\S+):(\d+)|/)")


_interpreters: dict[tuple[str, ...], str | None] = {}


def python_with(*modules: str) -> str | None:
    """An interpreter that can import `modules`: Debian's, this one, or
    None. Debian's python3-* packages are importable only by Debian's own
    /usr/bin/python3, which may not be the python3 on PATH; they are the
    versions the tests are written for."""
    if modules in _interpreters:
        return _interpreters[modules]
    found = None
    candidates = ["/usr/bin/python3", "/usr/bin/python3.11", sys.executable]
    for candidate in candidates:
        if not os.path.exists(candidate):
            continue
        check = subprocess.run(
            [candidate, "-c", "import sys; assert sys.version_info >= "
             "(3, 11); import " + ", ".join(modules)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if check.returncode == 0:
            found = candidate
            break
    _interpreters[modules] = found
    return found


def server_environment(extra_path: tuple[str, ...] = (),
                       source_package: bool = True) -> dict[str, str]:
    """The server's environment: the test applications and, unless the
    package is installed, the package of this source tree on the path."""
    env = dict(os.environ)
    path = ((PYTHON_DIR,) if source_package else ()) + (APPS_DIR,)
    env["PYTHONPATH"] = os.pathsep.join(path + extra_path)
    env.pop("PYTHONSTARTUP", None)
    return env


class ServerProcess:
    """python -m zedvarn.wsgi APP ... (or the server `module`) on a
    loopback port chosen by the kernel, its log in a file, `env` added to
    its environment. stop() sends SIGTERM and returns the exit status.
    With `listening` False it does not wait for the server to say that it
    listens, and `port` is None."""

    def __init__(self, application: str, *arguments: str,
                 python: str = sys.executable, unix: str | None = None,
                 cwd: str | None = None,
                 extra_path: tuple[str, ...] = (),
                 source_package: bool = True,
                 env: dict[str, str] | None = None,
                 module: str = "zedvarn.wsgi",
                 unix_as_bind: bool = False,
                 listening: bool = True) -> None:
        self._log_file = tempfile.NamedTemporaryFile(
            prefix=module.replace(".", "-") + "-", suffix=".log",
            delete=False)
        command = [python, "-m", module, application]
        if unix is None:
            command += ["--bind", "127.0.0.1:0"]
        elif unix_as_bind:
            command += ["--bind", "unix:" + unix]  # as gunicorn has it
        else:
            command += ["--unix", unix]
        command += list(arguments)
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self._log_file,
            env=dict(server_environment(extra_path, source_package),
                     **(env or {})),
            cwd=cwd or APPS_DIR)
        self.port = None
        deadline = time.monotonic() + TIMEOUT
        while listening:
            match = _LISTENING.search(self.log())
            if match:
                if unix is None:
                    self.port = int(match.group(2))
                break
            if self.process.poll() is not None:
                raise AssertionError(
                    "server ended at the start (exit status %d):\n%s" % (
                        self.process.returncode, self.log()))
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError("server did not start:\n" + self.log())
            time.sleep(0.02)

    @property
    def pid(self) -> int:
        return self.process.pid

    def log(self) -> str:
        with open(self._log_file.name, "rb") as file:
            return file.read().decode("utf-8", "replace")

    def wait_for_log(self, pattern: str, timeout: float = 10.0) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log()
            if re.search(pattern, text):
                return text
            time.sleep(0.02)
        raise AssertionError("no %r in the log:\n%s" % (pattern, self.log()))

    def stop(self, timeout: float = TIMEOUT) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        finally:
            self.kill()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(TIMEOUT)
        self._log_file.close()

    def cleanup(self) -> None:
        self.kill()
        try:
            os.unlink(self._log_file.name)
        except OSError:
            pass


def connect(port: int) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return sock


def receive_all(sock: socket.socket) -> bytes:
    pieces = []
    while True:
        piece = sock.recv(1 << 20)
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)


def cgi_environment(path: str = "/", method: str = "GET", query: str = "",
                    **extra: str) -> list[tuple[bytes, bytes]]:
    """Key records as a web server sets them for a request."""
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_SOFTWARE": "test",
           "SERVER_NAME": "localhost", "SERVER_PORT": "80",
           "SERVER_PROTOCOL": "HTTP/1.1", "REQUEST_METHOD": method,
           "SCRIPT_NAME": "/cgi-bin/zedvarn.cgi", "PATH_INFO": path,
           "QUERY_STRING": query, "REMOTE_ADDR": "127.0.0.1"}
    env.update(extra)
    return [(name.encode("latin-1"), value.encode("latin-1"))
            for name, value in env.items()]


def exchange(port: int, data: bytes) -> bytes:
    """Sends `data` as a gateway does (all of it, then reads to the end)."""
    with connect(port) as sock:
        sock.sendall(data)
        return receive_all(sock)


def exchange_until_reset(port: int, data: bytes) -> bytes:
    """Sends `data` as exchange() does and returns what arrived before the
    server reset the connection; a normal close (which tells the gateway
    that the response is whole) fails."""
    received = b""
    with connect(port) as sock:
        sock.sendall(data)
        try:
            while True:
                piece = sock.recv(1 << 20)
                if not piece:
                    raise AssertionError("closed, not reset, after %r" %
                                         received[:200])
                received += piece
        except ConnectionResetError:
            return received


def request(port: int, path: str = "/", method: str = "GET",
            body: bytes = b"", query: str = "", **extra: str) -> bytes:
    records = cgi_environment(path, method, query, **extra)
    if body:
        records.append((b"CONTENT_LENGTH", b"%d" % len(body)))
    return exchange(port, encode_request_stream(records, body))


def parse_cgi(response: bytes) -> tuple[str, dict[str, str], bytes]:
    """The status line's value, the headers (lower-case names) and the body
    of a CGI response."""
    head, separator, body = response.partition(b"\r\n\r\n")
    if not separator:
        raise AssertionError("no end of headers in %r" % response[:200])
    headers: dict[str, str] = {}
    for line in head.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return headers.pop("status", ""), headers, body


def descriptors(pid: int) -> int:
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid: int) -> int:
    return len(os.listdir("/proc/%d/task" % pid))


def resident_kib(pid: int) -> int:
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid: int) -> list[int]:
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, "rb") as stat:
                    fields = stat.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def running(pid: int) -> bool:
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def multipart(fields: list[tuple[str, bytes]],
              files: list[tuple[str, str, bytes]],
              boundary: str = "zedvarn-boundary-7d3a") -> tuple[bytes, str]:
    """A multipart/form-data body and its Content-Type."""
    parts = []
    for name, value in fields:
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\""
                     b"\r\n\r\n%s\r\n" % (boundary.encode(), name.encode(),
                                         value))
    for name, filename, data in files:
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; "
                     b"filename=\"%s\"\r\nContent-Type: application/"
                     b"octet-stream\r\n\r\n%s\r\n" % (
                         boundary.encode(), name.encode(), filename.encode(),
                         data))
    parts.append(b"--%s--\r\n" % boundary.encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


# What a scraper sends for OpenMetrics.
OPENMETRICS = "application/openmetrics-text; version=1.0.0"


def metrics_port(server: ServerProcess) -> int:
    """The port of the server's --metrics 127.0.0.1:0, from its log."""
    found = re.search(r"metrics on 127\.0\.0\.1:(\d+)",
                      server.wait_for_log(r"metrics on "))
    return int(found.group(1))


def scrape(port: int, method: str = "GET", path: str = "/metrics",
           openmetrics: bool = False) -> tuple[http.client.HTTPResponse,
                                               bytes]:
    """(response, body) of an HTTP request to the metrics socket."""
    connection = http.client.HTTPConnection("127.0.0.1", port,
                                            timeout=TIMEOUT)
    try:
        connection.request(method, path, headers={
            "Accept": OPENMETRICS} if openmetrics else {})
        response = connection.getresponse()
        return response, response.read()
    finally:
        connection.close()


def families(port: int) -> dict:
    """The metrics of the socket at `port`, read by Prometheus's own
    parser."""
    response, body = scrape(port)
    if response.status != 200:
        raise AssertionError("scrape answered %d" % response.status)
    return harness.parse_metrics(body)


def metric(parsed: dict, name: str, **labels: str) -> float:
    """The value of the sample `name` with exactly `labels`; its family is
    that name, or the name without the suffix that the parser takes off
    (_total of a counter, _bucket, _count, _sum)."""
    family = name
    if family not in parsed:
        for suffix in ("_total", "_bucket", "_count", "_sum"):
            if name.endswith(suffix):
                family = name[:-len(suffix)]
                break
    return harness.metric_value(parsed, family, name, **labels)


def workers_of(server: ServerProcess) -> set[int]:
    """The server's worker processes that run."""
    return {pid for pid in children(server.pid) if running(pid)}


class GatewayChain(web_server.ServerTestCase):
    """lighttpd with the README's block for the gateway (the real
    build/release/zedvarn), which route() points at a server; the work
    directory's name begins with `work_prefix`."""

    work_prefix = "zedvarn-chain-"
    SCRIPT_NAME = "/cgi-bin/" + web_cases.CGI_NAME

    @classmethod
    def setUpClass(cls):
        web_cases.require_gateway()
        cls.make_work_directory(cls.work_prefix)
        cls.cgi_bin = os.path.join(cls.work, "cgi-bin")
        web_cases.install_program(cls.cgi_bin, "link * tcp 127.0.0.1 9\n")
        cls.web = web_server.start_lighttpd(
            cls, web_server.lighttpd_cgi_block(cls.cgi_bin),
            settings="server.max-connections = 1024\n")

    @classmethod
    def route(cls, server: ServerProcess) -> None:
        web_cases.write_config(cls.cgi_bin,
                               "link * tcp 127.0.0.1 %d\n" % server.port)

    def fetch(self, method, path, body=None, headers=None):
        """(response, body) through lighttpd and the gateway."""
        return web_cases.request(self.web.port, method,
                                 self.SCRIPT_NAME + path, body, headers)


def access_lines_of(log: bytes, ids: list[str]) -> list[bytes]:
    """The access log lines (text or JSON) of the requests with `ids`, in
    that order: workers write their lines in the order they finish."""
    lines = log.splitlines()
    found = []
    for identity in ids:
        marks = (b" %s " % identity.encode(), b'"id":"%s"' % identity.encode())
        found.append(next(line for line in lines
                          if any(mark in line for mark in marks)))
    return found
