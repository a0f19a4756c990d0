"""End-to-end harness: runs the real zedvarn binary against scripted
application servers on loopback.

The binary comes from ZEDVARN_BINARY (CTest sets it); without it the
release build in the source tree is used. Every run (run(), or
GatewayTestCase.run_gateway) gets a fresh working directory, an exact
environment (nothing inherited), chosen stdin bytes or descriptor, standard
streams that may be closed or broken, a zedvarn.cnf written from bytes and a
chosen argument zero, and always ends within a time limit. The gateway is
started from a small spawner process (spawn_measured.py), which also reports
its peak memory.

A ScriptedServer plays the application server: each connection runs a
session made of small steps (read_stream, send, trickle, stall, read_rest,
reset, ...) on 127.0.0.1, ::1 or a Unix socket, and records the bytes it
read and when; one can also listen without ever accepting, with the accept
queue full or with room in it. link_line() writes the zedvarn.cnf line for
a server or a port. The request stream's encoder and reader are the zedvarn
package's (python/zedvarn/stream.py): every test takes them from here, but
those of the codec itself (python/tests/stream_test.py, and the examples'
import of it in example_server_test.py). u32() writes a field by hand.

With ZEDVARN_EMULATOR set (the path of wine) the binary is the Windows
program, started through ZEDVARN_LAUNCHER (tests/wine_launch.cc built for
Windows), which gives it the exact argument zero and environment block;
gateway_command() is the one place that knows how. What differs on Windows
is named here: LINE_END and text_mode(), the error numbers (ECONNREFUSED,
ECONNRESET, RESET_CODES), shown_directory(), platform_records() and
read_reset_as_close(); a run that Windows cannot express at all is skipped
with the reason.

The program's messages are ERRORS and WARNINGS, as docs/errors.md lists them;
error_message(), error_line() and warning_line() fill them in.

A suite that needs a program (valgrind, lighttpd, ...) asks require_tool()
for it, or missing_tool() for anything else it lacks: a missing one skips
the suite, or fails it when ZEDVARN_REQUIRE_TOOLS=1 (as in CI). This is the
one place that decides; the web-server suites (web_server.py) and the
Python package's tests (python/tests) ask it too, and take their free_port()
from here.
"""

import errno
import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("ZEDVARN_SOURCE_DIR") or os.path.dirname(TESTS_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
sys.path.insert(0, TESTS_DIR)

import exec_with_environment  # noqa: E402
# The request stream as the tests write and read it: the package's codec.
from zedvarn.stream import (  # noqa: E402,F401
    RequestStreamError, encode_request_stream, read_request_stream,
    records_from_environment)

# Absolute, since every run has a working directory of its own.
BINARY = os.path.abspath(os.environ.get("ZEDVARN_BINARY") or os.path.join(
    SOURCE_DIR, "build", "release", "zedvarn"))
SPAWNER = os.path.join(TESTS_DIR, "spawn_measured.py")
EXEC_WITH_ENVIRONMENT = os.path.join(TESTS_DIR, "exec_with_environment.py")

EMULATOR = os.environ.get("ZEDVARN_EMULATOR") or None
LAUNCHER = os.environ.get("ZEDVARN_LAUNCHER")
UNDER_WINE = EMULATOR is not None
# What of this test's own environment Wine needs in its Unix environment
# (HOME locates the prefix when WINEPREFIX is not set).
WINE_VARIABLES = ("WINEPREFIX", "WINEDEBUG", "HOME")
# Standard error and the trace file are in the platform's text mode.
LINE_END = b"\r\n" if UNDER_WINE else b"\n"

# Error numbers the gateway reports, Windows Sockets codes on Windows: a
# refused connection, a reset one, and every code that a send or receive on
# a connection that the peer has reset can give (on POSIX EPIPE when the
# reset came after the peer's close; on Windows WSAECONNABORTED when the
# stack itself gave the connection up).
if UNDER_WINE:
    ECONNREFUSED, ECONNRESET = 10061, 10054
    RESET_CODES = (10054, 10053)
else:
    ECONNREFUSED, ECONNRESET = errno.ECONNREFUSED, errno.ECONNRESET
    RESET_CODES = (errno.ECONNRESET, errno.EPIPE)

# The entries that Wine adds to (or sets in) every environment block it
# starts a program with, in the order they follow the given ones. Tests
# leave these names alone.
WINE_ENTRY_NAMES = (b"WINEDATADIR", b"WINEHOMEDIR", b"WINECONFIGDIR",
                    b"WINEDLLDIR0", b"WINELOADER", b"WINEUSERNAME",
                    b"WINEUNIXCP", b"WINEUSERLOCALE", b"SystemDrive",
                    b"SystemRoot")

# No run may hang a test: the gateway has no time-out of its own.
RUN_TIMEOUT = 20.0
# How long a scripted server waits for anything before giving up.
SERVER_TIMEOUT = 15.0

PROGRAM = b"zedvarn"
CONFIG_NAME = "zedvarn.cnf"
TRACE_NAME = "zedvarn.dbg"
# The same names for joining with the bytes paths of run directories.
CONFIG_FILE = os.fsencode(CONFIG_NAME)
TRACE_FILE = os.fsencode(TRACE_NAME)

# What a CGI web server sets that the error page shows; suites add the
# request's own variables (dict(CGI_ENV, PATH_INFO=...)).
CGI_ENV = {
    "SERVER_SOFTWARE": "lighttpd/1.4.69",
    "SERVER_NAME": "www.example.org",
    "GATEWAY_INTERFACE": "CGI/1.1",
    "SCRIPT_NAME": "/cgi-bin/zedvarn",
}

# A complete, ordinary response of an application server.
OK_RESPONSE = b"Status: 200 OK\nContent-type: text/plain\n\nok\n"

# Message tables as the program has them, every number docs/errors.md lists
# (some are reserved and never raised). Python's % ignores the length
# modifiers of %hu, %ld and %lu, so ERRORS[n] % arguments is the message.
ERRORS = {
    1: b"Out of memory.",
    2: b"Configuration file %s not found or unreadable.",
    3: b"Error reading config file zedvarn.cnf.",
    4: b"Unable to connect to host '%s' at port %hu, errno %d.",
    5: b"Error creating socket, errno %d.",
    6: b"Error resolving host name '%s'.",
    7: b"No '=' character found in environment variable setting of '%s'.",
    8: b"No link found for path info '%s'.",
    9: b"Environment variable PATH_INFO not set.",
    10: b"Error sending data on socket: %d, errno %d.",
    11: b"Error receivng data on socket: %d, errno %d.",
    12: b"Bad data in CONTENT_LENGTH environment variable: '%s'.",
    13: b"Unable to determine local host name.",
    14: b"Unable to make stdout binary.",
    15: b"Server prematurely closed socket %d.",
    16: b"Error initializing WinSock.",
    17: b"Invalid WinSock version.",
    18: b"Request body ended after %lu of %lu bytes.",
    19: b"Error writing data to standard output, errno %ld.",
    20: b"Too busy: %lu requests in flight already.",
    21: b"Error reading the request body after %lu bytes.",
}

WARNINGS = {
    1: b"Invalid keyword '%s' in configuration file.",
    2: b"Invalid data '%s' for keyword '%s' in configuration file.",
    3: b"Not enough parameters for keyword '%s' in configuration file.",
    4: b"No parameters for keyword '%s' in configuration file.",
    5: b"Invalid link protocol '%s' specified in configuration file.",
    6: b"Bad port number '%s' specified in configuration file.",
    7: b"Invalid protocol %ld' requested.",
    8: b"Invalid link option '%s' specified in configuration file.",
    9: b"Invalid data '%s' for link option '%s' in configuration file.",
}

# The warnings that reading zedvarn.cnf gives (7 is internal).
CONFIGURATION_WARNINGS = (1, 2, 3, 4, 5, 6, 8, 9)

_MONTHS = b"Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
_WEEKDAYS = b"Sun|Mon|Tue|Wed|Thu|Fri|Sat"

# The build stamp: the month, the day padded with a space, the year, then
# hh:mm:ss, as the compiler's build-date and build-time macros give them.
COMPILED_LINE = re.compile(
    rb"^<br>compiled on: (?:" + _MONTHS + rb") (?: [1-9]|[12][0-9]|3[01]) "
    rb"[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$", re.M)
COMPILED_PLACEHOLDER = b"<br>compiled on: <build date> <build time>"

# A trace line's timestamp, with its colon and space.
TRACE_STAMP = re.compile(
    rb"^(" + _WEEKDAYS + rb") (" + _MONTHS + rb") ([0-3][0-9]) "
    rb"([0-2][0-9]):([0-5][0-9]):([0-6][0-9]) ([0-9]{4}): ")

# The end of a line on standard error, and of the text, in a pattern.
END = LINE_END + b"$"

# The socket's descriptor on POSIX: 0 to 2 are always taken (by /dev/null
# when the gateway was started without one) and the configuration file is
# closed before the connection is made, so the socket is the lowest free
# descriptor.
SOCKET = 3


def pseudo_random_bytes(count, seed):
    """Reproducible bytes of every value, for bodies and responses."""
    return random.Random(seed).randbytes(count)


def to_bytes(value):
    return value if isinstance(value, bytes) else os.fsencode(value)


def text_mode(data):
    """`data` as a stream in the platform's text mode writes it: each line
    feed becomes LINE_END, also one inside a message's argument."""
    return data.replace(b"\n", LINE_END) if LINE_END != b"\n" else data


def log_escape(data):
    """Text as the gateway writes it on standard error and in the trace:
    bytes below 0x20 and 0x7F as \\x and two lower-case hex digits."""
    return b"".join(b"\\x%02x" % byte if byte < 0x20 or byte == 0x7F
                    else bytes((byte,)) for byte in data)


def logged_program(program):
    """The program name as the lines show it: an empty argument zero counts
    as absent, and the program calls itself zedvarn."""
    return log_escape(program) if program else b"zedvarn"


def _logged_arguments(arguments):
    return tuple(log_escape(a) if isinstance(a, bytes) else a
                 for a in arguments)


def error_message(code, *arguments):
    """The message of error `code` with its arguments, as the error page
    shows it (assertErrorPage takes this)."""
    return ERRORS[code] % arguments


def warning_message(code, *arguments):
    return WARNINGS[code] % arguments


def error_line(code, *arguments, program=PROGRAM):
    """The line of error `code` on standard error."""
    return text_mode(b"%s: error %d: " % (logged_program(program), code) +
                     error_message(code, *_logged_arguments(arguments)) +
                     b"\n")


def warning_line(code, *arguments, program=PROGRAM):
    """The line of warning `code` on standard error."""
    return text_mode(b"%s: warning %d: " % (logged_program(program), code) +
                     warning_message(code, *_logged_arguments(arguments)) +
                     b"\n")


def u32(value):
    """A count or length field of a request stream written by hand: four
    bytes, most significant first."""
    return struct.pack(">I", value)


def dos_path(path):
    """The name by which Wine's programs see a Unix path: drive Z: is the
    Unix root."""
    return b"Z:" + to_bytes(path).replace(b"/", b"\\")


def shown_directory(path):
    """The working directory `path` as the gateway shows it on its page."""
    return dos_path(path) if UNDER_WINE else to_bytes(path)


# Windows file names hold none of these, and a working directory holds at
# most this many characters (its text, a backslash and a zero byte fill
# MAX_PATH): Wine starts a program in any other in C:\windows instead.
WINDOWS_NAME_FORBIDDEN = set(b'<>"|?*:')
WINDOWS_DIRECTORY_LIMIT = 258


def windows_cannot_express(arguments, entries, directory):
    """Why Windows cannot start a program like this, or None."""
    if b'"' in arguments[0]:
        return ("argument zero holds a double quote, which a Windows command "
                "line cannot carry there")
    if any(not entry for entry in entries):
        return "a Windows environment block cannot hold an empty entry"
    if any(b"\0" in entry for entry in entries):
        return "a Windows environment block cannot hold a zero byte"
    if len(dos_path(directory)) > WINDOWS_DIRECTORY_LIMIT:
        return ("a Windows working directory cannot be %d characters long" %
                len(dos_path(directory)))
    if WINDOWS_NAME_FORBIDDEN & set(directory):
        return "a Windows directory name cannot hold any of <>\"|?*:"
    return None


def html_escape(data):
    return (data.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
            .replace(b">", b"&gt;").replace(b'"', b"&quot;"))


def _fold(data):
    return data.lower()  # bytes.lower folds ASCII letters only


def lookup_exact(entries, name):
    """The value of the first entry named exactly `name`, or None."""
    for entry in entries:
        if entry.startswith(name + b"="):
            return entry[len(name) + 1:]
    return None


def lookup(entries, name):
    """A variable as the program looks it up in its environment list: the
    first entry whose name equals `name` ignoring ASCII case; None when
    unset. Entries beginning with "=" are not part of the list."""
    wanted = _fold(to_bytes(name))
    for entry in entries:
        if entry.startswith(b"=") or b"=" not in entry:
            continue
        entry_name, _, value = entry.partition(b"=")
        if _fold(entry_name) == wanted:
            return value
    return None


def environment_entries(env):
    """The raw environment list for a dict (in insertion order) or a list."""
    if isinstance(env, dict):
        return [to_bytes(k) + b"=" + to_bytes(v) for k, v in env.items()]
    return [to_bytes(entry) for entry in env]


def forwarded_records(entries):
    """The key records the gateway must send for an environment list: its
    entries, in order, then those the platform adds (platform_records)."""
    return records_from_environment(
        entry for entry in entries
        if not entry.startswith(b"=")) + platform_records()


_platform_records = None


def platform_records():
    """The records of the entries that the platform itself adds to every
    environment list the gateway is started with, as the gateway sends them:
    none on POSIX; under Wine the WINE_ENTRY_NAMES entries, whose values are
    learnt once from a run with an empty environment."""
    global _platform_records
    if not UNDER_WINE:
        return []
    if _platform_records is None:
        with ScriptedServer(close_after_reading()) as server:
            directory = tempfile.mkdtemp(prefix="zedvarn-e2e-")
            try:
                result = run({}, config=server.link_line(),
                             directory=directory)
            finally:
                shutil.rmtree(directory, ignore_errors=True)
            server.stop()
        if result.status != 0 or len(server.connections) != 1 or \
                server.connections[0].request is None:
            raise AssertionError("cannot learn the entries Wine adds: %r" %
                                 (result,))
        records = server.connections[0].request.env_records
        if tuple(name for name, _ in records) != WINE_ENTRY_NAMES:
            raise AssertionError("Wine added other entries than expected: "
                                 "%r" % (records,))
        _platform_records = list(records)
    return list(_platform_records)


def error_page(code, message, terse=False, program=PROGRAM, entries=(),
               directory=b""):
    """The complete error page, with COMPILED_PLACEHOLDER for the stamp.
    A terse page names the program by its file name alone."""
    status = b"503 Unavailable" if code == 4 else b"500 Error"
    program = program or b"zedvarn"
    if terse:
        program = re.split(rb"[/\\]" if UNDER_WINE else rb"/", program)[-1]
    lines = [b"Status: " + status, b"Content-type: text/html", b"",
             b"<html>", b"<head>", b"<title>Gantrel Error</title>",
             b"</head>", b"<body>", b"<h1>Gantrel Error</h1>", b"",
             b"<p>Error processing a Gantrel transaction.", b"<p>",
             b"<b>" + html_escape(program) + b": error %d</b>" % code]
    if not terse:
        def shown(name):
            value = lookup(entries, name)
            return html_escape(b"?" if value is None else value)
        lines += [b"<b><pre>", html_escape(message), b"</pre></b>", b"<p>",
                  b"<br>Gantrel version: 1.0", COMPILED_PLACEHOLDER,
                  b"<br>server software: " + shown("SERVER_SOFTWARE"),
                  b"<br>server name: " + shown("SERVER_NAME") + b" ",
                  b"<br>gateway interface: " + shown("GATEWAY_INTERFACE"),
                  b"<br>script name: " + shown("SCRIPT_NAME"),
                  b"<br>current directory: " + html_escape(directory), b""]
    lines += [b"</body>", b"</html>"]
    return b"\n".join(lines) + b"\n"


def normalize_page(data):
    """Replaces the build stamp line by COMPILED_PLACEHOLDER; a line that
    looks like a stamp line but does not match the pattern stays as it is."""
    return COMPILED_LINE.sub(COMPILED_PLACEHOLDER, data)


# ---------------------------------------------------------------------------
# Programs and ports the tests need

# Where Debian installs daemons, which need not be on a user's PATH.
_SYSTEM_DIRECTORIES = ("/usr/sbin", "/usr/local/sbin", "/sbin")


def tools_required():
    """Whether a missing tool fails the test rather than skipping it
    (ZEDVARN_REQUIRE_TOOLS=1, which CI sets)."""
    return os.environ.get("ZEDVARN_REQUIRE_TOOLS") == "1"


def missing_tool(reason):
    """Ends the calling test (or class, from setUpClass) for a missing tool,
    package or module that `reason` names: skipped, or failed under
    ZEDVARN_REQUIRE_TOOLS=1. Never returns."""
    if tools_required():
        raise AssertionError(reason + "; ZEDVARN_REQUIRE_TOOLS=1 makes a "
                             "missing tool a failure")
    raise unittest.SkipTest(reason)


def find_program(name):
    """The path of the program `name`, searched on PATH and in the system
    directories; None when it is not installed."""
    path = shutil.which(name)
    if path is not None:
        return path
    return next((os.path.join(directory, name)
                 for directory in _SYSTEM_DIRECTORIES
                 if os.access(os.path.join(directory, name), os.X_OK)), None)


def require_tool(name, package=None):
    """The path of the program `name` (see find_program). When it is missing
    the calling test is ended by missing_tool(); `package` names the Debian
    package that provides it, for the message."""
    path = find_program(name)
    if path is None:
        missing_tool("%s is not installed (Debian package %s)" %
                     (name, package or name))
    return path


_PROMETHEUS_PARSER = r"""
import json, sys
text = sys.stdin.read()
if sys.argv[1] == "openmetrics":
    from prometheus_client.openmetrics.parser import \
        text_string_to_metric_families
else:
    from prometheus_client.parser import text_string_to_metric_families
families = {}
for family in text_string_to_metric_families(text):
    families[family.name] = dict(
        type=family.type, documentation=family.documentation,
        samples=[[sample.name, sample.labels, sample.value]
                 for sample in family.samples])
json.dump(families, sys.stdout)
"""


def parse_metrics(text, openmetrics=False):
    """The metric families of an exposition, read by Debian's
    python3-prometheus-client (under /usr/bin/python3, the interpreter that
    sees it): {family name: {"type", "documentation", "samples": [[name,
    labels, value], ...]}}. A text the parser refuses fails the test."""
    python = "/usr/bin/python3"
    check = subprocess.run([python, "-c", "import prometheus_client"],
                           capture_output=True) if os.path.exists(python) \
        else None
    if check is None or check.returncode != 0:
        missing_tool("prometheus_client is not installed (Debian package "
                     "python3-prometheus-client)")
    parsed = subprocess.run(
        [python, "-c", _PROMETHEUS_PARSER,
         "openmetrics" if openmetrics else "text"],
        input=text if isinstance(text, bytes) else text.encode(),
        capture_output=True, timeout=60)
    if parsed.returncode != 0:
        raise AssertionError("the Prometheus parser refused the metrics: %s"
                             % parsed.stderr.decode(errors="replace"))
    return json.loads(parsed.stdout)


def metric_value(families, family, sample, **labels):
    """The value of the sample `sample` of `family` with exactly `labels`;
    0 when there is none."""
    for name, sample_labels, value in families.get(family, {}).get(
            "samples", []):
        if name == sample and sample_labels == labels:
            return value
    return 0


def free_port():
    """A loopback port that nothing listens on at the moment (a server that
    cannot be told port 0 is given one; another program may take it in
    between, so its start is retried on another)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# ---------------------------------------------------------------------------
# Starting the gateway

# Options a sanitizer build obeys. The gateway runs with an exact
# environment, so those of this test's own environment are handed on only
# through gateway_env (the build has defaults of its own for a run without
# them).
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS")


def is_sanitizer_build(binary=None):
    with open(binary or BINARY, "rb") as file:
        return b"__asan_init" in file.read()


def gateway_env(env):
    """`env` (a dict, in order) followed by the sanitizer options set for
    this test."""
    combined = dict(env)
    combined.update((name, os.environ[name]) for name in SANITIZER_OPTIONS
                    if name in os.environ)
    return combined


def gateway_command(binary, arguments, env, plan_dir, withheld=(),
                    directory=None):
    """(executable, argv, environment) of the process that becomes, or
    starts, `binary` with exactly the argument list `arguments` (argument
    zero first) and the environment `env`: a dict, or a list of raw entries
    passed byte for byte (also entries without "=" or beginning with "=").
    Any plan file goes into `plan_dir`.

    On POSIX a dict with a usable argument zero starts the binary itself;
    anything else goes through exec_with_environment.py. Under Wine the
    launcher starts it, the Unix environment is Wine's own, TZ of `env` is
    also the time zone that Wine takes local time from, and the standard
    streams numbered in `withheld` are not given to the program. Raises
    SkipTest for a start that Windows cannot express (in `directory`, the
    working directory, when given)."""
    arguments = [to_bytes(argument) for argument in arguments]
    entries = environment_entries(env)
    plan = os.path.join(to_bytes(plan_dir), b"plan")
    if UNDER_WINE:
        reason = windows_cannot_express(arguments, entries,
                                        to_bytes(directory or b""))
        if reason:
            raise unittest.SkipTest(reason)
        exec_with_environment.write_plan(plan, dos_path(binary), arguments,
                                         entries)
        wine_env = {name: os.environ[name] for name in WINE_VARIABLES
                    if name in os.environ}
        tz = lookup_exact(entries, b"TZ")
        if tz is not None:
            wine_env["TZ"] = os.fsdecode(tz)
        command = [EMULATOR, LAUNCHER, dos_path(plan)]
        if withheld:
            command.append("".join(str(stream) for stream in withheld))
        return (EMULATOR, command, wine_env)
    if isinstance(env, dict) and arguments[0]:
        return (to_bytes(binary), arguments, dict(
            entry.split(b"=", 1) for entry in entries))
    exec_with_environment.write_plan(plan, to_bytes(binary), arguments,
                                     entries)
    return (sys.executable, [sys.executable, EXEC_WITH_ENVIRONMENT, plan], {})


class Result:
    """What one run gave: `status` (the exit status; minus the signal
    number for a run ended by a signal), `stdout` (None when only counted),
    `stdout_length` and `stdout_sha256`, `stderr`, `directory` (the run's
    working directory, bytes), `max_rss_kb` (the gateway's peak resident set
    size, see spawn_measured.py), `seconds` (wall time) and `stopped`
    (ended by the test's stop event)."""

    def __init__(self, status, stdout, stderr, directory):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.directory = directory
        self.stdout_length = len(stdout or b"")
        self.stdout_sha256 = hashlib.sha256(stdout or b"").hexdigest()
        self.max_rss_kb = None
        self.seconds = None
        self.stopped = False

    def read_file(self, name):
        """The bytes of a file in the run's directory, None if absent."""
        try:
            with open(os.path.join(self.directory, to_bytes(name)),
                      "rb") as file:
                return file.read()
        except FileNotFoundError:
            return None

    def trace(self):
        """The messages of the trace file, without their timestamps."""
        return [message for _, message in trace_lines(
            self.read_file(TRACE_NAME))]

    def __repr__(self):
        shown = (self.stdout[:300] if self.stdout is not None else
                 "%d bytes, not kept" % self.stdout_length)
        return "Result(status=%r, stdout=%r, stderr=%r)" % (
            self.status, shown, self.stderr[:300])


class TimedOut(AssertionError):
    pass


def _feed(stream, chunks):
    try:
        for chunk in chunks:
            stream.write(chunk)
    except OSError:
        pass  # the gateway need not read all of it, or anything
    try:
        stream.close()
    except OSError:
        pass


def _drain(descriptor, keep, watches, state):
    digest = hashlib.sha256()
    parts = []
    total = 0
    while True:
        chunk = os.read(descriptor, 1 << 20)
        if not chunk:
            break
        digest.update(chunk)
        total += len(chunk)
        if keep:
            parts.append(chunk)
        for count, event in watches:
            if total >= count:
                event.set()
    os.close(descriptor)
    state["length"] = total
    state["sha256"] = digest.hexdigest()
    state["bytes"] = b"".join(parts) if keep else None


def _read_line(descriptor, deadline):
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([descriptor], [], [],
                                               remaining)[0]:
            return None
        chunk = os.read(descriptor, 1)
        if not chunk:
            return None
        line += chunk
    return line


def run(env, stdin=b"", config=None, program=PROGRAM, directory=None,
        stdout="keep", stderr="keep", stdout_watches=(), timeout=RUN_TIMEOUT,
        binary=None, extra_arguments=(), stop=None, address_space_kb=None):
    """Runs the gateway once and returns a Result.

    env: a dict (the exact environment, in order) or a list of raw entries
        (passed byte for byte, including entries without "=" or beginning
        with "="). Sanitizer options are not added here; see gateway_env.
    stdin: bytes (fed through a pipe); an iterable of byte chunks, fed as
        the gateway reads; None for /dev/null; an open file or descriptor,
        handed over as it is (also one Python would refuse as its own
        stdin, a directory for one); "closed" to start with fd 0 closed.
    config: bytes written to zedvarn.cnf, or None for no such file.
    program: argument zero; extra_arguments follow it.
    directory: working directory to use (default: a fresh temporary one,
        which the caller removes; see GatewayTestCase.run_gateway).
    stdout: "keep" (the bytes are kept), "digest" (only counted and
        hashed), "closed" (fd 1 closed at the start) or "broken" (a pipe
        whose read end is already closed).
    stderr: "keep" or "closed" (fd 2 closed at the start; `stderr` is then
        what the spawner itself wrote, normally nothing).
    stdout_watches: (count, threading.Event) pairs; each event is set once
        `count` bytes have come out on the gateway's standard output.
    stop: a threading.Event; once it is set the gateway is killed and the
        Result says `stopped`. A run still going after `timeout` seconds
        is killed: TimedOut.
    address_space_kb: a limit of the gateway's address space (POSIX only,
        with stdin, stdout and stderr not closed); a gateway that cannot
        even start under it exits with status 127 and says nothing.
    """
    binary = binary or BINARY
    if directory is None:
        directory = tempfile.mkdtemp(prefix="zedvarn-e2e-")
    directory = os.path.realpath(to_bytes(directory))
    arguments = [to_bytes(program)] + [to_bytes(a) for a in extra_arguments]
    if UNDER_WINE:
        # Checked before anything is written into the directory.
        reason = windows_cannot_express(arguments, environment_entries(env),
                                        directory)
        if reason:
            raise unittest.SkipTest(reason)
    if config is not None:
        with open(os.path.join(directory, CONFIG_FILE), "wb") as file:
            file.write(config)
    plan_dir = tempfile.mkdtemp(prefix="zedvarn-plan-")
    try:
        return _run(binary, arguments, env, directory, plan_dir, stdin,
                    stdout, stderr, stdout_watches, timeout, stop,
                    address_space_kb)
    finally:
        shutil.rmtree(plan_dir, ignore_errors=True)


def _run(binary, program_arguments, env, directory, plan_dir, stdin, stdout,
         stderr, stdout_watches, timeout, stop, address_space_kb):
    if hasattr(stdin, "fileno") and not isinstance(stdin, (bytes, str)):
        stdin = stdin.fileno()
    closed = [descriptor for descriptor, mode
              in enumerate([stdin, stdout, stderr]) if mode == "closed"]
    actions = []
    if UNDER_WINE:
        # The spawner starts Wine, whose launcher starts the gateway, without
        # the handles of the streams that are to be closed: closing Wine's
        # own Unix descriptors instead would disturb Wine itself.
        executable, arguments, child_env = gateway_command(
            binary, program_arguments, env, plan_dir, withheld=closed)
    else:
        actions = ["close:%d" % descriptor for descriptor in closed]
        executable, arguments, child_env = gateway_command(
            binary, program_arguments, env, plan_dir)
    start = [str(len(arguments)), executable] + arguments + [
        to_bytes(name) + b"=" + to_bytes(value)
        for name, value in child_env.items()]
    if address_space_kb is not None:
        if UNDER_WINE or actions or isinstance(stdin, int):
            raise ValueError("an address-space limit is for a POSIX run "
                             "with its standard streams as they are")
        actions.append("limit-as:%d" % (address_space_kb << 10))
    report_read, report_write = os.pipe()
    passed = [report_write]
    if isinstance(stdin, int):
        # Handed over by the spawner: Python would refuse to start with
        # some kinds of standard input, a directory for one.
        passed.append(stdin)
        actions.append("dup:%d:0" % stdin)
    spawner = [sys.executable, "-I", "-S", SPAWNER, str(report_write),
               ",".join(actions) or "-"] + start

    if isinstance(stdin, (bytes, bytearray)):
        stdin_arg, chunks = subprocess.PIPE, [bytes(stdin)]
    elif stdin is None or stdin == "closed" or isinstance(stdin, int):
        stdin_arg, chunks = subprocess.DEVNULL, None
    else:
        stdin_arg, chunks = subprocess.PIPE, stdin
    stdout_read = None
    if stdout in ("keep", "digest"):
        stdout_read, stdout_arg = os.pipe()
    elif stdout == "broken":
        unread, stdout_arg = os.pipe()
    else:
        stdout_arg = subprocess.DEVNULL

    started = time.monotonic()
    try:
        launcher = subprocess.Popen(spawner, env={}, cwd=directory,
                                    stdin=stdin_arg, stdout=stdout_arg,
                                    stderr=subprocess.PIPE, pass_fds=passed)
    finally:
        os.close(report_write)
        if stdout_arg is not subprocess.DEVNULL:
            os.close(stdout_arg)
        if stdout == "broken":
            os.close(unread)
    threads = []
    stdout_state = {"length": 0, "sha256": hashlib.sha256().hexdigest(),
                    "bytes": None}
    stderr_parts = []
    if stdout_read is not None:
        threads.append(threading.Thread(
            target=_drain, daemon=True,
            args=(stdout_read, stdout == "keep", list(stdout_watches),
                  stdout_state)))

    def drain_stderr():
        stderr_parts.append(launcher.stderr.read())
        launcher.stderr.close()

    threads.append(threading.Thread(target=drain_stderr, daemon=True))
    if chunks is not None:
        threads.append(threading.Thread(target=_feed, daemon=True,
                                        args=(launcher.stdin, chunks)))
    for thread in threads:
        thread.start()

    deadline = started + timeout
    stopped = False
    try:
        first = _read_line(report_read, deadline)
        pid = (int(first.split()[1]) or None) if first else None

        def kill():
            if pid is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

        while True:
            remaining = deadline - time.monotonic()
            try:
                launcher.wait(max(min(remaining, 0.05) if stop else
                                  remaining, 0.01))
                break
            except subprocess.TimeoutExpired:
                if stop is not None and stop.is_set():
                    kill()
                    stopped = True
                    launcher.wait(5)
                    break
                if time.monotonic() >= deadline:
                    kill()
                    launcher.wait(5)
                    raise TimedOut("gateway still running after %.0f s" %
                                   timeout)
        last = _read_line(report_read, time.monotonic() + 5)
    finally:
        os.close(report_read)
        for thread in threads:
            thread.join(timeout)
    seconds = time.monotonic() - started
    if launcher.returncode != 0 or not last or not last.startswith(b"exit "):
        raise AssertionError("spawning the gateway failed: %r %r" %
                             (launcher.returncode, b"".join(stderr_parts)))
    _, wait_status, max_rss = last.split()
    result = Result(os.waitstatus_to_exitcode(int(wait_status)),
                    stdout_state["bytes"], b"".join(stderr_parts), directory)
    result.stdout_length = stdout_state["length"]
    result.stdout_sha256 = stdout_state["sha256"]
    result.max_rss_kb = int(max_rss)
    result.seconds = seconds
    result.stopped = stopped
    return result


def spawner_floor_kb():
    """The peak memory reported for a program that does nothing: the floor
    under every figure that run() measures."""
    true = "/bin/true"
    report_read, report_write = os.pipe()
    launcher = subprocess.Popen(
        [sys.executable, "-I", "-S", SPAWNER, str(report_write), "-", "1",
         true, true], env={}, pass_fds=[report_write])
    os.close(report_write)
    launcher.wait(RUN_TIMEOUT)
    data = os.read(report_read, 4096)
    os.close(report_read)
    return int(data.split()[-1])


# ---------------------------------------------------------------------------
# Scripted application server
#
# A session is what the server does with one connection: steps run in
# order on the accepted socket and record what they see in the connection's
# Connection. A step that fails (a malformed stream, a socket error) records
# the error and ends the session; its end (close or reset) still applies.
# Times are time.monotonic() seconds.

def read_stream():
    """Reads one request stream strictly (with the server's limits) into
    `request` (and `raw`), noting when it had been read (`read_at`), then
    peeks at bytes already waiting after it (`extra`, left unread)."""
    def step(sock, connection, server):
        recording = _RecordingSocket(sock, connection)
        connection.request = read_request_stream(
            recording, **server.stream_limits)
        connection.read_at = time.monotonic()
        connection.extra = _peek_extra(sock)
    return step


def read_bytes(count):
    """Reads up to `count` raw bytes into `raw` (fewer if the peer ends)."""
    def step(sock, connection, server):
        remaining = count
        while remaining > 0:
            data = sock.recv(min(remaining, 65536))
            if not data:
                break
            connection.raw += data
            remaining -= len(data)
    return step


def await_data():
    """Waits until request bytes have arrived, leaving them unread, so that
    closing afterwards makes the kernel reset the connection."""
    def step(sock, connection, server):
        select.select([sock], [], [], SERVER_TIMEOUT)
    return step


def send(data):
    """Sends `data`: bytes, or a function of the decoded request (None
    unless read_stream came first) that returns them."""
    def step(sock, connection, server):
        payload = data(connection.request) if callable(data) else data
        if payload:
            sock.sendall(payload)
        connection.sent += len(payload or b"")
    return step


_send = send


def trickle(data, piece=64, interval=0.02):
    """Sends `data` as a slow, steady stream: `piece` bytes, then a pause
    of `interval` seconds, and so on."""
    def step(sock, connection, server):
        for offset in range(0, len(data), piece):
            if offset:
                time.sleep(interval)
            sock.sendall(data[offset:offset + piece])
            connection.sent += len(data[offset:offset + piece])
    return step


def stall(seconds=None, until=None):
    """Does nothing for a time: `seconds`, or until the event `until` is
    set, or (with neither) until the server stops; never longer than
    SERVER_TIMEOUT."""
    def step(sock, connection, server):
        limit = SERVER_TIMEOUT if seconds is None else min(seconds,
                                                           SERVER_TIMEOUT)
        (server.stopping if until is None else until).wait(limit)
    return step


def send_until_closed(piece=b"x" * 65536):
    """Sends `piece` again and again until a send fails because the peer
    has gone (noting `closed_at`), for at most SERVER_TIMEOUT: a stream
    that never ends by itself."""
    def step(sock, connection, server):
        deadline = time.monotonic() + SERVER_TIMEOUT
        try:
            while time.monotonic() < deadline:
                sock.sendall(piece)
                connection.sent += len(piece)
        except OSError:
            connection.closed_at = time.monotonic()
    return step


def half_close():
    """Ends the sending direction (an orderly end for the peer's receive)
    and keeps the connection open for reading."""
    def step(sock, connection, server):
        sock.shutdown(socket.SHUT_WR)
    return step


def read_rest():
    """Reads until the peer closes, into `rest`, and notes when it closed
    (`closed_at`). Sending nothing meanwhile, it is also the stall that
    lasts as long as the gateway waits."""
    def step(sock, connection, server):
        while True:
            data = sock.recv(65536)
            if not data:
                break
            connection.rest += data
        connection.closed_at = time.monotonic()
    return step


class _End:
    def __init__(self, kind):
        self.kind = kind


def close():
    """Ends the session with an orderly close (also the default end)."""
    return _End("close")


def reset():
    """Ends the session with a reset (SO_LINGER 0): the peer's next receive
    or send fails."""
    return _End("reset")


class Session:
    """Steps for one connection, optionally ending in close() or reset()."""

    def __init__(self, *steps):
        self.end = "close"
        if steps and isinstance(steps[-1], _End):
            self.end = steps[-1].kind
            steps = steps[:-1]
        if any(isinstance(step, _End) for step in steps):
            raise ValueError("close() or reset() can only end a session")
        self.steps = steps

    def __call__(self, sock, connection, server):
        for step in self.steps:
            step(sock, connection, server)


def respond(data):
    return Session(read_stream(), send(data))


def close_after_reading():
    return Session(read_stream())


def reset_after_sending(data, gate=None):
    """Sends `data` after the request, waits for `gate` when given, then
    resets."""
    return Session(read_stream(), send(data),
                   *([stall(until=gate)] if gate is not None else []),
                   reset())


def close_without_reading(wait_for_data=False):
    return Session(await_data()) if wait_for_data else Session()


def reset_after_reading_bytes(count):
    return Session(read_bytes(count), reset())


def never_answer():
    """Accepts and reads the request, then says nothing until the server
    stops."""
    return Session(read_stream(), stall())


def half_then_stall(data):
    """Sends `data`, the first part of a response, then says nothing more
    until the server stops."""
    return Session(read_stream(), send(data), stall())


def slow_response(data, piece=64, interval=0.02):
    return Session(read_stream(), trickle(data, piece, interval))


def Reply(read="stream", send=b"", gate=None, end="close",
          wait_for_data=False):
    """A session in the earlier terms: read ("stream", "none" or a number
    of raw bytes), send (bytes or a function of the request), gate (an
    event to wait for after sending), end ("close" or "reset"),
    wait_for_data (with read="none")."""
    steps = []
    if read == "stream":
        steps.append(read_stream())
    elif read == "none":
        if wait_for_data:
            steps.append(await_data())
    else:
        steps.append(read_bytes(read))
    steps.append(_send(send))
    if gate is not None:
        steps.append(stall(until=gate))
    steps.append(reset() if end == "reset" else close())
    return Session(*steps)


class Connection:
    """What one connection brought: the raw bytes read, the decoded request
    stream, bytes seen after the stream (`extra`) and after a half close
    (`rest`), the number of bytes sent, the error that ended the session
    (None if none), and `completed` once every step ran; `read_at` and
    `closed_at` are when the request stream had been read and when the
    peer closed (see read_stream and read_rest), None until then. Custom
    sessions may keep more attributes here."""

    def __init__(self):
        self.raw = b""
        self.request = None
        self.error = None
        self.extra = b""
        self.rest = b""
        self.sent = 0
        self.read_at = None
        self.closed_at = None
        self.completed = False
        self.done = threading.Event()


class _RecordingSocket:
    def __init__(self, sock, connection):
        self._sock = sock
        self._connection = connection

    def recv(self, count):
        data = self._sock.recv(count)
        self._connection.raw += data
        return data


def _peek_extra(sock):
    """Bytes already waiting after the request stream, left unread."""
    sock.setblocking(False)
    try:
        return sock.recv(65536, socket.MSG_PEEK)
    except OSError:
        return b""
    finally:
        sock.settimeout(SERVER_TIMEOUT)


IPV4 = "ipv4"
IPV6 = "ipv6"
UNIX = "unix"
_LOOPBACK = {IPV4: "127.0.0.1", IPV6: "::1"}


class ScriptedServer:
    """An application server on loopback whose connections run sessions.

    sessions: a Session (or any function of (socket, Connection), which
        may record more on the Connection) used for every connection, or a
        list used in order (the last one repeats); default respond
        OK_RESPONSE.
    family: IPV4 (127.0.0.1, or `host`), IPV6 (::1) or UNIX (a socket file
        in a fresh directory, or `path`); port 0 lets the kernel choose.
    backlog, receive_buffer: the listen queue and the receive buffer that
        accepted sockets take over (set before listening, so that the
        window offered in the handshake already reflects it).
    accepting: with False the server never accepts, and its listen queue
        is filled at the start, so that a connect to it is never accepted:
        over TCP it neither completes nor fails (the kernel drops the
        connection requests); on a Unix socket a blocking connect waits and
        a non-blocking one fails with EAGAIN.
    fill_queue: with False (and accepting False) the listen queue of
        `backlog` is left empty instead: a connection is made and the
        request sent into the queue, and no answer ever comes.
    stream_limits: limits for read_stream (see zedvarn.stream).

    Use as a context manager (or GatewayTestCase.server); `connections`
    lists what each accepted connection brought (also as `records`).
    """

    def __init__(self, sessions=None, host=None, port=0, family=IPV4,
                 path=None, backlog=64, receive_buffer=None, accepting=True,
                 fill_queue=True, **stream_limits):
        if sessions is None:
            sessions = respond(OK_RESPONSE)
        self._sessions = sessions if isinstance(sessions, list) else [
            sessions]
        self.stream_limits = stream_limits
        self.family = family
        self.accepting = accepting
        self._socket_directory = None
        if family == UNIX:
            if path is None:
                self._socket_directory = tempfile.mkdtemp(
                    prefix="zedvarn-socket-")
                path = os.path.join(self._socket_directory, "server.sock")
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            address = path
        else:
            self._listener = socket.socket(
                socket.AF_INET6 if family == IPV6 else socket.AF_INET,
                socket.SOCK_STREAM)
            address = (host or _LOOPBACK[family], port)
        if receive_buffer is not None:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                      receive_buffer)
        self._listener.bind(address)
        full = not accepting and fill_queue
        self._listener.listen(0 if full else backlog)
        self._listener.settimeout(0.05)
        self.address = self._listener.getsockname()
        if family == UNIX:
            self.host, self.port, self.path = None, None, self.address
        else:
            self.host, self.port = self.address[0], self.address[1]
            self.path = None
        self.connections = []
        self.records = self.connections
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._workers = []
        self._fillers = self._fill_listen_queue() if full else []
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._started = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()

    def start(self):
        if not self._started and self.accepting:
            self._started = True
            self._thread.start()
        return self

    def link_line(self, path=b"*", host=None, options=b""):
        return link_line(self, path, host, options)

    def connect(self):
        """A client connection to this server, as the tests' own peer."""
        sock = socket.socket(self._listener.family, socket.SOCK_STREAM)
        sock.settimeout(SERVER_TIMEOUT)
        sock.connect(self.address)
        return sock

    def _fill_listen_queue(self):
        """Connects until a connect no longer completes: the listen queue
        is then full, and the kernel drops further connection requests."""
        fillers = []
        for _ in range(64):
            sock = socket.socket(self._listener.family, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(self.address)
            if self.family == UNIX:
                # A Unix socket's connect fails at once (EAGAIN) when full.
                try:
                    sock.getpeername()
                except OSError:
                    sock.close()
                    return fillers
                fillers.append(sock)
                continue
            _, writable, _ = select.select([], [sock], [], 0.3)
            if not writable or sock.getsockopt(socket.SOL_SOCKET,
                                               socket.SO_ERROR):
                sock.close()
                return fillers
            fillers.append(sock)
        raise AssertionError("the listen queue did not fill up")

    def _session_for(self, index):
        return self._sessions[min(index, len(self._sessions) - 1)]

    def _new_connection(self):
        connection = Connection()
        with self._lock:
            session = self._session_for(len(self.connections))
            self.connections.append(connection)
        return connection, session

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            connection, session = self._new_connection()
            worker = threading.Thread(target=self._serve, daemon=True,
                                      args=(sock, session, connection))
            self._workers.append(worker)
            worker.start()

    def _serve(self, sock, session, connection):
        sock.settimeout(SERVER_TIMEOUT)
        try:
            if isinstance(session, Session):
                session(sock, connection, self)
            else:
                session(sock, connection)
            connection.completed = True
        except Exception as error:  # kept for the test to look at
            connection.error = error
        finally:
            if getattr(session, "end", "close") == "reset":
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
                except OSError:
                    pass
            sock.close()
            connection.done.set()

    def stop(self):
        """Stops accepting; connections still waiting in the listen queue
        are accepted, counted and closed; workers are joined."""
        if self.stopping.is_set():
            return
        self.stopping.set()
        if self._started:
            self._thread.join(SERVER_TIMEOUT)
        for sock in self._fillers:
            sock.close()
        if self.accepting:
            self._listener.setblocking(False)
            while True:
                try:
                    sock, _ = self._listener.accept()
                except OSError:
                    break
                connection, _ = self._new_connection()
                sock.close()
                connection.done.set()
        self._listener.close()
        for worker in self._workers:
            worker.join(SERVER_TIMEOUT)
        if self._socket_directory:
            shutil.rmtree(self._socket_directory, ignore_errors=True)


def link_line(target, path=b"*", host=None, options=b""):
    """The zedvarn.cnf line that routes `path` to `target`: a server (its
    host and port, or its Unix socket) or a port number or text, on `host`
    (default the server's host, or 127.0.0.1); `options` (such as
    b"ioTimeout=2") end the line."""
    options = b" " + to_bytes(options) if options else b""
    if isinstance(target, (int, bytes, str)):
        port = to_bytes(str(target)) if isinstance(target, int) else \
            to_bytes(target)
        default_host = b"127.0.0.1"
    elif target.port is None:
        if host is not None:
            raise ValueError("a Unix socket server has no host")
        return b"link %s unix %s%s\n" % (to_bytes(path),
                                          to_bytes(target.path), options)
    else:
        port = b"%d" % target.port
        default_host = to_bytes(target.host)
    return b"link %s tcp %s %s%s\n" % (
        to_bytes(path), to_bytes(host or default_host), port, options)


def trace_lines(data):
    """Splits a trace file into (timestamp match, message) pairs; raises
    AssertionError for a line without a well-formed timestamp or for a
    missing final line end."""
    if data is None:
        raise AssertionError("no trace file")
    if data and not data.endswith(LINE_END):
        raise AssertionError("trace does not end with a line end: %r" %
                             data[-80:])
    pairs = []
    for line in data.split(LINE_END)[:-1]:
        stamp = TRACE_STAMP.match(line)
        if not stamp:
            raise AssertionError("trace line without timestamp: %r" % line)
        pairs.append((stamp, line[stamp.end():]))
    return pairs


def ipv6_loopback():
    """Whether this machine has the IPv6 loopback address."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def refused_port():
    """A bound socket that does not listen, and its port: connecting to it is
    refused. Keep the socket open while the port is in use."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock, sock.getsockname()[1]


# ---------------------------------------------------------------------------
# Test case base

class GatewayTestCase(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not os.access(BINARY, os.X_OK):
            raise AssertionError("zedvarn binary not found at %r; set "
                                 "ZEDVARN_BINARY" % BINARY)
        if UNDER_WINE and not (LAUNCHER and os.path.isfile(LAUNCHER)):
            raise AssertionError("the launcher for Wine is not at %r; set "
                                 "ZEDVARN_LAUNCHER" % LAUNCHER)

    def make_directory(self):
        directory = tempfile.mkdtemp(prefix="zedvarn-e2e-")
        self.addCleanup(shutil.rmtree, directory, True)
        return os.path.realpath(to_bytes(directory))

    def run_gateway(self, env=None, **options):
        """run() in a fresh directory of this test (or `directory`)."""
        if options.get("directory") is None:
            options["directory"] = self.make_directory()
        return run({} if env is None else env, **options)

    def server(self, sessions=None, **options):
        """A started ScriptedServer, stopped when the test ends."""
        server = ScriptedServer(sessions, **options)
        self.addCleanup(server.stop)
        return server.start()

    def refused_port(self):
        sock, port = refused_port()
        self.addCleanup(sock.close)
        return port

    def run_until_trace_ends_with(self, message, env=None, timeout=None,
                                  **options):
        """Runs the gateway in the background until the last line of its
        trace is `message`, then stops it (the gateway has no time-out of
        its own, so such a run only ends when killed). Returns the
        Result; the run fails if it ends by itself or the line never
        comes."""
        directory = options.pop("directory", None) or self.make_directory()
        stop = threading.Event()
        outcome = {}

        def target():
            try:
                outcome["result"] = self.run_gateway(
                    env, directory=directory, stop=stop, **options)
            except BaseException as error:  # reported by the test thread
                outcome["error"] = error

        thread = threading.Thread(target=target, daemon=True)
        thread.start()
        trace = os.path.join(directory, TRACE_FILE)
        deadline = time.monotonic() + (timeout or RUN_TIMEOUT)
        last = None
        while thread.is_alive() and time.monotonic() < deadline:
            try:
                with open(trace, "rb") as file:
                    lines = trace_lines(file.read())
                last = lines[-1][1] if lines else None
            except (FileNotFoundError, AssertionError):
                pass  # not there yet, or a line half written
            if last == message:
                break
            time.sleep(0.05)
        stop.set()
        thread.join(RUN_TIMEOUT)
        if "error" in outcome:
            raise outcome["error"]
        result = outcome["result"]
        self.assertTrue(result.stopped, "the run ended by itself: %r" %
                        (result,))
        self.assertEqual(last, message, result)
        return result

    def socket_number(self, result):
        """The socket number that the gateway reports: SOCKET on POSIX; on
        Windows a handle that the system picks, read from the report (on
        standard error, or on the page when that is closed)."""
        if not UNDER_WINE:
            return SOCKET
        found = re.search(rb" on socket: ([0-9]+),",
                          result.stderr or result.stdout)
        self.assertIsNotNone(found, result)
        self.assertGreater(int(found.group(1)), 0)
        return int(found.group(1))

    # Assertions -----------------------------------------------------------

    def read_reset_as_close(self, result, stdout=b""):
        """Whether the run ended as if the server had closed in order after
        sending `stdout`, where it reset the connection: Wine can report a
        reset that came before the gateway's receive so. Only under Wine;
        the caller then checks no further."""
        if not UNDER_WINE or result.status != 0:
            return False
        self.assertEqual((result.stdout, result.stderr), (stdout, b""))
        return True

    def assertExit(self, result, status):
        self.assertGreaterEqual(result.status, 0,
                                "gateway killed by signal %d; %r" %
                                (-result.status, result))
        self.assertEqual(result.status, status, result)

    def assertSuccess(self, result, stdout):
        """Exit status 0, nothing on stderr and exactly `stdout`."""
        self.assertExit(result, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, stdout)

    def assertErrorPage(self, result, code, message, terse=False,
                        program=PROGRAM, entries=(), stdout_prefix=b"",
                        stderr_prefix=b""):
        """Exit status 1, exactly the expected stderr (`stderr_prefix`, for
        warnings, then the error line) and exactly the expected bytes on
        stdout (`stdout_prefix`, then the page)."""
        self.assertExit(result, 1)
        self.assertEqual(result.stderr, stderr_prefix + text_mode(
            b"%s: error %d: %s\n" % (logged_program(program), code,
                                     log_escape(message))))
        stdout = result.stdout
        self.assertTrue(stdout.startswith(stdout_prefix), result)
        page = stdout[len(stdout_prefix):]
        if not terse:
            self.assertEqual(len(COMPILED_LINE.findall(page)), 1,
                             "build stamp line missing or malformed:\n%s" %
                             page.decode("latin-1"))
        expected = error_page(code, message, terse=terse, program=program,
                              entries=environment_entries(entries),
                              directory=shown_directory(result.directory))
        self.assertEqual(normalize_page(page), expected)

    def assertOnlyStream(self, connection, entries, body):
        """The connection carried exactly the request stream for the
        environment list `entries` and `body`, and nothing after it."""
        self.assertIsNone(connection.error)
        expected = encode_request_stream(
            forwarded_records(environment_entries(entries)), body)
        self.assertEqual(connection.raw, expected)
        self.assertEqual(connection.extra, b"")

    def assertNoConnection(self, server):
        """Stops `server`; it must not have been contacted."""
        server.stop()
        self.assertEqual(server.connections, [], "the server was contacted")


def main():
    unittest.main(module="__main__", verbosity=2)
