"""Several application servers behind HAProxy (Debian's haproxy) in TCP mode,
with zedvarn's route pointing at HAProxy and clients coming through a real
lighttpd: one application server is killed and later restarted while 50
clients at a time post bodies, and every request gets its own answer.

HAProxy's configuration is haproxy.cfg.in beside this file, the one the
production guide shows; the test adds only a stats socket to watch the
health checks.
"""

import csv
import io
import os
import signal
import socket
import sys
import threading
import time
import unittest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS_DIR)

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APPLICATION_SERVERS = ("app1", "app2", "app3")
BACKEND = "application_servers"
CLIENTS = 50
# How long the health checks may take to see a change (two checks half a
# second apart, with room for a loaded machine).
CHECK_TIMEOUT = 15.0


def echo_command(port_file, port):
    return [sys.executable, web_cases.ECHO_SERVER, "--host", "127.0.0.1",
            "--port", str(port), "--port-file", port_file]


@unittest.skipIf(harness.UNDER_WINE, "the clients come through lighttpd, "
                 "which cannot run the Windows gateway")
class HaproxyTest(web_server.ServerTestCase):

    @classmethod
    def setUpClass(cls):
        cls.haproxy_program = harness.require_tool("haproxy")
        harness.require_tool("lighttpd")
        web_cases.require_gateway()
        cls.make_work_directory("zedvarn-haproxy-")
        cls.applications = {}
        cls.application_ports = {}
        for name in APPLICATION_SERVERS:
            cls.start_application_server(name)
        cls.start_haproxy()
        cgi_bin = os.path.join(cls.work, "cgi-bin")
        web_cases.install_program(
            cgi_bin, "link * tcp 127.0.0.1 %d\n" % cls.haproxy.port)
        cls.lighttpd = web_server.start_lighttpd(
            cls, web_server.lighttpd_cgi_block(cgi_bin))
        cls.servers = ([cls.lighttpd, cls.haproxy] +
                       list(cls.applications.values()))

    @classmethod
    def start_application_server(cls, name):
        """Starts the example server `name`, on the port it had before when
        it is restarted."""
        port_file = os.path.join(cls.work, name + ".port")
        port = cls.application_ports.get(name, 0)

        def prepare(_):
            if os.path.exists(port_file):
                os.remove(port_file)
            return echo_command(port_file, port)

        server = web_server.ServerProcess.start(
            name, prepare, cls.work, ready=lambda _: os.path.exists(port_file))
        with open(port_file) as file:
            cls.application_ports[name] = int(file.read())
        cls.applications[name] = server
        cls.addClassCleanup(server.stop)
        return server

    @classmethod
    def start_haproxy(cls):
        with open(os.path.join(HERE, "haproxy.cfg.in")) as file:
            template = file.read()
        for index, name in enumerate(APPLICATION_SERVERS, 1):
            template = template.replace(
                "@APP%d@" % index,
                "127.0.0.1:%d" % cls.application_ports[name])
        cls.stats_socket = os.path.join(cls.work, "haproxy.sock")
        configuration = os.path.join(cls.work, "haproxy.cfg")

        def prepare(port):
            with open(configuration, "w") as conf:
                # The stats socket shows the health checks; the log (one
                # line per connection) goes to HAProxy's output.
                conf.write("global\n"
                           "    stats socket %s mode 600 level admin\n"
                           "    log stdout format raw local0 info\n\n" %
                           cls.stats_socket)
                conf.write(template.replace("@FRONTEND_PORT@", str(port)))
            return [cls.haproxy_program, "-db", "-f", configuration]

        def ready(port):
            return (web_server.accepts(port) and
                    all(cls.status(name) == "UP"
                        for name in APPLICATION_SERVERS))

        cls.haproxy = cls.start_server("haproxy", prepare, cls.work,
                                       ready=ready)

    @classmethod
    def statistics(cls):
        """HAProxy's `show stat` rows of the back end's servers, by name."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(5.0)
                sock.connect(cls.stats_socket)
                sock.sendall(b"show stat\n")
                data = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return {}
        text = data.decode("ascii", "replace").lstrip("# ")
        return {row["svname"]: row for row in csv.DictReader(io.StringIO(text))
                if row.get("pxname") == BACKEND}

    @classmethod
    def status(cls, name):
        return cls.statistics().get(name, {}).get("status", "")

    def wait_for_status(self, name, prefix):
        deadline = time.monotonic() + CHECK_TIMEOUT
        while not self.status(name).startswith(prefix):
            if time.monotonic() > deadline:
                self.fail("HAProxy did not mark %s %s: %r" %
                          (name, prefix, self.statistics().get(name)))
            time.sleep(0.1)

    def counter(self, name, column):
        return int(self.statistics()[name][column] or 0)

    def wave(self, number):
        """CLIENTS posts at once, each with a body of its own; fails unless
        every one is answered with its body echoed."""
        bodies = [b"wave %d client %d\r\n\x1a\x00" % (number, index) *
                  (50 + 97 * index) for index in range(CLIENTS)]
        results = [None] * CLIENTS
        start = threading.Barrier(CLIENTS, timeout=web_cases.HTTP_TIMEOUT)

        def post(index):
            try:
                start.wait()
                response, echoed = web_cases.request(
                    self.lighttpd.port, "POST", "/cgi-bin/zedvarn.cgi/echo",
                    body=bodies[index])
                results[index] = (response.status, echoed)
            except Exception as error:  # reported below by the main thread
                results[index] = (None, repr(error))

        threads = [threading.Thread(target=post, args=(index,), daemon=True)
                   for index in range(CLIENTS)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 2 * web_cases.HTTP_TIMEOUT
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        failed = [(index, results[index]) for index in range(CLIENTS)
                  if results[index] != (200, bodies[index])]
        self.assertEqual(
            failed, [], "wave %d: %d of %d requests failed or got a wrong "
            "answer; the first: %r" % (number, len(failed), CLIENTS,
                                       failed[:1]))

    def test_killed_application_server_loses_no_request(self):
        # The clients come in waves of CLIENTS at once; app2 is killed
        # between two waves, with nothing in flight, since a request that a
        # server was handling when it died is lost whatever stands in
        # front of it.
        self.wave(1)
        self.wave(2)
        self.applications["app2"].stop(signal.SIGKILL)
        # Before the health checks notice: connections to app2 are refused,
        # tried again and redispatched to the others.
        self.wave(3)
        self.assertGreater(self.counter("app2", "wredis"), 0,
                           "no connection was redispatched from app2")
        self.wait_for_status("app2", "DOWN")
        self.wave(4)
        self.wave(5)
        self.start_application_server("app2")
        self.wait_for_status("app2", "UP")
        served_before = self.counter("app2", "stot")
        self.wave(6)
        self.wave(7)
        self.assertGreater(self.counter("app2", "stot"), served_before,
                           "the restarted app2 got no requests")
        for name in APPLICATION_SERVERS:
            self.assertEqual(self.status(name), "UP", name)


if __name__ == "__main__":
    harness.main()
