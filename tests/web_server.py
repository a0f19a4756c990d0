"""Private web servers and balancers for the end-to-end tests: each one runs
from a directory of its own on a free loopback port, is stopped and reaped
when its suite ends, and shows its logs when a test fails. ServerProcess
starts any of them; start_lighttpd() is the one way to start lighttpd (the
CGI, HAProxy, FastCGI and Python package suites), nginx_configuration() the
one nginx.conf and start_nginx() the one way to start nginx.

A suite finds its server with harness.find_program() and, when it is not
installed, ends through harness.missing_tool(): skipped, unless
ZEDVARN_REQUIRE_TOOLS=1 (as in CI) makes it fail instead.
"""

import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import TESTS_DIR, free_port

# Time limits, so that no failure can hang a test.
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0
# Attempts at a free port: it is found free and then handed to the server,
# and another program may take it in between.
START_ATTEMPTS = 3
# How much of each log a failure shows.
LOG_TAIL = 6000


def accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


def unix_socket_accepts(path):
    """Whether something accepts connections on the Unix socket `path`."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(1.0)
        try:
            sock.connect(path)
            return True
        except OSError:
            return False


def wait_until(condition, timeout, step=0.05):
    """Whether `condition()` came to hold within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


def service_account():
    """(user, group) that a server's workers and CGI programs run as: when
    the tests run as root that is Debian's www-data (Apache refuses to run
    them as root), otherwise the account running the tests."""
    if os.geteuid() == 0:
        for name in ("www-data", "nobody"):
            try:
                user = pwd.getpwnam(name)
            except KeyError:
                continue
            return user.pw_name, grp.getgrgid(user.pw_gid).gr_name
        raise AssertionError("running as root, but there is no www-data or "
                             "nobody account for the web server's workers")
    user = pwd.getpwuid(os.geteuid())
    return user.pw_name, grp.getgrgid(os.getegid()).gr_name


def private_directory(prefix):
    """A new directory of its own under the temporary directory, its real
    path, open for reading to the service account (mkdtemp makes it 0700)."""
    path = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
    os.chmod(path, 0o755)
    return path


def service_directory(path):
    """Makes the directory `path` for files that a server writes after it
    has changed to the service account (logs, upload buffers): owned by
    that account when the tests run as root. Returns `path`."""
    os.makedirs(path, 0o755, exist_ok=True)
    if os.geteuid() == 0:
        user, group = service_account()
        os.chown(path, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
    return path


def read_file(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except (FileNotFoundError, PermissionError):
        return b""


# The web-server guide's block for the gateway under /cgi-bin/ through
# mod_cgi.
LIGHTTPD_CGI_TEMPLATE = os.path.join(TESTS_DIR, "lighttpd", "lighttpd.conf.in")


def lighttpd_cgi_block(cgi_bin):
    """The web-server guide's lighttpd block for the gateway installed in the
    directory `cgi_bin` (as web_cases.install_program puts it there)."""
    with open(LIGHTTPD_CGI_TEMPLATE) as template:
        return template.read().replace("@CGI_BIN_DIR@", cgi_bin)


def lighttpd_configuration(port, document_root, uploads, error_log,
                           block, breakage_log=None, user=None, settings=""):
    """The lighttpd.conf of a private lighttpd: on 127.0.0.1:`port`, its
    messages in `error_log`, request bodies buffered below `uploads`; with
    a `user` ((user, group)) it changes to that account once it has its
    port, with a `breakage_log` its standard error (which the CGI programs
    it starts inherit) goes there. `settings` are further lines of the
    suite's own, `block` is the configuration under test."""
    lines = ['server.document-root = "%s"' % document_root,
             'server.bind = "127.0.0.1"',
             "server.port = %d" % port]
    if user:
        lines += ['server.username = "%s"' % user[0],
                  'server.groupname = "%s"' % user[1]]
    lines.append('server.errorlog = "%s"' % error_log)
    if breakage_log:
        lines.append('server.breakagelog = "%s"' % breakage_log)
    lines.append('server.upload-dirs = ("%s")' % uploads)
    return "\n".join(lines) + "\n" + settings + block


NGINX_TEMPORARY_PATHS = ("client_body", "fastcgi", "proxy", "scgi", "uwsgi")


def nginx_configuration(port, pid_file, error_log, temporary, http="",
                        server="", user=None):
    """The nginx.conf of a private nginx: in the foreground with two
    workers (running as `user`, a (user, group) pair, when given), its pid
    in `pid_file`, its messages down to info in `error_log`, its temporary
    files below `temporary`, and one server on 127.0.0.1:`port`; `http`
    and `server` are the lines its http and server blocks add."""
    temporary_paths = "".join(
        "    %s_temp_path %s;\n" % (name, os.path.join(temporary, name))
        for name in NGINX_TEMPORARY_PATHS)
    return ("daemon off;\n"
            "worker_processes 2;\n"
            "%s"
            "pid %s;\n"
            "error_log %s info;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "%s%s"
            "    server {\n"
            "        listen 127.0.0.1:%d;\n"
            "        server_name 127.0.0.1;\n"
            "%s"
            "    }\n"
            "}\n" % ("user %s %s;\n" % user if user else "", pid_file,
                     error_log, temporary_paths, http, port, server))


class ServerProcess:
    """One private server process, started in its own session so that its
    children (workers, CGI programs) can be found and ended with it.

    `output` is the file that receives its standard output and error;
    `logs` are the other files worth showing when something fails."""

    def __init__(self, name, process, port, output, logs):
        self.name = name
        self.process = process
        self.port = port
        self.output = output
        self.logs = [output] + list(logs)

    @classmethod
    def start(cls, name, prepare, directory, logs=(), ready=None, env=None,
              user=None, group=None, attempts=START_ATTEMPTS, output=None):
        """Starts `name` on a free port in `directory`: `prepare(port)`
        writes what the server needs for that port and returns its command
        line. Its output goes to `output` (by default NAME.out in
        `directory`). The server is up once `ready(port)` holds (by
        default: the port accepts connections on 127.0.0.1); if it exits
        first, another port is tried. Raises AssertionError, with the
        logs, when it never comes up."""
        ready = ready or accepts
        output = output or os.path.join(directory, "%s.out" % name)
        for _ in range(attempts):
            port = free_port()
            command = prepare(port)
            with open(output, "ab") as sink:
                process = subprocess.Popen(
                    command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                    stdout=sink, stderr=subprocess.STDOUT,
                    start_new_session=True, user=user, group=group)
            server = cls(name, process, port, output, logs)
            deadline = time.monotonic() + START_TIMEOUT
            while process.poll() is None and time.monotonic() < deadline:
                if ready(port):
                    return server
                time.sleep(0.05)
            report = server.log_text()
            server.stop()
        raise AssertionError("%s did not start (%s); its logs:\n%s" %
                             (name, " ".join(command), report))

    def running(self):
        return self.process.poll() is None

    def stop(self, sig=signal.SIGTERM):
        """Ends the server with `sig` and reaps it; whatever of its session
        is still alive after it (a CGI program it started, a worker) is
        killed by the session's process group id."""
        group = self.process.pid
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT)
        deadline = time.monotonic() + STOP_TIMEOUT
        while time.monotonic() < deadline:
            try:
                os.killpg(group, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                break
            time.sleep(0.05)

    def log_sizes(self):
        return {path: len(read_file(path)) for path in self.logs}

    def log_text(self, since=None):
        """The logs (what was added after the sizes in `since`, when given),
        each with its name, the end of each when long."""
        parts = []
        for path in self.logs:
            data = read_file(path)[(since or {}).get(path, 0):]
            if len(data) > LOG_TAIL:
                data = b"[...]\n" + data[-LOG_TAIL:]
            if data:
                parts.append("--- %s\n%s" % (path, data.decode("latin-1")))
        return "\n".join(parts) or "(all logs empty)"


class ServerTestCase(unittest.TestCase):
    """Shows the logs of the suite's servers (what they wrote during the
    test) after every test that failed."""

    maxDiff = None
    servers = ()

    @classmethod
    def make_work_directory(cls, prefix):
        """Gives the suite its private directory `cls.work`, removed when
        the suite ends."""
        cls.work = private_directory(prefix)
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        return cls.work

    @classmethod
    def start_server(cls, name, prepare, directory, **options):
        """ServerProcess.start, with the server stopped when the suite ends
        and its logs shown after every test that fails."""
        server = ServerProcess.start(name, prepare, directory, **options)
        cls.addClassCleanup(server.stop)
        cls.servers = list(cls.servers) + [server]
        return server

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        sizes = [(server, server.log_sizes()) for server in self.servers]
        outcome = super().run(result)
        if len(result.failures) + len(result.errors) > before:
            for server, since in sizes:
                print("\n=== %s logs during %s\n%s" %
                      (server.name, self.id(), server.log_text(since)),
                      file=sys.stderr, flush=True)
        return outcome


def start_lighttpd(suite, block, directory=None, settings="", service=True):
    """A private lighttpd of the ServerTestCase `suite` (stopped with the
    suite, its logs shown after a failed test) with `block`, the
    configuration under test, and `settings` (see lighttpd_configuration),
    run from `directory` (default the suite's work directory): documents
    in htdocs/, uploads in uploads/, logs in logs/. Returns its
    ServerProcess, with `error_log` and `breakage_log`.

    service: as Debian's lighttpd runs, as the service account, with the
    standard error of its CGI programs in logs/cgi-stderr.log (the CGI
    suites). Without it lighttpd keeps the tests' account, and the FastCGI
    applications that it starts itself write their standard error to its
    output; `breakage_log` is then None."""
    lighttpd = harness.require_tool("lighttpd")
    directory = directory or suite.work
    document_root = os.path.join(directory, "htdocs")
    os.mkdir(document_root, 0o755)
    uploads = service_directory(os.path.join(directory, "uploads"))
    logs = service_directory(os.path.join(directory, "logs"))
    error_log = os.path.join(logs, "error.log")
    breakage_log = os.path.join(logs, "cgi-stderr.log") if service else None
    configuration = os.path.join(directory, "lighttpd.conf")

    def prepare(port):
        with open(configuration, "w") as conf:
            conf.write(lighttpd_configuration(
                port, document_root, uploads, error_log, block,
                breakage_log=breakage_log,
                user=service_account() if service else None,
                settings=settings))
        return [lighttpd, "-D", "-f", configuration]

    server = suite.start_server("lighttpd", prepare, directory,
                                logs=[error_log] + ([breakage_log]
                                                    if service else []))
    server.error_log = error_log
    server.breakage_log = breakage_log
    return server


def start_nginx(suite, directory, server, http=""):
    """A private nginx of the ServerTestCase `suite` (stopped with the suite,
    its logs shown after a failed test), run from `directory` with
    nginx_configuration()'s lines `http` and `server` and a copy of
    Debian's fastcgi_params beside its nginx.conf; as root its workers run
    as root, so that they reach the suite's private directories. Returns
    its ServerProcess, with `error_log`."""
    nginx = harness.require_tool("nginx")
    shutil.copy("/etc/nginx/fastcgi_params",
                os.path.join(directory, "fastcgi_params"))
    error_log = os.path.join(directory, "nginx-error.log")
    temporary = os.path.join(directory, "nginx-temp")
    os.mkdir(temporary)
    configuration = os.path.join(directory, "nginx.conf")
    is_root = hasattr(os, "geteuid") and os.geteuid() == 0

    def prepare(port):
        with open(configuration, "w") as conf:
            conf.write(nginx_configuration(
                port, os.path.join(directory, "nginx.pid"), error_log,
                temporary, user=("root", "root") if is_root else None,
                http=http, server=server))
        return [nginx, "-p", directory, "-c", configuration, "-e", error_log]

    server_process = suite.start_server("nginx", prepare, directory,
                                        logs=[error_log])
    server_process.error_log = error_log
    return server_process
