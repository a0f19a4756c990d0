"""End-to-end harness: runs the real zedvarn binary and scripted application
servers on 127.0.0.1.

The binary comes from ZEDVARN_BINARY (CTest sets it); without it the
release build in the source tree is used. Every run gets a fresh working
directory, an exact environment (nothing inherited), chosen stdin bytes, a
zedvarn.cnf written from bytes and a chosen argument zero, and always ends
within a time limit.

With ZEDVARN_EMULATOR set (the path of wine) the binary is the Windows
program, started through ZEDVARN_LAUNCHER (tests/wine_launch.cc built for
Windows), which gives it the exact argument zero and environment block.
What differs on Windows is named here: LINE_END and text_mode(), the error
numbers (ECONNREFUSED, ECONNRESET, RESET_CODES), shown_directory(),
platform_records() and read_reset_as_close(); a run that Windows cannot
express at all is skipped with the reason.
"""

import errno
import os
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("ZEDVARN_SOURCE_DIR") or os.path.dirname(TESTS_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "examples"))
sys.path.insert(0, TESTS_DIR)

import exec_with_environment  # noqa: E402
import zedvarn_stream  # noqa: E402
from zedvarn_stream import encode_request_stream  # noqa: E402,F401

# Absolute, since every run has a working directory of its own.
BINARY = os.path.abspath(os.environ.get("ZEDVARN_BINARY") or os.path.join(
    SOURCE_DIR, "build", "release", "zedvarn"))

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

# Message tables as the program prints them; %hu, %ld and %lu are plain
# decimal numbers here.
ERRORS = {
    1: b"Out of memory.",
    2: b"Configuration file %s not found or unreadable.",
    4: b"Unable to connect to host '%s' at port %d, errno %d.",
    5: b"Error creating socket, errno %d.",
    6: b"Error resolving host name '%s'.",
    8: b"No link found for path info '%s'.",
    10: b"Error sending data on socket: %d, errno %d.",
    11: b"Error receivng data on socket: %d, errno %d.",
    12: b"Bad data in CONTENT_LENGTH environment variable: '%s'.",
    13: b"Unable to determine local host name.",
    15: b"Server prematurely closed socket %d.",
    18: b"Request body ended after %d of %d bytes.",
}

WARNINGS = {
    1: b"Invalid keyword '%s' in configuration file.",
    2: b"Invalid data '%s' for keyword '%s' in configuration file.",
    3: b"Not enough parameters for keyword '%s' in configuration file.",
    4: b"No parameters for keyword '%s' in configuration file.",
    5: b"Invalid link protocol '%s' specified in configuration file.",
    6: b"Bad port number '%s' specified in configuration file.",
    8: b"Invalid link option '%s' specified in configuration file.",
    9: b"Invalid data '%s' for link option '%s' in configuration file.",
}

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


def error_line(code, *arguments, program=PROGRAM):
    return text_mode(b"%s: error %d: " % (logged_program(program), code) +
                     ERRORS[code] % _logged_arguments(arguments) + b"\n")


def warning_line(code, *arguments, program=PROGRAM):
    return text_mode(b"%s: warning %d: " % (logged_program(program), code) +
                     WARNINGS[code] % _logged_arguments(arguments) + b"\n")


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


def launch_command(binary, arguments, entries, plan_dir, tz=None,
                   withheld=()):
    """(executable, argv, environment) that start `binary` with exactly
    `arguments` and the environment list `entries`; a plan file goes into
    `plan_dir`. Under Wine the Unix environment is Wine's own; `tz`, when
    given, is also the time zone that Wine takes local time from, and the
    standard streams numbered in `withheld` are not given to the program."""
    plan = os.path.join(to_bytes(plan_dir), b"plan")
    if UNDER_WINE:
        exec_with_environment.write_plan(plan, dos_path(binary), arguments,
                                         entries)
        wine_env = {name: os.environ[name] for name in WINE_VARIABLES
                    if name in os.environ}
        if tz is not None:
            wine_env["TZ"] = os.fsdecode(tz)
        command = [EMULATOR, LAUNCHER, dos_path(plan)]
        if withheld:
            command.append("".join(str(stream) for stream in withheld))
        return (EMULATOR, command, wine_env)
    exec_with_environment.write_plan(plan, to_bytes(binary), arguments,
                                     entries)
    return (sys.executable, [sys.executable, os.path.join(
        TESTS_DIR, "exec_with_environment.py"), plan], {})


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
    return zedvarn_stream.records_from_environment(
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


class Result:
    def __init__(self, status, stdout, stderr, directory):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.directory = directory  # the run's working directory (bytes)

    def read_file(self, name):
        """The bytes of a file in the run's directory, None if absent."""
        try:
            with open(os.path.join(self.directory, to_bytes(name)),
                      "rb") as file:
                return file.read()
        except FileNotFoundError:
            return None

    def __repr__(self):
        return "Result(status=%r, stdout=%r, stderr=%r)" % (
            self.status, self.stdout[:300], self.stderr[:300])


class TimedOut(AssertionError):
    pass


def _pump_stdout(stream, sink, watches, lock):
    while True:
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        with lock:
            sink.append(chunk)
            total = sum(len(part) for part in sink)
        for count, event in watches:
            if total >= count:
                event.set()
    stream.close()


def _pump_stderr(stream, sink):
    sink.append(stream.read())
    stream.close()


def _feed_stdin(stream, data):
    try:
        stream.write(data)
    except (BrokenPipeError, OSError):
        pass  # the gateway need not read all of it, or anything
    try:
        stream.close()
    except OSError:
        pass


def run(env, stdin=b"", config=None, program=PROGRAM, directory=None,
        stdout_watches=(), timeout=RUN_TIMEOUT, binary=None,
        extra_arguments=()):
    """Runs the gateway once and returns a Result.

    env: a dict (exact environment, in order) or a list of raw entries
        (passed byte for byte, including entries without "=" or beginning
        with "=").
    stdin: bytes (fed through a pipe), None (/dev/null), or an open file or
        descriptor handed to the gateway as is.
    config: bytes written to zedvarn.cnf, or None for no such file.
    program: argument zero; extra_arguments follow it.
    directory: working directory to use (default: a fresh temporary one,
        which the caller removes; see GatewayTestCase.run_gateway).
    stdout_watches: (count, threading.Event) pairs; each event is set once
        `count` bytes have come out on the gateway's standard output.
    """
    binary = binary or BINARY
    if directory is None:
        directory = tempfile.mkdtemp(prefix="zedvarn-e2e-")
    directory = os.path.realpath(to_bytes(directory))
    if config is not None:
        with open(os.path.join(directory, to_bytes(CONFIG_NAME)), "wb") as f:
            f.write(config)

    plan_dir = None
    arguments = [to_bytes(program)] + [to_bytes(a) for a in extra_arguments]
    if isinstance(env, dict) and not UNDER_WINE:
        executable = binary
        child_env = {to_bytes(k): to_bytes(v) for k, v in env.items()}
    else:
        entries = environment_entries(env)
        if UNDER_WINE:
            reason = windows_cannot_express(arguments, entries, directory)
            if reason:
                raise unittest.SkipTest(reason)
        plan_dir = tempfile.mkdtemp(prefix="zedvarn-plan-")
        executable, arguments, child_env = launch_command(
            binary, arguments, entries, plan_dir, tz=lookup_exact(entries,
                                                                  b"TZ"))

    if isinstance(stdin, bytes):
        stdin_arg = subprocess.PIPE
    elif stdin is None:
        stdin_arg = subprocess.DEVNULL
    else:
        stdin_arg = stdin

    try:
        process = subprocess.Popen(arguments, executable=executable,
                                   env=child_env, cwd=directory,
                                   stdin=stdin_arg, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        stdout_parts, stderr_parts = [], []
        lock = threading.Lock()
        threads = [
            threading.Thread(target=_pump_stdout, daemon=True,
                             args=(process.stdout, stdout_parts,
                                   list(stdout_watches), lock)),
            threading.Thread(target=_pump_stderr, daemon=True,
                             args=(process.stderr, stderr_parts)),
        ]
        if stdin_arg is subprocess.PIPE:
            threads.append(threading.Thread(target=_feed_stdin, daemon=True,
                                            args=(process.stdin, stdin)))
        for thread in threads:
            thread.start()
        try:
            status = process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            for thread in threads:
                thread.join(5)
            raise TimedOut("gateway still running after %.0f s; stdout so far "
                           "%r" % (timeout, b"".join(stdout_parts)[:300]))
        for thread in threads:
            thread.join(timeout)
    finally:
        if plan_dir:
            shutil.rmtree(plan_dir, ignore_errors=True)
    return Result(status, b"".join(stdout_parts), b"".join(stderr_parts),
                  directory)


# ---------------------------------------------------------------------------
# Scripted application server

class Reply:
    """What the scripted server does with one connection.

    read: "stream" (read one request stream strictly), "none", or a number
        of raw bytes to read before going on.
    wait_for_data: with read="none", wait until request bytes have arrived
        (unread) before ending, so that closing makes the kernel reset.
    send: bytes to send after reading, or a function of the decoded
        RequestStream (None unless read="stream") that returns them.
    gate: a threading.Event to wait for after sending, before ending.
    end: "close" (orderly) or "reset" (SO_LINGER 0, the peer sees a reset).
    """

    def __init__(self, read="stream", send=b"", gate=None, end="close",
                 wait_for_data=False):
        self.read = read
        self.send = send
        self.gate = gate
        self.end = end
        self.wait_for_data = wait_for_data


def respond(data):
    return Reply(send=data)


def close_after_reading():
    return Reply()


def reset_after_sending(data, gate=None):
    return Reply(send=data, gate=gate, end="reset")


def close_without_reading(wait_for_data=False):
    return Reply(read="none", wait_for_data=wait_for_data)


def reset_after_reading_bytes(count):
    return Reply(read=count, end="reset")


class Connection:
    """What one connection brought: the raw bytes read, the decoded request
    stream (or the error that refused it), and bytes seen after the stream."""

    def __init__(self):
        self.raw = b""
        self.request = None
        self.error = None
        self.extra = b""
        self.done = threading.Event()


class _RecordingSocket:
    def __init__(self, sock, connection):
        self._sock = sock
        self._connection = connection

    def recv(self, count):
        data = self._sock.recv(count)
        self._connection.raw += data
        return data


class ScriptedServer:
    """A TCP application server on 127.0.0.1, port chosen by the kernel.

    `replies` is one Reply used for every connection, or a list used in
    order (the last one repeats). Use as a context manager; `connections`
    lists what each accepted connection brought.
    """

    def __init__(self, replies=None, host="127.0.0.1", port=0,
                 **stream_limits):
        if replies is None:
            replies = respond(b"Content-type: text/plain\n\nok\n")
        self._replies = replies if isinstance(replies, list) else [replies]
        self._limits = stream_limits
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((host, port))
        self._listener.listen(16)
        self._listener.settimeout(0.05)
        self.host = host
        self.port = self._listener.getsockname()[1]
        self.connections = []
        self._stopping = threading.Event()
        self._workers = []
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()

    def link_line(self, path=b"*", host=None):
        return b"link %s tcp %s %d\n" % (to_bytes(path),
                                         to_bytes(host or self.host), self.port)

    def _reply_for(self, index):
        return self._replies[min(index, len(self._replies) - 1)]

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self._start_worker(sock)

    def _start_worker(self, sock):
        connection = Connection()
        reply = self._reply_for(len(self.connections))
        self.connections.append(connection)
        worker = threading.Thread(target=self._serve, daemon=True,
                                  args=(sock, reply, connection))
        self._workers.append(worker)
        worker.start()

    def _serve(self, sock, reply, connection):
        sock.settimeout(SERVER_TIMEOUT)
        try:
            if reply.read == "stream":
                recording = _RecordingSocket(sock, connection)
                try:
                    connection.request = zedvarn_stream.read_request_stream(
                        recording, **self._limits)
                except (zedvarn_stream.RequestStreamError, OSError) as error:
                    connection.error = error
                    return
                connection.extra = self._peek_extra(sock)
            elif reply.read == "none":
                if reply.wait_for_data:
                    select.select([sock], [], [], SERVER_TIMEOUT)
            else:
                remaining = reply.read
                while remaining > 0:
                    data = sock.recv(min(remaining, 65536))
                    if not data:
                        break
                    connection.raw += data
                    remaining -= len(data)
            data = reply.send
            if callable(data):
                data = data(connection.request)
            if data:
                sock.sendall(data)
            if reply.gate is not None:
                reply.gate.wait(SERVER_TIMEOUT)
        except OSError as error:
            connection.error = error
        finally:
            if reply.end == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
            sock.close()
            connection.done.set()

    @staticmethod
    def _peek_extra(sock):
        """Bytes already waiting after the request stream, left unread."""
        sock.setblocking(False)
        try:
            return sock.recv(65536, socket.MSG_PEEK)
        except OSError:
            return b""
        finally:
            sock.settimeout(SERVER_TIMEOUT)

    def stop(self):
        """Stops accepting; connections still waiting in the listen queue
        are accepted, counted and closed; workers are joined."""
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._thread.join(SERVER_TIMEOUT)
        self._listener.setblocking(False)
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                break
            connection = Connection()
            self.connections.append(connection)
            sock.close()
            connection.done.set()
        self._listener.close()
        for worker in self._workers:
            worker.join(SERVER_TIMEOUT)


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
        if options.get("directory") is None:
            options["directory"] = self.make_directory()
        return run({} if env is None else env, **options)

    def server(self, replies=None, **options):
        server = ScriptedServer(replies, **options)
        server.__enter__()
        self.addCleanup(server.stop)
        return server

    def refused_port(self):
        sock, port = refused_port()
        self.addCleanup(sock.close)
        return port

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


def main():
    unittest.main(module="__main__", verbosity=2)
