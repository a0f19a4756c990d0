"""What a hostile or unlucky environment hands the gateway: standard streams
in non-blocking mode, a trace file that is a FIFO or at the file-size limit,
control bytes in outside text, an empty host name, and a request body that
an early error must still take from the web server."""

import fcntl
import os
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

POSIX_ONLY = unittest.skipIf(
    harness.UNDER_WINE, "Windows has no non-blocking anonymous pipes, FIFOs or "
    "file-size limit of this kind")

# Every run here must end well within this; a hang is a failure.
BOUND = 20.0


def posix_run(directory, env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
              preexec_fn=None):
    """Starts the gateway directly (POSIX only), for cases that need control
    of its descriptors that the harness's runner does not give."""
    return subprocess.Popen([harness.BINARY], cwd=directory, env=env,
                            stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=preexec_fn)


def communicate_within_bound(test, process, hang):
    """The output and standard error of `process` once it has ended; the
    test fails, saying `hang`, when it has not ended within BOUND."""
    try:
        return process.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        test.fail(hang)


def opened_by(pid, path):
    """Whether the process `pid` has `path` open."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(fds, name)) == os.fsdecode(path):
                return True
        except OSError:
            continue
    return False


def set_nonblocking(descriptor):
    flags = fcntl.fcntl(descriptor, fcntl.F_GETFL)
    fcntl.fcntl(descriptor, fcntl.F_SETFL, flags | os.O_NONBLOCK)


class NonBlockingStreams(harness.GatewayTestCase):
    @POSIX_ONLY
    def test_nonblocking_stdout_gets_the_whole_response(self):
        for size in (1 << 20, 20 << 20):
            with self.subTest(size=size):
                body = harness.pseudo_random_bytes(size, seed=size)
                server = self.server(harness.respond(
                    b"Content-type: application/octet-stream\n\n" + body))
                directory = self.make_directory()
                with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as f:
                    f.write(server.link_line())
                reader, writer = os.pipe()
                set_nonblocking(writer)
                process = posix_run(directory, {"PATH_INFO": "/x"},
                                    stdout=writer)
                os.close(writer)
                received = bytearray()
                deadline = time.monotonic() + BOUND
                with os.fdopen(reader, "rb", buffering=0) as pipe:
                    while time.monotonic() < deadline:
                        chunk = pipe.read(65536)
                        if not chunk:
                            break
                        received += chunk
                        time.sleep(0.0005)  # a reader slower than the relay
                status = process.wait(BOUND)
                stderr = process.stderr.read()
                process.stderr.close()
                self.assertEqual((status, stderr), (0, b""))
                self.assertEqual(len(received), size + 40)
                self.assertTrue(bytes(received).endswith(body))

    @POSIX_ONLY
    def test_nonblocking_stdin_that_arrives_slowly_is_read_whole(self):
        for size in (10000, 300000):  # the second overflows a pipe
            with self.subTest(size=size):
                body = harness.pseudo_random_bytes(size, seed=7)
                server = self.server(harness.respond(b"Status: 204 Done\n\n"))
                directory = self.make_directory()
                with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as f:
                    f.write(server.link_line())
                reader, writer = os.pipe()
                set_nonblocking(reader)
                process = posix_run(
                    directory, {"PATH_INFO": "/x",
                                "CONTENT_LENGTH": str(size)}, stdin=reader)
                os.close(reader)
                with os.fdopen(writer, "wb", buffering=0) as pipe:
                    # Ten pieces over half a second.
                    step = (size + 9) // 10
                    for start in range(0, size, step):
                        pipe.write(body[start:start + step])
                        time.sleep(0.05)
                output, stderr = process.communicate(timeout=BOUND)
                self.assertEqual((process.returncode, stderr, output),
                                 (0, b"", b"Status: 204 Done\n\n"))
                self.assertTrue(server.connections[-1].done.wait(BOUND))
                self.assertEqual(server.connections[-1].request.body, body)


@POSIX_ONLY
class TraceFileNeverStopsARequest(harness.GatewayTestCase):
    RESPONSE = b"Content-type: text/plain\n\ntraced\n"

    def prepared(self):
        server = self.server(harness.respond(self.RESPONSE))
        directory = self.make_directory()
        with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as f:
            f.write(b"debug on\n" + server.link_line())
        return directory, os.path.join(directory, b"zedvarn.dbg")

    def assertRelayed(self, directory, preexec_fn=None):
        process = posix_run(directory, {"PATH_INFO": "/x"},
                            preexec_fn=preexec_fn)
        output, stderr = communicate_within_bound(
            self, process, "the request hung on its trace file")
        self.assertEqual((process.returncode, stderr, output),
                         (0, b"", self.RESPONSE))

    def test_fifo_without_reader(self):
        directory, trace = self.prepared()
        os.mkfifo(trace)
        self.assertRelayed(directory)

    def test_fifo_whose_reader_went_away(self):
        directory, trace = self.prepared()
        os.mkfifo(trace)
        reader = subprocess.Popen(["cat", trace], stdout=subprocess.PIPE)
        self.addCleanup(reader.wait)
        self.assertRelayed(directory)
        reader.kill()
        reader.stdout.close()
        self.assertRelayed(directory)

    def test_fifo_whose_reader_never_reads(self):
        directory, trace = self.prepared()
        os.mkfifo(trace)
        reader = os.open(trace, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        # Fill the pipe, so that no trace line fits any more.
        writer = os.open(trace, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass
        finally:
            os.close(writer)
        self.assertRelayed(directory)

    def test_fifo_with_a_reader_gets_the_lines(self):
        directory, trace = self.prepared()
        os.mkfifo(trace)
        reader = os.open(trace, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.assertRelayed(directory)
        lines = harness.trace_lines(os.read(reader, 1 << 16))
        self.assertEqual(lines[-1][1], b"closing socket")

    def test_trace_at_the_file_size_limit(self):
        directory, trace = self.prepared()
        with open(trace, "wb") as f:
            f.write(b"x" * 4096)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        self.assertRelayed(directory, preexec_fn=limit)
        with open(trace, "rb") as f:
            self.assertEqual(f.read(), b"x" * 4096)


class ControlBytesInLines(harness.GatewayTestCase):
    BYTES = (b"\n", b"\r", b"\x1b", b"\x01", b"\x7f")

    def test_lines_that_quote_outside_text(self):
        for byte in self.BYTES:
            forged = b"x" + byte + b"zedvarn: error 4: forged"
            cases = [
                ("path info", {"PATH_INFO": forged}, b"link /a tcp h 1\n",
                 harness.error_line(8, forged)),
                ("CONTENT_LENGTH", {"PATH_INFO": "/a",
                                    "CONTENT_LENGTH": b"1" + byte},
                 b"link /a tcp h 1\n", harness.error_line(12, b"1" + byte)),
                ("host", {"PATH_INFO": "/a"},
                 b"link /a tcp h" + byte + b"x 1\n" if byte not in b"\n\r"
                 else None, None),
                ("configuration token", {"PATH_INFO": "/a"},
                 b"bogus" + byte + b"x y\n" if byte not in b"\n\r" else None,
                 None),
            ]
            for name, env, config, line in cases:
                if config is None:
                    continue
                with self.subTest(byte=byte, case=name):
                    result = self.run_gateway(env, config=config)
                    self.assertExit(result, 1)
                    if line is not None:
                        self.assertTrue(result.stderr.startswith(line),
                                        result)
                    # One line only, and no byte below 0x20 but its end.
                    text = result.stderr.replace(harness.LINE_END, b"")
                    self.assertEqual(result.stderr.count(b"\n"),
                                     1 + (name == "configuration token"))
                    self.assertFalse(any(b < 0x20 or b == 0x7F for b in text),
                                     result.stderr)

    def test_program_name_and_trace_are_escaped(self):
        result = self.run_gateway({"PATH_INFO": "/none"},
                                  config=b"link /a tcp h 1\n",
                                  program=b"zed\x1b[31mvarn")
        self.assertEqual(result.stderr, harness.error_line(
            8, b"/none", program=b"zed\x1b[31mvarn"))
        self.assertTrue(result.stderr.startswith(b"zed\\x1b[31mvarn: "))
        # The page keeps its HTML escaping only.
        self.assertIn(b"<b>zed\x1b[31mvarn: error 8</b>", result.stdout)

        port = self.refused_port()
        result = self.run_gateway(
            {"PATH_INFO": "/a"},
            config=b"debug on\nlink /a tcp 127.0.0.1\x01 %d\n" % port)
        self.assertExit(result, 1)
        trace = result.read_file("zedvarn.dbg")
        self.assertIn(b"resolving hostname for '127.0.0.1\\x01'", trace)


@POSIX_ONLY
class ConfigurationFifo(harness.GatewayTestCase):
    """A zedvarn.cnf that is a FIFO reads as what a writer sends, and as
    empty without one: opening it must not wait for a writer."""

    RESPONSE = b"Content-type: text/plain\n\nfrom a fifo\n"

    def fifo_directory(self):
        directory = self.make_directory()
        fifo = os.path.join(directory, b"zedvarn.cnf")
        os.mkfifo(fifo)
        return directory, fifo

    def test_without_a_writer_it_reads_as_empty(self):
        directory, _ = self.fifo_directory()
        process = posix_run(directory, {"PATH_INFO": "/x"})
        output, stderr = communicate_within_bound(
            self, process, "the gateway waited for a writer of zedvarn.cnf")
        self.assertEqual(process.returncode, 1)
        self.assertIn(b"error 8: No link found for path info '/x'.", stderr)
        checker = os.environ.get("ZEDVARN_CHECK_BINARY")
        if checker:
            checked = subprocess.run([os.path.abspath(checker)],
                                     cwd=directory,
                                     capture_output=True, timeout=BOUND)
            self.assertIn(b"error 8", checked.stdout + checked.stderr)

    def test_a_writer_gives_the_configuration(self):
        server = self.server(harness.respond(self.RESPONSE))
        directory, fifo = self.fifo_directory()
        # The writer opens its end first, so the text is there to read, and
        # closes it once the gateway has the FIFO open: that is its end.
        writer = os.open(fifo, os.O_RDWR)
        try:
            os.write(writer, server.link_line())
            process = posix_run(directory, {"PATH_INFO": "/x"})
            deadline = time.monotonic() + BOUND
            while not opened_by(process.pid, fifo):
                self.assertLess(time.monotonic(), deadline,
                                "the gateway did not open its zedvarn.cnf")
                time.sleep(0.02)
        finally:
            os.close(writer)
        output, stderr = process.communicate(timeout=BOUND)
        self.assertEqual((process.returncode, stderr, output),
                         (0, b"", self.RESPONSE))


@POSIX_ONLY
class EmptyHostName(harness.GatewayTestCase):
    def test_empty_host_name_is_error_13(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a host name of its own")
        directory = self.make_directory()
        with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as f:
            f.write(b"terseErrors on\ndebug on\nlink * tcp - 80\n")
        launcher = ("import os, socket; socket.sethostname(''); "
                    "os.execve(%r, [%r], {'PATH_INFO': '/'})"
                    % (harness.BINARY, "zedvarn"))
        done = subprocess.run(
            ["unshare", "--uts", "/usr/bin/python3", "-c", launcher],
            cwd=directory, capture_output=True, timeout=BOUND)
        if b"Operation not permitted" in done.stderr:
            self.skipTest("no UTS namespace here")
        self.assertEqual(done.returncode, 1, done)
        self.assertEqual(done.stderr,
                         b"zedvarn: error 13: Unable to determine local host "
                         b"name.\n")
        # The host name comes before the link's first trace line.
        self.assertFalse(os.path.exists(os.path.join(directory,
                                                     b"zedvarn.dbg")))


class EarlyErrorTakesTheBody(harness.GatewayTestCase):
    def body_file(self, size):
        handle = tempfile.TemporaryFile()
        handle.write(harness.pseudo_random_bytes(size, seed=3))
        handle.seek(0)
        self.addCleanup(handle.close)
        return handle

    def test_body_in_a_file_is_taken_exactly(self):
        cases = [
            # (name, config, CONTENT_LENGTH, file size, offset afterwards)
            ("no route", b"link /a tcp h 1\n", "5000", 9000, 5000),
            ("no configuration", None, "5000", 9000, 5000),
            ("length beyond the input", b"link /a tcp h 1\n", "20000", 9000,
             9000),
            ("no length", b"link /a tcp h 1\n", None, 9000, 0),
            ("empty length", b"link /a tcp h 1\n", "", 9000, 0),
            ("invalid length", b"link /a tcp h 1\n", "12x", 9000, 0),
            ("zero length", b"link /a tcp h 1\n", "0", 9000, 0),
        ]
        for name, config, length, size, offset in cases:
            with self.subTest(case=name):
                env = {"PATH_INFO": "/nothing"}
                if length is not None:
                    env["CONTENT_LENGTH"] = length
                body = self.body_file(size)
                result = self.run_gateway(env, stdin=body, config=config)
                self.assertExit(result, 1)
                self.assertTrue(result.stdout.endswith(b"</html>\n"))
                self.assertEqual(os.lseek(body.fileno(), 0, os.SEEK_CUR),
                                 offset)

    def test_writer_of_a_piped_body_finishes(self):
        size = 1 << 20
        body = harness.pseudo_random_bytes(size, seed=5)
        result = self.run_gateway(
            {"PATH_INFO": "/nothing", "CONTENT_LENGTH": str(size)},
            stdin=body, config=b"terseErrors on\nlink /a tcp h 1\n")
        # The runner feeds the body from a thread and fails on a broken pipe.
        self.assertExit(result, 1)
        self.assertEqual(result.stdout, harness.error_page(
            8, harness.error_message(8, b"/nothing"), terse=True))


class TersePageNamesTheFileOnly(harness.GatewayTestCase):
    def test_terse_page_drops_the_directory(self):
        program = b"/srv/zedvarn/cgi-bin/zedvarn.cgi"
        for terse in (True, False):
            with self.subTest(terse=terse):
                config = (b"terseErrors on\n" if terse else b"") + \
                    b"link /a tcp h 1\n"
                result = self.run_gateway({"PATH_INFO": "/b"}, config=config,
                                          program=program)
                self.assertErrorPage(result, 8,
                                     harness.error_message(8, b"/b"),
                                     terse=terse, program=program)
                shown = b"zedvarn.cgi" if terse else program
                self.assertIn(b"<b>" + shown + b": error 8</b>", result.stdout)
                self.assertTrue(result.stderr.startswith(program + b": "))


if __name__ == "__main__":
    harness.main()
