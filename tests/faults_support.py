"""Running the gateway in conditions that the plain harness run does not
make: a standard descriptor closed or a broken pipe for standard output, a
body fed and a response taken as streams, the peak memory of the run; and a
threaded TCP server whose connections a test handles with its own function.
"""

import hashlib
import os
import select
import signal
import socket
import subprocess
import sys
import shutil
import tempfile
import threading
import time
import types
import unittest

import harness

SPAWNER = os.path.join(harness.TESTS_DIR, "spawn_measured.py")

# Options a sanitizer build obeys. The gateway runs with an exact
# environment, so those of this test's own environment are handed on
# explicitly (the build has defaults of its own for a run without them).
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS")


def is_sanitizer_build(binary=None):
    with open(binary or harness.BINARY, "rb") as file:
        return b"__asan_init" in file.read()


def gateway_env(env):
    """`env` (a dict, in order) followed by the sanitizer options set for
    this test."""
    combined = dict(env)
    combined.update((name, os.environ[name]) for name in SANITIZER_OPTIONS
                    if name in os.environ)
    return combined


class Outcome(harness.Result):
    """A harness Result plus what this runner measures: `stdout_length` and
    `stdout_sha256` (also when the bytes were not kept: `stdout` is then
    None), `max_rss_kb` (peak resident set size of the gateway) and
    `seconds` (wall time)."""

    def __repr__(self):
        shown = (self.stdout[:300] if self.stdout is not None else
                 "%d bytes, not kept" % self.stdout_length)
        return "Outcome(status=%r, stdout=%r, stderr=%r)" % (
            self.status, shown, self.stderr[:300])


def _feed(stream, chunks):
    try:
        for chunk in chunks:
            stream.write(chunk)
    except OSError:
        pass  # the gateway need not read all of it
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


def run(env, directory, config=None, stdin=b"", stdout="keep",
        stderr="keep", program=harness.PROGRAM, binary=None,
        timeout=harness.RUN_TIMEOUT, stdout_watches=()):
    """Runs the gateway once in `directory` and returns an Outcome.

    env: a dict, the exact environment in order (sanitizer options are not
        added here; see gateway_env).
    stdin: bytes; an iterable of byte chunks, fed as the gateway reads;
        None for /dev/null; an open descriptor (int), handed over as it is;
        "closed" to start the gateway with fd 0 closed.
    stdout: "keep" (the bytes are kept), "digest" (only counted and hashed),
        "closed" (fd 1 closed at the start) or "broken" (a pipe whose read
        end is already closed).
    stderr: "keep" or "closed" (fd 2 closed at the start; `stderr` is then
        what the spawner itself wrote, normally nothing).
    A run still going after `timeout` seconds is killed: harness.TimedOut.
    """
    binary = binary or harness.BINARY
    directory = os.path.realpath(harness.to_bytes(directory))
    entries = [harness.to_bytes(k) + b"=" + harness.to_bytes(v)
               for k, v in env.items()]
    program_arguments = [harness.to_bytes(program)]
    if harness.UNDER_WINE:
        reason = harness.windows_cannot_express(program_arguments, entries,
                                                directory)
        if reason:
            raise unittest.SkipTest(reason)
    if config is not None:
        with open(os.path.join(directory, b"zedvarn.cnf"), "wb") as file:
            file.write(config)
    plan_dir = tempfile.mkdtemp(prefix="zedvarn-plan-")
    try:
        return _run(directory, stdin, stdout, stderr, binary,
                    program_arguments, entries, plan_dir, timeout,
                    stdout_watches)
    finally:
        shutil.rmtree(plan_dir, ignore_errors=True)


def _run(directory, stdin, stdout, stderr, binary, program_arguments,
         entries, plan_dir, timeout, stdout_watches):
    actions = ["close:%d" % descriptor for descriptor, mode
               in enumerate([stdin, stdout, stderr]) if mode == "closed"]
    if harness.UNDER_WINE:
        # The spawner starts Wine, whose launcher starts the gateway, without
        # the handles of the streams that are to be closed.
        withheld = [int(action.split(":")[1]) for action in actions]
        actions = []
        executable, arguments, wine_env = harness.launch_command(
            binary, program_arguments, entries, plan_dir,
            tz=harness.lookup_exact(entries, b"TZ"), withheld=withheld)
        start = [str(len(arguments)), executable] + arguments + [
            harness.to_bytes(name) + b"=" + harness.to_bytes(value)
            for name, value in wine_env.items()]
    else:
        start = ["1", binary] + program_arguments + entries
    report_read, report_write = os.pipe()
    passed = [report_write]
    if isinstance(stdin, int):
        # Handed over by the spawner: Python would refuse to start with
        # some kinds of standard input, a directory for one.
        passed.append(stdin)
        actions.append("dup:%d:0" % stdin)
    arguments = [sys.executable, "-I", "-S", SPAWNER, str(report_write),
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

    start = time.monotonic()
    try:
        launcher = subprocess.Popen(arguments, env={}, cwd=directory,
                                    stdin=stdin_arg, stdout=stdout_arg,
                                    stderr=subprocess.PIPE,
                                    pass_fds=passed)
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

    deadline = start + timeout
    try:
        first = _read_line(report_read, deadline)
        pid = int(first.split()[1]) if first else None
        try:
            launcher.wait(max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            if pid is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            launcher.wait(5)
            raise harness.TimedOut("gateway still running after %.0f s" %
                                   timeout)
        last = _read_line(report_read, time.monotonic() + 5)
    finally:
        os.close(report_read)
        for thread in threads:
            thread.join(timeout)
    seconds = time.monotonic() - start
    if launcher.returncode != 0 or not last or not last.startswith(b"exit "):
        raise AssertionError("spawning the gateway failed: %r %r" %
                             (launcher.returncode, b"".join(stderr_parts)))
    _, wait_status, max_rss = last.split()
    outcome = Outcome(os.waitstatus_to_exitcode(int(wait_status)),
                      stdout_state["bytes"], b"".join(stderr_parts),
                      directory)
    outcome.stdout_length = stdout_state["length"]
    outcome.stdout_sha256 = stdout_state["sha256"]
    outcome.max_rss_kb = int(max_rss)
    outcome.seconds = seconds
    return outcome


def spawner_floor_kb():
    """The peak memory reported for a program that does nothing: the floor
    under every figure that run() measures."""
    true = "/bin/true"
    report_read, report_write = os.pipe()
    launcher = subprocess.Popen(
        [sys.executable, "-I", "-S", SPAWNER, str(report_write), "-", "1",
         true, true], env={}, pass_fds=[report_write])
    os.close(report_write)
    launcher.wait(harness.RUN_TIMEOUT)
    data = os.read(report_read, 4096)
    os.close(report_read)
    return int(data.split()[-1])


class SessionServer:
    """A threaded TCP server on 127.0.0.1, port chosen by the kernel, that
    hands each accepted connection to `session(sock, record)` on a thread of
    its own. `records` holds one namespace per connection; `error` is the
    exception that ended the session, if any. Connections still waiting in
    the listen queue at stop() are accepted, counted and closed."""

    def __init__(self, session, backlog=64, receive_buffer=None):
        self._session = session
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            # Taken over by accepted sockets; set before listening so that
            # the window offered in the handshake already reflects it.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                      receive_buffer)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(backlog)
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self.records = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._workers = []
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def link_line(self, path=b"*"):
        return b"link %s tcp 127.0.0.1 %d\n" % (path, self.port)

    def _new_record(self):
        record = types.SimpleNamespace(error=None, done=threading.Event())
        with self._lock:
            self.records.append(record)
        return record

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            record = self._new_record()
            worker = threading.Thread(target=self._serve, daemon=True,
                                      args=(sock, record))
            self._workers.append(worker)
            worker.start()

    def _serve(self, sock, record):
        sock.settimeout(harness.SERVER_TIMEOUT)
        try:
            self._session(sock, record)
        except Exception as error:  # kept for the test to look at
            record.error = error
        finally:
            sock.close()
            record.done.set()

    def stop(self):
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._thread.join(harness.SERVER_TIMEOUT)
        self._listener.setblocking(False)
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                break
            self._new_record().done.set()
            sock.close()
        self._listener.close()
        for worker in self._workers:
            worker.join(harness.SERVER_TIMEOUT)
