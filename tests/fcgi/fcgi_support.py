"""What the zedvarn-fcgi tests share: the application servers, the
responder, the set-up of the suites that put nginx, lighttpd or Apache
httpd in front of it and the cases every such suite runs
(FastCgiWebServerCases), and a FastCGI client of the tests' own.

The application servers are the CGI suites' (web_cases.ApplicationServers:
the example echo server and the harness's scripted one). The web servers
are started, stopped and their logs shown by tests/web_server.py, as for
the CGI suites; their FastCGI blocks are the templates beside the suites
(tests/fcgi/*.conf.in), the ones docs/fastcgi.md shows administrators.
"""

import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get(
    "ZEDVARN_SOURCE_DIR", os.path.dirname(os.path.dirname(TESTS_DIR)))
sys.path.insert(0, os.path.dirname(TESTS_DIR))

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402
from harness import error_message, ipv6_loopback  # noqa: E402,F401
from web_cases import binary_body  # noqa: E402
from web_server import read_file, wait_until  # noqa: E402

FCGI_BINARY = os.environ.get(
    "ZEDVARN_FCGI_BINARY",
    os.path.join(SOURCE_DIR, "build", "release", "zedvarn-fcgi"))
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0

# Time limits, so that no failure can hang a test.
START_TIMEOUT = 15.0
HTTP_TIMEOUT = 60.0
STOP_TIMEOUT = 15.0
# Seconds without a byte from the responder before lighttpd and Apache
# give up on a request: long enough for the requests that a hanging one
# must not hold up, on a loaded machine too.
WEB_SERVER_GIVES_UP = 10


def require_binary():
    if not os.access(FCGI_BINARY, os.X_OK):
        raise AssertionError("zedvarn-fcgi not found at %r; set "
                             "ZEDVARN_FCGI_BINARY" % FCGI_BINARY)


def stop_process(process, timeout=STOP_TIMEOUT):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def children_of(pid):
    """The process ids whose parent is `pid`, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def only_worker(pid):
    """The one worker of the responder `pid` (started with --workers 1):
    its port accepts connections before the worker is forked."""
    if not wait_until(lambda: children_of(pid), 10.0):
        raise AssertionError("the responder %d started no worker" % pid)
    workers = children_of(pid)
    if len(workers) != 1:
        raise AssertionError("the responder %d has workers %s" %
                             (pid, workers))
    return workers[0]


def socket_inodes(pid):
    """The inodes of the sockets the process holds, from /proc."""
    inodes = set()
    try:
        entries = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for entry in entries:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, entry))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def _tcp_sockets():
    """(local port, remote port, state, inode) of every TCP socket."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    yield (int(fields[1].rsplit(":", 1)[1], 16),
                           int(fields[2].rsplit(":", 1)[1], 16),
                           int(fields[3], 16), int(fields[9]))
        except OSError:
            continue


def connections_to(pids, ports):
    """The open TCP connections that the processes `pids` hold to the local
    `ports`, from /proc/net/tcp and tcp6: a responder's request in flight
    holds one to its application server. A connection that the processes
    accepted is not one, even when its peer's port, chosen by the system,
    happens to be one of `ports`."""
    inodes = set()
    for pid in pids:
        inodes |= socket_inodes(pid)
    sockets = [entry for entry in _tcp_sockets() if entry[3] in inodes]
    # 10 is TCP_LISTEN, 7 TCP_CLOSE.
    listening = {local for local, _, state, _ in sockets if state == 10}
    return sum(1 for local, remote, state, _ in sockets
               if remote in ports and state not in (7, 10) and
               local not in listening)


def requests_in_flight(responder_pid, apps):
    """How many requests the responder's workers run now: the connections
    they hold to the application servers of `apps`."""
    ports = {apps.echo_port, apps.scripted.port, apps.hanging.port}
    return connections_to(children_of(responder_pid), ports)


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0].decode()
    except OSError:
        return None


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Environment:
    """Everything a suite runs beside its web server: a work directory with
    zedvarn.cnf routing to the application servers (`apps`, a
    web_cases.ApplicationServers: the example echo server, the scripted
    server, a port that refuses connections and one that accepts and never
    answers)."""

    def __init__(self, prefix):
        self.processes = []
        self.cleanups = []
        # The web servers' unprivileged workers walk into it.
        self.work = web_server.private_directory(prefix)
        self.cleanups.append(lambda: shutil.rmtree(self.work, True))
        self.gateway_dir = os.path.join(self.work, "gateway")
        os.mkdir(self.gateway_dir)

        self.apps = web_cases.ApplicationServers(self.work)
        self.cleanups.append(self.apps.stop)
        self.echo, self.echo_port = self.apps.echo, self.apps.echo_port

        self.config_path = os.path.join(self.gateway_dir, "zedvarn.cnf")
        with open(self.config_path, "w") as cnf:
            cnf.write(self.apps.routes())

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def start_responder(self, arguments=(), command=None, **popen):
        """Starts zedvarn-fcgi in the gateway directory with `arguments`, or
        `command` in its place."""
        with open(self.path("responder.err"), "ab") as errors:
            process = subprocess.Popen(
                command or [FCGI_BINARY, *arguments], cwd=self.gateway_dir,
                stderr=errors, **popen)
        self.processes.append(process)
        return process

    def start_bound_responder(self, arguments=(), env=None):
        """Starts zedvarn-fcgi in the gateway directory on a free port of
        its own (--bind) with `arguments`, its standard error in
        responder.err; returns its web_server.ServerProcess once the port
        accepts connections. It is stopped with the environment at the
        latest."""
        server = web_server.ServerProcess.start(
            "zedvarn-fcgi",
            lambda port: [FCGI_BINARY, "--bind", "127.0.0.1:%d" % port,
                          *arguments],
            self.gateway_dir, env=env, output=self.path("responder.err"))
        self.cleanups.append(server.stop)
        return server

    def stop(self):
        for process in reversed(self.processes):
            stop_process(process)
            if process.stdout:
                process.stdout.close()
        for cleanup in reversed(self.cleanups):
            cleanup()


def fill_template(name, **values):
    with open(os.path.join(TESTS_DIR, name)) as template:
        text = template.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    return text


class FastCgiWebServerCases:
    """The cases every web server in front of zedvarn-fcgi runs, and the
    set-up they share. A suite mixes them into web_server.ServerTestCase,
    names its web server and starts it in start_web_server(), with
    start_bound_responder() when the web server connects to a responder of
    the suite's; that sets `port` and `error_log` (where the web server
    writes the gateway's stderr)."""

    name = None                 # the web server's, for messages and files
    program = None              # the name of its program
    package = None              # the Debian package that installs it
    web_server_program = None   # its path, found by setUpClass
    prefix = "/gateway"         # the URL the gateway answers under
    responder = None            # what start_bound_responder() started

    @classmethod
    def setUpClass(cls):
        cls.web_server_program = harness.require_tool(cls.program,
                                                      cls.package)
        require_binary()
        cls.environment = Environment("zedvarn-fcgi-%s-" % cls.name)
        cls.addClassCleanup(cls.environment.stop)
        cls.servers = [cls.environment.echo]
        cls.start_web_server(cls.environment)

    @classmethod
    def start_web_server(cls, environment):
        raise NotImplementedError

    @classmethod
    def start_bound_responder(cls):
        """Starts zedvarn-fcgi on a free port of its own (--bind), stopped
        with the suite and its log shown after a failed test; returns the
        port."""
        cls.responder = cls.environment.start_bound_responder()
        cls.addClassCleanup(cls.responder.stop)
        cls.servers.append(cls.responder)
        return cls.responder.port

    def responder_pid(self):
        return self.responder.process.pid

    def request(self, method, path, body=None, headers=None):
        return web_cases.request(self.port, method, self.prefix + path,
                                 body, headers)

    def assertLogged(self, text):
        found = wait_until(lambda: text in read_file(self.error_log), 5.0)
        self.assertTrue(found, "%r not in %s:\n%s" % (
            text, self.error_log,
            read_file(self.error_log)[-3000:].decode("latin-1")))

    def requests_in_flight(self):
        """How many requests the responder's workers run now."""
        return requests_in_flight(self.responder_pid(), self.environment.apps)

    def test_get_forwards_the_request(self):
        response, page = self.request("GET", "/keys?name=demo&q=a%20b",
                                      headers={"X-Zedvarn-Probe": "probe"})
        self.assertEqual(response.status, 200, page)
        for record in (b"<tr><td>PATH_INFO</td><td>/keys</td></tr>",
                       b"<tr><td>QUERY_STRING</td><td>name=demo&amp;q=a%20b"
                       b"</td></tr>",
                       b"<tr><td>REQUEST_METHOD</td><td>GET</td></tr>",
                       b"<tr><td>HTTP_X_ZEDVARN_PROBE</td><td>probe</td></tr>"):
            with self.subTest(record=record):
                self.assertIn(record, page)
        self.assertIn(b"<h1>Body (0 bytes)</h1>", page)

    def test_binary_post_is_echoed_byte_for_byte(self):
        body = binary_body()
        response, echoed = self.request(
            "POST", "/echo", body=body,
            headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(response.status, 200, echoed[:300])
        self.assertEqual(len(echoed), len(body))
        self.assertTrue(echoed == body, "the echoed body differs")

    def test_failures_give_the_error_page_and_the_error_line(self):
        refused = self.environment.apps.refused_port
        cases = [
            # (path, status, error number, message)
            ("/nowhere", 500, 8, error_message(8, b"/nowhere")),
            ("/down", 503, 4, error_message(4, b"127.0.0.1", refused,
                                            errno.ECONNREFUSED)),
        ]
        for path, status, code, message in cases:
            with self.subTest(path=path):
                response, page = self.request("GET", path)
                self.assertEqual(response.status, status, page)
                self.assertIn(b"<h1>Gantrel Error</h1>", page)
                self.assertIn(message.split(b" '")[0], page)
                # The error line in the web server's log; nginx drops the
                # final full stop.
                self.assertLogged(b"error %d: %s" % (code, message[:-1]))

    def test_status_and_location_are_passed_on(self):
        cases = [
            ("created", 201, {"X-Zedvarn-Reply": "passed through"},
             b"created\n"),
            ("redirect", 302, {"Location": "http://127.0.0.1/elsewhere"},
             b"moved\n"),
        ]
        for query, status, headers, body in cases:
            with self.subTest(query=query):
                response, page = self.request("GET", "/reply?" + query)
                self.assertEqual(response.status, status, page)
                for name, value in headers.items():
                    self.assertEqual(response.getheader(name), value)
                self.assertEqual(page, body)

    def test_fifty_concurrent_clients(self):
        results = {}

        def client(index):
            body = (b"client %d " % index) * (index * 100 + 1)
            try:
                response, echoed = self.request("POST", "/echo", body=body)
                results[index] = (response.status, echoed == body)
            except OSError as error:
                results[index] = (error, False)

        threads = [threading.Thread(target=client, args=(index,))
                   for index in range(50)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(HTTP_TIMEOUT)
        self.assertEqual(results, {index: (200, True) for index in range(50)})

    def test_a_hanging_application_server_holds_up_its_request_alone(self):
        hung = socket.create_connection(("127.0.0.1", self.port),
                                        timeout=HTTP_TIMEOUT)
        started = time.monotonic()
        try:
            hung.sendall(b"GET %s/hang HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Connection: close\r\n\r\n" % self.prefix.encode())
            self.assertTrue(wait_until(lambda: self.requests_in_flight(), 10.0),
                            "the hanging request never started")
            for index in range(20):
                response, echoed = self.request("POST", "/echo",
                                                body=b"beside %d" % index)
                self.assertEqual((response.status, echoed),
                                 (200, b"beside %d" % index))
            # Still waiting, and nothing has come back for it (unless the
            # requests beside took longer than the web server waits).
            elapsed = time.monotonic() - started
            if elapsed < WEB_SERVER_GIVES_UP - 1:
                hung.settimeout(0.2)
                with self.assertRaises(socket.timeout,
                                       msg="after %.1f s" % elapsed):
                    hung.recv(1)
        finally:
            hung.close()
        # The web server gives up on the request (the client has gone, or
        # its time-out for the responder has passed), and the request ends:
        # its connection to the application server is closed.
        self.assertTrue(wait_until(lambda: not self.requests_in_flight(),
                                   WEB_SERVER_GIVES_UP + 15.0),
                        "the request outlived its client")

    def test_a_client_that_goes_away_mid_response_ends_its_request(self):
        scripted = self.environment.apps.scripted
        seen = len(scripted.connections)
        client = socket.create_connection(("127.0.0.1", self.port),
                                          timeout=HTTP_TIMEOUT)
        try:
            client.sendall(b"GET %s/reply?stream HTTP/1.1\r\n"
                           b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n" %
                           self.prefix.encode())
            received = 0
            while received < 512 * 1024:
                data = client.recv(65536)
                self.assertTrue(data, "the response ended early")
                received += len(data)
        finally:
            client.close()
        streams = [connection for connection in scripted.connections[seen:]
                   if connection.request is not None and
                   connection.request.get(b"QUERY_STRING") == b"stream"]
        self.assertEqual(len(streams), 1)
        self.assertTrue(streams[0].done.wait(30.0),
                        "the application server kept sending")
        self.assertFalse(streams[0].completed)
        self.assertTrue(wait_until(lambda: not self.requests_in_flight(),
                                   WEB_SERVER_GIVES_UP + 15.0),
                        "the request outlived its client")
        # The responder goes on serving.
        response, echoed = self.request("POST", "/echo", body=b"after")
        self.assertEqual((response.status, echoed), (200, b"after"))

    def test_no_request_is_left_behind(self):
        for path in ("/keys", "/nowhere", "/down"):
            self.request("GET", path)
        self.assertTrue(wait_until(lambda: not self.requests_in_flight(),
                                   10.0), self.requests_in_flight())
        for worker in children_of(self.responder_pid()):
            self.assertNotEqual(process_state(worker), "Z")
            # Requests run in the worker itself: no process of their own.
            self.assertEqual(children_of(worker), [])


# A FastCGI client for the suites that talk to the responder directly,
# written from the protocol's record layout: version 1, type, request id,
# content length, padding length, reserved; all big-endian.
FCGI_BEGIN_REQUEST, FCGI_END_REQUEST, FCGI_PARAMS, FCGI_STDIN = 1, 3, 4, 5
FCGI_STDOUT, FCGI_STDERR = 6, 7
FCGI_RESPONDER = 1


FCGI_ABORT_REQUEST, FCGI_GET_VALUES, FCGI_GET_VALUES_RESULT = 2, 9, 10
FCGI_KEEP_CONN = 1


def _record(kind, content, request_id=1):
    return (bytes([1, kind, request_id >> 8, request_id & 255,
                   len(content) >> 8, len(content) & 255, 0, 0]) + content)


def _name_value(name, value):
    def length(count):
        if count < 128:
            return bytes([count])
        return (count | 0x80000000).to_bytes(4, "big")
    return length(len(name)) + length(len(value)) + name + value


def _stream(kind, data, request_id=1):
    records = b"".join(_record(kind, data[offset:offset + 65535], request_id)
                       for offset in range(0, len(data), 65535))
    return records + _record(kind, b"", request_id)


def name_value_pairs(pairs):
    """FastCGI name-value pairs of a mapping (or (name, value) pairs) of
    bytes."""
    items = pairs.items() if isinstance(pairs, dict) else pairs
    return b"".join(_name_value(name, value) for name, value in items)


def encode_request(params, body=b"", role=FCGI_RESPONDER, request_id=1,
                   keep=False):
    """The records of one request (a responder's unless `role` says
    otherwise); `params` maps bytes to bytes. With `keep` the request asks
    for the connection to be kept (FCGI_KEEP_CONN)."""
    flags = FCGI_KEEP_CONN if keep else 0
    return (_record(FCGI_BEGIN_REQUEST, bytes([0, role, flags]) + bytes(5),
                    request_id) +
            _stream(FCGI_PARAMS, name_value_pairs(params), request_id) +
            _stream(FCGI_STDIN, body, request_id))


def record(kind, content=b"", request_id=1):
    """One record, written by hand."""
    return _record(kind, content, request_id)


def read_record(connection):
    """One record: (type, request id, content); None at the end of the
    connection."""
    def take(count):
        data = b""
        while len(data) < count:
            piece = connection.recv(count - len(data))
            if not piece:
                if data:
                    raise EOFError("the connection ended inside a record")
                return None
            data += piece
        return data

    header = take(8)
    if header is None:
        return None
    content = take((header[4] << 8) | header[5]) or b""
    take(header[6])
    return header[1], (header[2] << 8) | header[3], content


class FastCgiReply:
    def __init__(self):
        self.stdout = b""
        self.stderr = b""
        self.app_status = None
        self.protocol_status = None
        # The records before FCGI_END_REQUEST, as (type, content) pairs.
        self.records = []


def read_reply(connection):
    """Reads records until FCGI_END_REQUEST; returns a FastCgiReply. Reads
    no byte beyond it: on a kept connection the next reply may have come
    with it, and is the next call's."""
    reply = FastCgiReply()

    def take(count):
        taken = b""
        while len(taken) < count:
            data = connection.recv(count - len(taken))
            if not data:
                raise EOFError("the responder closed the connection")
            taken += data
        return taken

    while True:
        header = take(8)
        kind = header[1]
        content = take((header[4] << 8) | header[5])
        take(header[6])
        if kind == FCGI_END_REQUEST:
            reply.app_status = int.from_bytes(content[:4], "big")
            reply.protocol_status = content[4]
            return reply
        reply.records.append((kind, content))
        if kind == FCGI_STDOUT:
            reply.stdout += content
        elif kind == FCGI_STDERR:
            reply.stderr += content


def fastcgi_request(address, params, body=b"", timeout=HTTP_TIMEOUT,
                    role=FCGI_RESPONDER):
    """One request on a new connection to `address` (a (host, port) pair or
    a Unix socket path)."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.connect(address)
        connection.sendall(encode_request(params, body, role))
        return read_reply(connection)


def cgi_params(path_info, query=b"", body=b"", **extra):
    params = {b"GATEWAY_INTERFACE": b"CGI/1.1",
              b"REQUEST_METHOD": b"POST" if body else b"GET",
              b"SCRIPT_NAME": b"/gateway",
              b"PATH_INFO": path_info,
              b"QUERY_STRING": query,
              b"SERVER_NAME": b"127.0.0.1",
              b"SERVER_SOFTWARE": b"fcgi-test"}
    if body:
        params[b"CONTENT_LENGTH"] = b"%d" % len(body)
    params.update({name.encode(): value for name, value in extra.items()})
    return params
