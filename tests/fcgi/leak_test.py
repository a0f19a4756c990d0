"""zedvarn-fcgi over many requests: the workers' descriptors and resident
memory stay as they were after the first requests, and no request, process
or zombie is left. Requests of every outcome are mixed in: answered,
failed (error page), refused by the application server, and given up by
the client while the application server hangs."""

import os
import socket
import threading
import time
import unittest

import fcgi_support as support
import harness
import web_server

REQUESTS = int(os.environ.get("ZEDVARN_FCGI_LEAK_REQUESTS", "12000"))
# Requests run on the workers' threads, and each thread's stack and buffer
# grow to what the longest of its requests needed: the warm-up runs the
# same mix as long, so that every thread has met every kind, and what grows
# afterwards grows with the requests.
WARM_UP = REQUESTS
CLIENTS = 4
TIME_LIMIT = 240.0
# Resident memory may move by a few pages as the C library's heap settles.
RSS_SLACK_KIB = 256
# A worker may still add a thread late in the run, when its requests first
# meet at a peak: each brings its stack (at most 256 KiB), its read
# buffer (64 KiB) and its held-back output (16 KiB). The thread count is
# bounded by the requests in flight, not by the requests served.
THREAD_KIB = 384
# A sanitizer's allocator keeps caches and shadow pages of its own that
# settle over far longer runs; a leak of even a hundred bytes a request
# still shows beyond this.
SANITIZER_RSS_SLACK_KIB = 2048


class LeakTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-leak-")

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    def test_no_growth_over_many_requests(self):
        # In a sanitizer build, freed memory is held back for a while to
        # catch late uses, which would look like growth here.
        environment = dict(os.environ, ASAN_OPTIONS=":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS"),
                          "quarantine_size_mb=0"])))
        server = self.environment.start_bound_responder(
            ["--children", "2"], env=environment)
        responder = server.process
        address = ("127.0.0.1", server.port)
        # The socket may accept before the supervisor has forked both.
        web_server.wait_until(
            lambda: len(support.children_of(responder.pid)) == 2, 10)
        workers = sorted(support.children_of(responder.pid))
        self.assertEqual(len(workers), 2)
        slack = (SANITIZER_RSS_SLACK_KIB
                 if harness.is_sanitizer_build(support.FCGI_BINARY)
                 else RSS_SLACK_KIB)
        body = b"x" * 5000
        kinds = [
            (support.cgi_params(b"/echo", body=body), body, 0),
            (support.cgi_params(b"/keys"), b"", 0),
            (support.cgi_params(b"/nowhere"), b"", 1),
            (support.cgi_params(b"/down"), b"", 1),
        ]
        failures = []
        counter = iter(range(REQUESTS))
        lock = threading.Lock()
        deadline = time.monotonic() + TIME_LIMIT

        def client():
            while time.monotonic() < deadline:
                with lock:
                    index = next(counter, None)
                if index is None:
                    return
                if index % 500 == 499:
                    # Given up while the application server hangs.
                    with socket.create_connection(address) as connection:
                        connection.sendall(support.encode_request(
                            support.cgi_params(b"/hang")))
                        time.sleep(0.05)
                    continue
                params, request_body, status = kinds[index % len(kinds)]
                try:
                    reply = support.fastcgi_request(address, params,
                                                    request_body)
                except OSError as error:
                    failures.append((index, error))
                    continue
                if reply.app_status != status:
                    failures.append((index, reply.app_status, reply.stderr))

        def run(count):
            nonlocal counter
            counter = iter(range(count))
            threads = [threading.Thread(target=client)
                       for _ in range(CLIENTS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(TIME_LIMIT + 10)

        def settled():
            # No request is in flight, and requests have no processes.
            return (support.requests_in_flight(responder.pid,
                                               self.environment.apps) == 0 and
                    all(support.children_of(worker) == []
                        for worker in workers))

        def snapshot():
            self.assertTrue(support.wait_until(settled, 10.0))
            return {pid: (support.open_descriptors(pid),
                          support.resident_kib(pid),
                          len(os.listdir("/proc/%d/task" % pid)))
                    for pid in [responder.pid, *workers]}

        run(WARM_UP)
        before = snapshot()
        started = time.monotonic()
        run(REQUESTS)
        elapsed = time.monotonic() - started
        after = snapshot()
        self.assertEqual(failures, [])
        self.assertEqual(sorted(support.children_of(responder.pid)), workers,
                         "a worker was replaced")
        for pid in before:
            with self.subTest(pid=pid):
                descriptors_before, rss_before, threads_before = before[pid]
                descriptors_after, rss_after, threads_after = after[pid]
                self.assertEqual(descriptors_after, descriptors_before)
                self.assertLessEqual(
                    rss_after - rss_before, slack + THREAD_KIB *
                    max(0, threads_after - threads_before),
                    "resident KiB %d -> %d, threads %d -> %d" %
                    (rss_before, rss_after, threads_before, threads_after))
        print("\n%d requests in %.1f s; descriptors, resident KiB and "
              "threads (supervisor, workers): %s -> %s" %
              (REQUESTS, elapsed, list(before.values()),
               list(after.values())))


if __name__ == "__main__":
    unittest.main()
