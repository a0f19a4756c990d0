"""The main paths end to end under valgrind's memcheck: a request with a
body, a missing link, a refused connection, a reset in the middle of the
response and a configuration with warnings. Each must give its usual output
and no memcheck error (memcheck's own exit status 99, or anything in its
log).

Memcheck needs a dynamically linked C library to watch the heap: in a fully
static binary it cannot replace malloc and reports the C library's own
start-up and word-wise string reads as errors. So a static (or sanitizer)
ZEDVARN_BINARY is not run under memcheck itself; its twin is built from the
same sources with the same optimisation, linked against the shared C
library, and checked instead. ZEDVARN_MEMCHECK_BINARY names a ready one.
"""

import errno
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading

import harness
from harness import (ERRORS, OK_RESPONSE as RESPONSE, GatewayTestCase,
                     link_line, reset_after_sending, respond, warning_line)

TIMEOUT = 120.0  # memcheck runs the gateway many times slower
BUILD_TIMEOUT = 600.0


def has_program_interpreter(path):
    """Whether an ELF executable names a dynamic loader (PT_INTERP)."""
    with open(path, "rb") as file:
        data = file.read(1 << 16)
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return False
    program_headers, = struct.unpack_from("<Q", data, 0x20)
    entry_size, count = struct.unpack_from("<HH", data, 0x36)
    for index in range(count):
        kind, = struct.unpack_from("<I", data,
                                   program_headers + index * entry_size)
        if kind == 3:
            return True
    return False


def build_dynamic_twin(directory):
    """Builds the gateway from the source tree into `directory`, linked
    against the shared C library, with debug information for the reports."""
    # The static binary cannot be checked without its twin.
    cmake = harness.require_tool("cmake")
    build = os.path.join(directory, "build")
    for command in [
            [cmake, "-S", harness.SOURCE_DIR, "-B", build,
             "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=-g",
             "-DZEDVARN_STATIC=OFF", "-DZEDVARN_SANITIZE=OFF",
             "-DBUILD_TESTING=OFF"],
            [cmake, "--build", build, "--target", "zedvarn", "--parallel"]]:
        done = subprocess.run(command, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT)
        if done.returncode != 0:
            raise AssertionError("building the memcheck twin failed:\n" +
                                 done.stdout.decode("utf-8", "replace"))
    return os.path.join(build, "zedvarn")


class UnderMemcheck(GatewayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if harness.UNDER_WINE:
            raise harness.unittest.SkipTest(
                "memcheck checks Linux programs; the Windows gateway runs "
                "under Wine")
        cls.valgrind = harness.require_tool("valgrind")
        cls.binary = os.environ.get("ZEDVARN_MEMCHECK_BINARY")
        if not cls.binary:
            if (has_program_interpreter(harness.BINARY) and
                    not harness.is_sanitizer_build()):
                cls.binary = harness.BINARY
            else:
                cls.twin_directory = tempfile.mkdtemp(
                    prefix="zedvarn-memcheck-build-")
                cls.addClassCleanup(shutil.rmtree, cls.twin_directory, True)
                cls.binary = build_dynamic_twin(cls.twin_directory)

    def memcheck(self, env, **options):
        """Runs the gateway under memcheck; argument zero is then the
        binary's path, as memcheck starts it."""
        log_directory = tempfile.mkdtemp(prefix="zedvarn-memcheck-")
        self.addCleanup(shutil.rmtree, log_directory, True)
        log = os.path.join(log_directory, "memcheck.log")
        result = self.run_gateway(
            env, binary=self.valgrind, program=b"valgrind", timeout=TIMEOUT,
            extra_arguments=["--tool=memcheck", "--error-exitcode=99",
                             "--leak-check=no", "-q", "--log-file=" + log,
                             self.binary], **options)
        with open(log, "rb") as file:
            report = file.read()
        self.assertNotEqual(result.status, 99, report.decode("latin-1"))
        self.assertEqual(report, b"")
        return result

    @property
    def program(self):
        return os.fsencode(self.binary)

    def test_request_with_a_body(self):
        body = bytes(range(256)) * 200 + b"\r\n\x00\x1a"
        server = self.server(respond(RESPONSE))
        result = self.memcheck({"PATH_INFO": "/v", "QUERY_STRING": "a=b",
                                "CONTENT_LENGTH": str(len(body))},
                               stdin=body, config=server.link_line())
        self.assertExit(result, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, RESPONSE)
        server.stop()
        request = server.connections[0].request
        self.assertEqual(request.body, body)
        self.assertEqual(request.get(b"QUERY_STRING"), b"a=b")

    def test_no_link_for_the_path(self):
        env = {"PATH_INFO": "/<nowhere>", "SERVER_NAME": "memcheck"}
        result = self.memcheck(env,
                               config=link_line(9, b"/somewhere"))
        self.assertErrorPage(result, 8, ERRORS[8] % b"/<nowhere>",
                             program=self.program, entries=env)

    def test_refused_connection(self):
        port = self.refused_port()
        result = self.memcheck({}, config=link_line(port))
        self.assertErrorPage(result, 4, ERRORS[4] % (
            b"127.0.0.1", port, errno.ECONNREFUSED), program=self.program)

    def test_reset_in_the_middle_of_the_response(self):
        partial = b"Content-type: text/plain\n\n" + b"p" * 70000
        relayed = threading.Event()
        server = self.server(reset_after_sending(partial, relayed))
        result = self.memcheck({}, config=b"debug on\n" + server.link_line(),
                               stdout_watches=[(len(partial), relayed)])
        # The socket's number is not the gateway's choice here: memcheck
        # keeps descriptors of its own open in the process.
        found = re.search(rb"on socket: ([0-9]+), ", result.stderr)
        self.assertIsNotNone(found, result)
        self.assertErrorPage(result, 11, ERRORS[11] % (
            int(found.group(1)), errno.ECONNRESET), program=self.program,
            stdout_prefix=partial)

    def test_configuration_with_warnings(self):
        server = self.server(respond(RESPONSE))
        config = (b"colour blue\n"
                  b"debug maybe\n"
                  b"terseErrors \n"
                  b"debug\n"
                  b"link /a udp host 80\n"
                  b"link /b tcp host 80x\n" + b"x" * 3000 + b"\n" +
                  server.link_line())
        result = self.memcheck({}, config=config)
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, RESPONSE)
        program = self.program
        self.assertEqual(result.stderr, b"".join([
            warning_line(1, b"colour", program=program),
            warning_line(2, b"maybe", b"debug", program=program),
            warning_line(3, b"terseErrors", program=program),
            warning_line(4, b"debug", program=program),
            warning_line(5, b"udp", program=program),
            warning_line(6, b"80x", program=program),
            warning_line(4, b"x" * 1023, program=program),
            warning_line(4, b"x" * 1023, program=program),
            warning_line(4, b"x" * 954, program=program)]))


if __name__ == "__main__":
    harness.main()
