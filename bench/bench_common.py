"""What the benchmark drivers (run, fcgi_run, wsgi_run, asgi_run) share: a
free loopback port, waiting for a server, a private lighttpd or nginx, the
search for an interpreter that has Debian's Python packages, a run of wrk
and the CPU time of process trees from /proc.

The drivers import nothing from the tests (tests/, python/tests/): a
benchmark measures, a test asserts, and each side keeps its own helpers.
Standard library only.
"""

import os
import re
import socket
import subprocess
import sys
import shutil
import signal
import time
import urllib.error
import urllib.request


TICKS = os.sysconf("SC_CLK_TCK")


class RunFailure(Exception):
    """A contender or a helper did not run as it must."""


def stop_on_sigterm():
    """Makes SIGTERM end the run as Ctrl-C does, through the driver's
    cleanup. Once: a second SIGTERM or SIGINT (as `timeout` and a shell's
    kill both send) is ignored, so that it cannot cut the cleanup short
    and leave servers running."""
    def stop(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)


def free_port():
    """A loopback port that nothing listens on at the moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, seconds=10):
    """Whether 127.0.0.1:`port` (or the Unix socket at the path `port`)
    accepts a connection within `seconds`, while `process` (the server) is
    still running."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            if isinstance(port, str):
                with socket.socket(socket.AF_UNIX) as unix:
                    unix.settimeout(1)
                    unix.connect(port)
                return True
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_for_answer(url, process=None, seconds=15):
    """(status, body) of the first successful answer to a GET of `url`
    within `seconds` (while `process`, when given, is still running): the
    servers behind a web server may still be starting, so an error status
    is retried too. RunFailure, with the last error, when none comes."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline and (process is None or
                                           process.poll() is None):
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            last = f"status {error.code}: {error.read()[:300]!r}"
        except OSError as error:
            last = error
        time.sleep(0.1)
    raise RunFailure(f"{url} did not answer: {last}")


def start_lighttpd(work, document_root, settings, processes):
    """Starts a private lighttpd on a free loopback port: its configuration
    work/lighttpd.conf (`settings`, lines after the document root, address,
    port, error log and connection limit), its error log
    work/lighttpd-error.log. The process is appended to `processes`, for
    the caller to stop. Returns (process, port); RunFailure, with the error
    log, when it does not come up."""
    port = free_port()
    config = os.path.join(work, "lighttpd.conf")
    error_log = os.path.join(work, "lighttpd-error.log")
    with open(config, "w") as out:
        out.write(f'server.document-root = "{document_root}"\n'
                  f'server.bind = "127.0.0.1"\n'
                  f'server.port = {port}\n'
                  f'server.errorlog = "{error_log}"\n'
                  f'server.max-connections = 1024\n' + settings)
    lighttpd = subprocess.Popen(
        [find_lighttpd(), "-D", "-f", config], cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    processes.append(lighttpd)
    if not wait_for_port(port, lighttpd):
        try:
            with open(error_log, errors="replace") as log_file:
                shown = log_file.read()
        except OSError:
            shown = "(no error log)"
        raise RunFailure("lighttpd did not start:\n" + shown)
    return lighttpd, port


NGINX_TEMPORARY_PATHS = ("client_body", "fastcgi", "proxy", "scgi", "uwsgi")


def start_nginx(work, workers, http, server, processes):
    """Starts a private nginx on a free loopback port: `workers` worker
    processes, no access log, its configuration work/nginx.conf with the
    lines `http` in its http block and `server` in its one server block,
    its error log (warnings and worse) work/nginx-error.log and its
    temporary files under work/nginx-temp. The process (the master, in the
    foreground) is appended to `processes`, for the caller to stop.
    Returns (process, port); RunFailure, with the error log, when it does
    not come up."""
    port = free_port()
    config = os.path.join(work, "nginx.conf")
    error_log = os.path.join(work, "nginx-error.log")
    temporary = "".join(
        f"    {name}_temp_path {os.path.join(work, 'nginx-temp', name)};\n"
        for name in NGINX_TEMPORARY_PATHS)
    with open(config, "w") as out:
        out.write(f"daemon off;\n"
                  f"worker_processes {workers};\n"
                  f"pid {os.path.join(work, 'nginx.pid')};\n"
                  f"error_log {error_log} warn;\n"
                  f"events {{ worker_connections 4096; }}\n"
                  f"http {{\n"
                  f"    access_log off;\n"
                  f"{temporary}{http}"
                  f"    server {{\n"
                  f"        listen 127.0.0.1:{port};\n"
                  f"{server}"
                  f"    }}\n"
                  f"}}\n")
    os.makedirs(os.path.join(work, "nginx-temp"), exist_ok=True)
    nginx = subprocess.Popen(
        [find_nginx(), "-e", error_log, "-p", work, "-c", config], cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    processes.append(nginx)
    if not wait_for_port(port, nginx):
        try:
            with open(error_log, errors="replace") as log_file:
                shown = log_file.read()
        except OSError:
            shown = "(no error log)"
        raise RunFailure("nginx did not start:\n" + shown)
    return nginx, port


def find_nginx():
    """nginx's path (Debian installs it in /usr/sbin), or None."""
    return find_sbin_program("nginx")


def find_lighttpd():
    """lighttpd's path (Debian installs it in /usr/sbin), or None."""
    return find_sbin_program("lighttpd")


def find_sbin_program(name):
    """The path of the program `name`, also when it lies in /usr/sbin or
    /usr/local/sbin, which need not be on PATH; None without one."""
    found = shutil.which(name)
    if found:
        return found
    for directory in ("/usr/sbin", "/usr/local/sbin"):
        candidate = os.path.join(directory, name)
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def python_with(*modules):
    """An interpreter (3.11 or later) that can import `modules`: Debian's
    /usr/bin/python3, whose python3-* packages no other interpreter sees,
    or this one; None without one."""
    for candidate in ("/usr/bin/python3", sys.executable):
        if not os.path.exists(candidate):
            continue
        check = subprocess.run(
            [candidate, "-c", "import sys; assert sys.version_info >= "
             "(3, 11); import " + ", ".join(modules)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if check.returncode == 0:
            return candidate
    return None


def wrk(url, seconds, connections):
    """(requests per second, median latency ms, requests, failed)."""
    threads = min(2, connections)
    result = subprocess.run(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
         "--latency", url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True, timeout=seconds + 60)
    output = result.stdout
    rate = re.search(r"Requests/sec:\s+([0-9.]+)", output)
    total = re.search(r"^\s*(\d+) requests in", output, re.M)
    median = re.search(r"^\s+50%\s+([0-9.]+)(us|ms|s)\b", output, re.M)
    failed = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)",
                                            output))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write "
                       r"(\d+), timeout (\d+)", output)
    if errors:
        failed += sum(int(n) for n in errors.groups())
    if result.returncode != 0 or not rate or not median or not total:
        raise RunFailure("wrk against %s failed:\n%s" % (url, output))
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[median.group(2)]
    return (float(rate.group(1)), float(median.group(1)) * scale,
            int(total.group(1)), failed)


def process_table():
    """{pid: (parent, CPU seconds of its own and of its reaped children)}
    of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        table[int(entry)] = (int(fields[1]), sum(
            int(field) for field in fields[11:15]) / TICKS)
    return table


def tree_cpu(table, root):
    """CPU seconds of `root` and every process below it. A process counts
    its own time and its reaped children's; a live child counts once, as
    itself."""
    total, pending = 0.0, [root]
    while pending:
        pid = pending.pop()
        if pid in table:
            total += table[pid][1]
        pending += [child for child, (parent, _) in table.items()
                    if parent == pid]
    return total
