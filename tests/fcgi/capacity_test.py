"""zedvarn-fcgi's capacity: requests in flight are bounded by neither its
workers nor its threads, and an idle kept connection costs little. A
thousand requests whose application server never answers are held open at
once while fifty others are answered; ten thousand kept connections wait
between requests at no more than 16 KiB each."""

import resource
import socket
import threading
import time
import unittest

import fcgi_support as support
import harness
import web_server

HUNG = 1000
BESIDE = 50
KEPT = 10000
KEPT_BYTES_EACH = 16 * 1024


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, wanted), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def resident_kib(pids):
    return sum(support.resident_kib(pid) for pid in pids)


class CapacityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-capacity-")
        # Takes every connection into its queue and never answers.
        cls.silent = harness.ScriptedServer(accepting=False, fill_queue=False,
                                            backlog=HUNG + 100)
        cls.addClassCleanup(cls.silent.stop)
        with open(cls.environment.config_path, "a") as cnf:
            cnf.write("link /silent tcp 127.0.0.1 %d\n" % cls.silent.port)

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    def start_on_port(self, *arguments):
        server = self.environment.start_bound_responder(arguments)
        self.addCleanup(server.stop)
        return server.process, ("127.0.0.1", server.port)

    def test_a_thousand_hung_requests_beside_fifty_answered(self):
        if raise_descriptor_limit(4 * HUNG) < 3 * HUNG:
            self.skipTest("not enough descriptors for the clients")
        responder, address = self.start_on_port("--workers", "2")
        hung = []
        self.addCleanup(lambda: [connection.close() for connection in hung])
        for _ in range(HUNG):
            connection = socket.create_connection(address)
            connection.sendall(support.encode_request(
                support.cgi_params(b"/silent")))
            hung.append(connection)
        self.assertTrue(web_server.wait_until(
            lambda: support.connections_to(
                support.children_of(responder.pid),
                {self.silent.port}) == HUNG, 60.0),
            "not every request reached its server")

        results = {}

        def client(index):
            body = b"beside %d" % index
            try:
                reply = support.fastcgi_request(
                    address, support.cgi_params(b"/echo", body=body), body)
                results[index] = reply.stdout.endswith(b"\n\n" + body)
            except OSError as error:
                results[index] = error

        threads = [threading.Thread(target=client, args=(index,))
                   for index in range(BESIDE)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(support.HTTP_TIMEOUT)
        self.assertEqual(results, {index: True for index in range(BESIDE)})

        # The web server gives them all up: each request ends, and its
        # connection to the application server closes.
        for connection in hung:
            connection.close()
        self.assertTrue(web_server.wait_until(
            lambda: support.connections_to(
                support.children_of(responder.pid),
                {self.silent.port}) == 0, 60.0),
            "requests outlived their clients")
        reply = support.fastcgi_request(address, support.cgi_params(b"/keys"))
        self.assertEqual(reply.app_status, 0)

    def test_ten_thousand_idle_kept_connections_cost_little(self):
        if raise_descriptor_limit(KEPT + 1000) < KEPT + 100:
            self.skipTest("not enough descriptors for the clients")
        responder, address = self.start_on_port("--workers", "1")
        self.assertTrue(web_server.wait_until(
            lambda: len(support.children_of(responder.pid)) == 1, 10.0))
        processes = [responder.pid, *support.children_of(responder.pid)]
        # A few requests first, so that the threads and buffers that any
        # request needs are there before the count starts.
        for _ in range(20):
            support.fastcgi_request(address, support.cgi_params(b"/keys"))
        time.sleep(0.2)
        before = resident_kib(processes)
        kept = []
        self.addCleanup(lambda: [connection.close() for connection in kept])
        request = support.encode_request(support.cgi_params(b"/keys"),
                                         keep=True)
        for _ in range(KEPT):
            connection = socket.create_connection(address)
            connection.settimeout(support.HTTP_TIMEOUT)
            connection.sendall(request)
            reply = support.read_reply(connection)
            self.assertEqual(reply.app_status, 0)
            kept.append(connection)
        time.sleep(0.5)
        after = resident_kib(processes)
        each = (after - before) * 1024 / KEPT
        print("\n%d kept connections: resident %d KiB -> %d KiB, %.0f bytes "
              "each" % (KEPT, before, after, each))
        self.assertLessEqual(each, KEPT_BYTES_EACH)
        # Every one of them still serves a request.
        for connection in kept[::1000]:
            connection.sendall(request)
            self.assertEqual(support.read_reply(connection).app_status, 0)


if __name__ == "__main__":
    unittest.main()
