"""Many gateways at once against one threaded application server, tracing
into one shared file: every response relayed byte for byte to its own run,
and the shared trace made of whole lines only, in the exact number."""

import collections
import os
import random
import re
import selectors
import subprocess
import tempfile
import threading
import time

import harness
from harness import GatewayTestCase, trace_lines

# Under Wine, with 200 Windows processes started at once, one now and then
# never reached the server and ended as if the server had closed, which
# stalls the server's wait for all of them; 64 still send every trace line
# through concurrent appends.
RUNS = 64 if harness.UNDER_WINE else 200
# All runs together, from the first start to the last exit.
LOAD_TIMEOUT = 180.0
CHUNK = 30000  # the gateway receives and relays at most this much at a time


def body_for(index):
    # Distinct lengths, from below one receive chunk to above two.
    return random.Random(1000 + index).randbytes(100 + 311 * index)


def response_for(query, body):
    return (b"Content-type: application/octet-stream\nX-Query: " + query +
            b"\n\n" + body)


def echo_session(all_connected):
    """Echoes each request once every run has sent its own, so that all of
    them wait, relay and trace at the same moment."""
    def session(sock, record):
        request = harness.read_request_stream(sock)
        record.query = request.get(b"QUERY_STRING")
        all_connected.wait()
        sock.sendall(response_for(record.query, request.body))
    return session


class Run:
    def __init__(self, index, process, body):
        self.index = index
        self.process = process
        self.body = body
        self.unsent = memoryview(body)
        self.stdout = []
        self.stderr = []


def run_all_at_once(runs, deadline):
    """Feeds every run its body only once all of them have started, then
    collects their output, all on one thread; kills what is left at the
    deadline."""
    selector = selectors.DefaultSelector()
    for run in runs:
        for stream in (run.process.stdin, run.process.stdout,
                       run.process.stderr):
            os.set_blocking(stream.fileno(), False)
        selector.register(run.process.stdin, selectors.EVENT_WRITE,
                          (run, "stdin"))
        selector.register(run.process.stdout, selectors.EVENT_READ,
                          (run, "stdout"))
        selector.register(run.process.stderr, selectors.EVENT_READ,
                          (run, "stderr"))
    open_streams = 3 * len(runs)
    while open_streams:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        for key, _ in selector.select(min(remaining, 1.0)):
            run, name = key.data
            stream = key.fileobj
            if name == "stdin":
                try:
                    written = os.write(stream.fileno(), run.unsent[:65536])
                    run.unsent = run.unsent[written:]
                    done = not run.unsent
                except BrokenPipeError:
                    done = True
                except BlockingIOError:
                    continue
            else:
                try:
                    chunk = os.read(stream.fileno(), 65536)
                except BlockingIOError:
                    continue
                getattr(run, name).append(chunk)
                done = not chunk
            if done:
                selector.unregister(stream)
                stream.close()
                open_streams -= 1
    for run in runs:
        try:
            run.process.wait(max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            run.process.kill()
            run.process.wait()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()
    return open_streams == 0


class ManyGatewaysAtOnce(GatewayTestCase):
    def test_responses_and_trace_lines_stay_whole(self):
        all_connected = threading.Barrier(RUNS, timeout=LOAD_TIMEOUT / 2)
        server = self.server(echo_session(all_connected), backlog=RUNS + 16)
        self.addCleanup(all_connected.abort)
        directory = self.make_directory()
        with open(os.path.join(directory, harness.CONFIG_FILE), "wb") as file:
            file.write(b"debug on\n" + server.link_line())

        deadline = time.monotonic() + LOAD_TIMEOUT
        runs = []
        try:
            for index in range(RUNS):
                body = body_for(index)
                env = harness.gateway_env({
                    "PATH_INFO": "/load",
                    "QUERY_STRING": "run=%03d" % index,
                    "CONTENT_LENGTH": str(len(body))})
                executable, arguments, child_env = harness.gateway_command(
                    harness.BINARY, [harness.PROGRAM], env,
                    self.make_directory(), directory=directory)
                process = subprocess.Popen(
                    arguments, executable=executable, env=child_env,
                    cwd=directory, stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                runs.append(Run(index, process, body))
            finished = run_all_at_once(runs, deadline)
        finally:
            for run in runs:
                if run.process.poll() is None:
                    run.process.kill()
                    run.process.wait()
        self.assertTrue(finished, "runs still going after %.0f s" %
                        LOAD_TIMEOUT)

        responses = {}
        for run in runs:
            with self.subTest(run=run.index):
                self.assertGreaterEqual(run.process.returncode, 0,
                                        "killed by a signal")
                self.assertEqual(b"".join(run.stderr), b"")
                self.assertEqual(run.process.returncode, 0)
                expected = response_for(b"run=%03d" % run.index, run.body)
                stdout = b"".join(run.stdout)
                self.assertEqual(len(stdout), len(expected))
                self.assertEqual(stdout, expected)
                responses[run.index] = expected

        server.stop()
        self.assertEqual(len(server.records), RUNS)
        for record in server.records:
            self.assertIsNone(record.error)
        self.assertEqual(sorted(record.query for record in server.records),
                         [b"run=%03d" % index for index in range(RUNS)])

        with open(os.path.join(directory, harness.TRACE_FILE), "rb") as file:
            messages = [message for _, message in trace_lines(file.read())]
        self.assertTraceAccountsForEveryRun(messages, env, server.port, runs,
                                            responses)

    def test_trace_lines_of_runs_at_once_name_their_request(self):
        # With traceRequestId on, each line's message begins with the run's
        # X-Request-ID, or, for the runs without a valid one, the process
        # id: the lines of one request, taken by that prefix, are its whole
        # trace in order.
        runs_count = 40
        all_connected = threading.Barrier(runs_count, timeout=LOAD_TIMEOUT / 2)
        self.addCleanup(all_connected.abort)
        server = self.server(echo_session(all_connected),
                             backlog=runs_count + 16)
        directory = self.make_directory()
        with open(os.path.join(directory, harness.CONFIG_FILE), "wb") as file:
            file.write(b"debug on\ntraceRequestId on\n" + server.link_line())
        runs = []
        ids = {}
        for index in range(runs_count):
            extra = {}
            if index % 3 == 0:
                extra["HTTP_X_REQUEST_ID"] = "req-%03d.a_B" % index
            elif index % 3 == 1:
                extra["HTTP_X_REQUEST_ID"] = "not valid %d" % index
            env = harness.gateway_env(dict(
                {"PATH_INFO": "/load", "QUERY_STRING": "run=%03d" % index},
                **extra))
            executable, arguments, child_env = harness.gateway_command(
                harness.BINARY, [harness.PROGRAM], env,
                self.make_directory(), directory=directory)
            # Its standard error says why a run failed (under Wine, also
            # whether the launcher could start it at all).
            errors = tempfile.TemporaryFile()
            self.addCleanup(errors.close)
            process = subprocess.Popen(
                arguments, executable=executable, env=child_env, cwd=directory,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=errors)
            runs.append((process, errors))
            ids[index] = extra.get("HTTP_X_REQUEST_ID")
        for process, errors in runs:
            status = process.wait(LOAD_TIMEOUT)
            errors.seek(0)
            self.assertEqual(status, 0, errors.read())
        with open(os.path.join(directory, harness.TRACE_FILE), "rb") as file:
            messages = [message for _, message in trace_lines(file.read())]
        by_request = collections.defaultdict(list)
        for message in messages:
            prefix, separator, rest = message.partition(b": ")
            self.assertTrue(separator, message)
            by_request[prefix].append(rest)
        self.assertEqual(len(by_request), runs_count)
        for index, given in ids.items():
            if given is not None and " " not in given:
                self.assertIn(given.encode(), by_request)
        for prefix, lines in by_request.items():
            self.assertEqual(lines[0], b"-" * 46, prefix)
            self.assertEqual(lines[-1], b"closing socket", prefix)
            if not prefix.startswith(b"req-"):
                self.assertTrue(prefix.isdigit() or harness.UNDER_WINE,
                                prefix)

    def assertTraceAccountsForEveryRun(self, messages, env, port, runs,
                                       responses):
        keys = len(env) + 1 + len(harness.platform_records())
        fixed = [b"-" * 46, b"resolving hostname for '127.0.0.1'",
                 b"connecting to server 127.0.0.1 on port %d" % port,
                 b"sending magic cookie", b"sending version info",
                 b"sending number of keys: (%d)" % keys, b"sending keys",
                 b"waiting for response", b"received 0 bytes",
                 b"closing socket"]
        content = re.compile(rb"sending content \(length=([0-9]+)\)")
        received = re.compile(rb"received ([1-9][0-9]*) bytes")
        counts = collections.Counter()
        lengths, chunks = [], []
        for message in messages:
            if message in fixed:
                counts[message] += 1
            elif content.fullmatch(message):
                lengths.append(int(content.fullmatch(message).group(1)))
            elif received.fullmatch(message):
                chunks.append(int(received.fullmatch(message).group(1)))
            else:
                self.fail("unknown or torn trace line: %r" % message)
        for message in fixed:
            self.assertEqual(counts[message], RUNS, message)
        self.assertEqual(sorted(lengths),
                         sorted(len(run.body) for run in runs))
        self.assertLessEqual(max(chunks), CHUNK)
        self.assertEqual(sum(chunks), sum(map(len, responses.values())))
        self.assertGreaterEqual(len(chunks), sum(
            -(-len(response) // CHUNK) for response in responses.values()))
        self.assertEqual(len(messages), 11 * RUNS + len(chunks))


if __name__ == "__main__":
    harness.main()
