"""The Debian package on the machine itself: lintian, then a real install
with dpkg (the Python modules byte-compiled, the units clean for
systemd-analyze verify, with the installing guide's drop-in), requests
through a private lighttpd started with Debian's own CGI configuration
(/usr/lib/cgi-bin under /cgi-bin/) and the guide's breakagelog line against
the installed files, to the example server and to the installed
zedvarn-wsgi and zedvarn-asgi, an error line that arrives in that log, zedvarn-check on the
installed configuration, and the removal, which must leave nothing behind
but the conffile, no compiled module either (and the purge not even the
conffile).

It installs into the system, so it runs as root and only where the package
is not installed already: CI runs it after `cmake --workflow --preset
package`. Usage: /usr/bin/python3 packaging/install_test.py PACKAGE.deb
"""

import glob
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = None  # set from the command line
NAME = "zedvarn"
CGI_PROGRAM = "/usr/lib/cgi-bin/zedvarn"
CGI_CONFIGURATION = "/usr/lib/cgi-bin/zedvarn.cnf"
CONFFILE = "/etc/zedvarn/zedvarn.cnf"
DEBIAN_CGI_SNIPPET = "/etc/lighttpd/conf-available/10-cgi.conf"
ECHO_SERVER = "/usr/share/doc/zedvarn/examples/echo_server.py"
WSGI_SERVER = "/usr/bin/zedvarn-wsgi"
ASGI_SERVER = "/usr/bin/zedvarn-asgi"
PYTHON_PACKAGE = "/usr/lib/python3/dist-packages/zedvarn"
UNITS = "/usr/lib/systemd/system"
INSTALLING_GUIDE = os.path.join(SOURCE, "docs", "installing.md")
# A WSGI application for zedvarn-wsgi, as the guide's myapp:app (and, for
# the unit, myapp's application).
APPLICATION = """\
def app(environ, start_response):
    body = b"myapp saw " + environ["PATH_INFO"].encode("latin-1")
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]


application = app
"""
# An ASGI application for zedvarn-asgi, as the guide's myapp:app, with a
# lifespan.
ASGI_APPLICATION = """\
async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while (await receive())["type"] != "lifespan.shutdown":
            await send({"type": "lifespan.startup.complete"})
        await send({"type": "lifespan.shutdown.complete"})
        return
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body",
                "body": b"asgi app saw " + scope["path"].encode()})
"""
# Every wait is bounded.
COMMAND_TIMEOUT = 120
DPKG_LOCK_WAIT = 300
START_TIMEOUT = 10
HTTP_TIMEOUT = 20


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True,
                          timeout=COMMAND_TIMEOUT, **options)


def dpkg(*arguments):
    """dpkg, waiting (boundedly) while another process holds its lock."""
    deadline = time.monotonic() + DPKG_LOCK_WAIT
    while True:
        done = run(["dpkg", *arguments])
        locked = "lock" in done.stderr and done.returncode != 0
        if not locked or time.monotonic() > deadline:
            return done
        time.sleep(5)


def package_state():
    done = run(["dpkg-query", "-W", "-f", "${db:Status-Status}", NAME])
    return done.stdout if done.returncode == 0 else "not-installed"


def package_paths():
    """Every path in the package, as installed (no leading '.')."""
    contents = run(["dpkg-deb", "-c", PACKAGE]).stdout.splitlines()
    paths = []
    for line in contents:
        path = line.split(None, 5)[5].split(" -> ")[0]
        paths.append(path[1:].rstrip("/") or "/")
    return paths


def guide_block(opening):
    """The text of the installing guide's fenced block whose first line
    starts with `opening`."""
    with open(INSTALLING_GUIDE) as guide:
        text = guide.read()
    for block in re.findall(r"^```\S*\n(.*?)^```$", text, re.M | re.S):
        if block.startswith(opening):
            return block
    raise AssertionError("the installing guide has no block starting %r"
                         % opening)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class InstalledPackage(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs a package: run as root")
        if package_state() != "not-installed":
            raise AssertionError("%s is already installed (%s); this test "
                                 "only runs where it is not"
                                 % (NAME, package_state()))
        cls.paths = package_paths()
        existing = [p for p in cls.paths if os.path.lexists(p) and
                    not os.path.isdir(p)]
        if existing:
            raise AssertionError("files of the package already exist: %r"
                                 % existing)

    def tearDown(self):
        # Whatever happened, the machine is left without the package.
        if package_state() != "not-installed":
            dpkg("--purge", NAME)

    def test_lintian_is_clean(self):
        lintian = shutil.which("lintian")
        if lintian is None:
            self.fail("lintian is not installed")
        done = run([lintian, "--pedantic", "--display-info",
                    "--display-experimental", "--fail-on",
                    "error,warning,info,pedantic,experimental", PACKAGE])
        findings = [line for line in done.stdout.splitlines()
                    if not line.startswith("N:")]
        self.assertEqual((done.returncode, findings), (0, []), done.stderr)

    def test_control_fields(self):
        fields = run(["dpkg-deb", "-f", PACKAGE, "Depends", "Pre-Depends"])
        # Linked statically: nothing at run time, not even the C library.
        self.assertEqual(fields.stdout.strip(), "")
        extracted = tempfile.mkdtemp(prefix="zedvarn-control-")
        self.addCleanup(shutil.rmtree, extracted)
        run(["dpkg-deb", "-e", PACKAGE, extracted])
        with open(os.path.join(extracted, "conffiles")) as f:
            self.assertEqual(f.read(), CONFFILE + "\n")

    def test_install_request_remove(self):
        done = dpkg("--install", PACKAGE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(package_state(), "installed")

        self.check_layout()
        self.check_python_modules_compiled()
        self.check_units()
        self.check_checker()
        self.check_request_through_lighttpd()

        done = dpkg("--remove", NAME)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(package_state(), "config-files")
        left = [p for p in self.paths
                if os.path.lexists(p) and not os.path.isdir(p)]
        self.assertEqual(left, [CONFFILE])
        # The directories of its own went with the files, but the
        # conffile's; the compiled modules went before them.
        self.assertFalse(os.path.exists("/usr/share/doc/zedvarn"))
        self.assertEqual(glob.glob(PYTHON_PACKAGE + "*"), [])

        done = dpkg("--purge", NAME)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(package_state(), "not-installed")
        self.assertFalse(os.path.lexists(CONFFILE))
        self.assertFalse(os.path.exists(os.path.dirname(CONFFILE)))

    def check_layout(self):
        for program in (CGI_PROGRAM, "/usr/bin/zedvarn-check",
                        "/usr/bin/zedvarn-fcgi", WSGI_SERVER, ASGI_SERVER):
            self.assertTrue(os.access(program, os.X_OK), program)
        self.assertEqual(shutil.which("zedvarn-check"),
                         "/usr/bin/zedvarn-check")
        self.assertEqual(os.readlink(CGI_CONFIGURATION), CONFFILE)
        guides = ["docs/" + name for name in
                  os.listdir(os.path.join(SOURCE, "docs"))]
        for document in ["README.md", "copyright", "changelog.gz",
                         "examples/echo_server.py",
                         "examples/zedvarn_stream.py",
                         "python/README.md"] + guides:
            self.assertTrue(os.path.isfile(
                os.path.join("/usr/share/doc/zedvarn", document)), document)
        for module in ["__init__.py", "stream.py", "wsgi/__main__.py",
                       "asgi/__main__.py"]:
            self.assertTrue(os.path.isfile(os.path.join(
                "/usr/lib/python3/dist-packages/zedvarn", module)), module)
        for page in ["man8/zedvarn.8.gz", "man8/zedvarn-check.8.gz",
                     "man8/zedvarn-fcgi.8.gz", "man8/zedvarn-wsgi.8.gz",
                     "man8/zedvarn-asgi.8.gz",
                     "man5/zedvarn.cnf.5.gz"]:
            self.assertTrue(os.path.isfile(
                os.path.join("/usr/share/man", page)), page)
        status = run(["dpkg-query", "-W", "-f", "${Conffiles}", NAME]).stdout
        self.assertIn(CONFFILE, status)

    def check_python_modules_compiled(self):
        # py3compile on configuration: a compiled file for every module,
        # so that a run as root writes none that dpkg does not know of.
        modules = glob.glob(PYTHON_PACKAGE + "/**/*.py", recursive=True)
        self.assertGreater(len(modules), 3)
        for module in modules:
            directory, name = os.path.split(module)
            compiled = glob.glob(os.path.join(
                directory, "__pycache__", name[:-3] + ".cpython-*.pyc"))
            self.assertTrue(compiled, module)

    def check_units(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.fail("systemd-analyze is not installed (Debian package "
                      "systemd)")
        units = [os.path.join(UNITS, name) for name in
                 ("zedvarn-fcgi.socket", "zedvarn-fcgi.service",
                  "zedvarn-wsgi@myapp.service",
                  "zedvarn-asgi@main.service")]
        done = run([analyze, "verify"] + units)
        self.assertEqual((done.returncode, done.stdout + done.stderr),
                         (0, ""))
        # With the installing guide's drop-in for the instance.
        drop_in = "/etc/systemd/system/zedvarn-wsgi@myapp.service.d"
        self.assertFalse(os.path.exists(drop_in))
        os.makedirs(drop_in)
        self.addCleanup(shutil.rmtree, drop_in)
        with open(os.path.join(drop_in, "local.conf"), "w") as conf:
            conf.write(guide_block("[Service]\n"))
        done = run([analyze, "verify", units[2]])
        self.assertEqual((done.returncode, done.stdout + done.stderr),
                         (0, ""))

    def check_checker(self):
        # The shipped file is clean, read directly and through the link.
        for location, label in [("/etc/zedvarn", CONFFILE),
                                ("/usr/lib/cgi-bin", CGI_CONFIGURATION)]:
            done = run(["zedvarn-check", location])
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn("%s:13: route * tcp 127.0.0.1 9000 " % label,
                          done.stdout)

    def check_request_through_lighttpd(self):
        lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
        if not os.access(lighttpd, os.X_OK):
            self.fail("lighttpd is not installed")
        work = tempfile.mkdtemp(prefix="zedvarn-package-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        processes = []
        self.addCleanup(lambda: [stop(p) for p in reversed(processes)])

        # The installed example server, on a port the kernel chooses, and
        # the conffile edited as an administrator would, to point at it.
        echo = subprocess.Popen(
            ["/usr/bin/python3", ECHO_SERVER, "--host", "127.0.0.1",
             "--port", "0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        processes.append(echo)
        self.addCleanup(echo.stdout.close)
        echo_port = int(echo.stdout.readline())
        with open(CONFFILE) as f:
            shipped = f.read()
        with open(CONFFILE, "w") as f:
            f.write(shipped.replace("127.0.0.1  9000", "127.0.0.1  %d"
                                    % echo_port))
        done = run(["zedvarn-check", "--connect", "--path", "/hello",
                    "/usr/lib/cgi-bin"])
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn(": connect 127.0.0.1 %d: reachable at 127.0.0.1"
                      % echo_port, done.stdout)

        # Debian's own CGI block for lighttpd, as `lighty-enable-mod cgi`
        # enables it, run as the web server's user.
        error_log = os.path.join(work, "error.log")
        breakage_log = os.path.join(work, "breakage.log")
        # The installing guide's line, with this test's log in its place.
        breakage_line = guide_block("server.breakagelog = ").replace(
            "/var/log/lighttpd/breakage.log", breakage_log)
        for log in (error_log, breakage_log):
            open(log, "w").close()
        user = "www-data"
        try:
            entry = pwd.getpwnam(user)
            for log in (error_log, breakage_log):
                os.chown(log, entry.pw_uid, entry.pw_gid)
            as_user = 'server.username = "%s"\nserver.groupname = "%s"\n' % (
                user, user)
        except KeyError:
            as_user = ""
        if os.path.isfile(DEBIAN_CGI_SNIPPET):
            cgi_block = 'include "%s"\n' % DEBIAN_CGI_SNIPPET
        else:
            self.fail("%s is missing" % DEBIAN_CGI_SNIPPET)
        for _ in range(3):
            port = free_port()
            configuration = os.path.join(work, "lighttpd.conf")
            with open(configuration, "w") as conf:
                conf.write('server.document-root = "%s"\n'
                           'server.bind = "127.0.0.1"\n'
                           "server.port = %d\n"
                           'server.errorlog = "%s"\n'
                           '%s%s'
                           'server.modules += ("mod_alias")\n'
                           "%s" % (work, port, error_log, breakage_line,
                                   as_user, cgi_block))
            web = subprocess.Popen([lighttpd, "-D", "-f", configuration],
                                   stdin=subprocess.DEVNULL, cwd=work)
            processes.append(web)
            deadline = time.monotonic() + START_TIMEOUT
            while web.poll() is None and time.monotonic() < deadline:
                if accepts(port):
                    break
                time.sleep(0.05)
            if web.poll() is None and accepts(port):
                break
            stop(web)
        else:
            with open(error_log) as f:
                self.fail("lighttpd did not start:\n" + f.read())

        def request(method, url, body=None):
            connection = http.client.HTTPConnection("127.0.0.1", port,
                                                    timeout=HTTP_TIMEOUT)
            try:
                connection.request(method, url, body=body)
                response = connection.getresponse()
                return response.status, response.read()
            finally:
                connection.close()

        status, page = request("GET", "/cgi-bin/zedvarn/hello?x=1")
        self.assertEqual(status, 200, page)
        self.assertIn(b"<h1>Request keys</h1>", page)
        self.assertIn(b"/hello", page)
        body = bytes(range(256)) * 40
        status, echoed = request("POST", "/cgi-bin/zedvarn/echo", body)
        self.assertEqual((status, echoed), (200, body))
        # The configuration beside the program is never served.
        status, page = request("GET", "/cgi-bin/zedvarn.cnf")
        self.assertNotEqual(status, 200)
        self.assertNotIn(b"link", page)
        # No warning or error of the gateway in the CGI programs' log (the
        # refused attempt to run zedvarn.cnf as a program is lighttpd's).
        with open(breakage_log) as f:
            self.assertEqual([line for line in f
                              if line.startswith(CGI_PROGRAM + ":")], [])

        # The guide's Python recipe, zedvarn-wsgi on the port of the route,
        # run as root in the application's directory.
        command = re.search(r"^cd /srv/myapp && (zedvarn-wsgi .*)$",
                            guide_block("cd /srv/myapp && zedvarn-wsgi "),
                            re.M).group(1).split()
        application = os.path.join(work, "myapp")
        os.mkdir(application)
        with open(os.path.join(application, "myapp.py"), "w") as f:
            f.write(APPLICATION)
        wsgi_port = free_port()
        self.assertEqual(command[-2:], ["--bind", "127.0.0.1:9000"])
        wsgi = subprocess.Popen(
            [WSGI_SERVER] + command[1:-1] + ["127.0.0.1:%d" % wsgi_port],
            cwd=application, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"PATH": "/usr/bin:/bin"})
        processes.append(wsgi)
        deadline = time.monotonic() + START_TIMEOUT
        while wsgi.poll() is None and not accepts(wsgi_port):
            self.assertLess(time.monotonic(), deadline, "zedvarn-wsgi")
            time.sleep(0.05)
        with open(CONFFILE, "w") as f:
            f.write(shipped.replace("127.0.0.1  9000", "127.0.0.1  %d"
                                    % wsgi_port))
        status, page = request("GET", "/cgi-bin/zedvarn/orders")
        self.assertEqual((status, page), (200, b"myapp saw /orders"))

        # With the server gone, the gateway's error line arrives in the
        # breakage log.
        stop(wsgi)
        status, page = request("GET", "/cgi-bin/zedvarn/orders")
        self.assertEqual(status, 503, page)
        line = ("%s: error 4: Unable to connect to host '127.0.0.1' at port "
                "%d, errno 111.\n" % (CGI_PROGRAM, wsgi_port))
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            with open(breakage_log) as f:
                if line in f.readlines():
                    break
            self.assertLess(time.monotonic(), deadline,
                            "no error line in the breakage log")
            time.sleep(0.05)

        # The guide's line for zedvarn-asgi, with an ASGI myapp:app.
        command = re.search(r"^cd /srv/myapp && (zedvarn-asgi .*)$",
                            guide_block("cd /srv/myapp && zedvarn-asgi "),
                            re.M).group(1).split()
        self.assertEqual(command[-2:], ["--bind", "127.0.0.1:9000"])
        asgi_application = os.path.join(work, "myapp-asgi")
        os.mkdir(asgi_application)
        with open(os.path.join(asgi_application, "myapp.py"), "w") as f:
            f.write(ASGI_APPLICATION)
        asgi_port = free_port()
        asgi = subprocess.Popen(
            [ASGI_SERVER] + command[1:-1] + ["127.0.0.1:%d" % asgi_port],
            cwd=asgi_application, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"PATH": "/usr/bin:/bin"})
        processes.append(asgi)
        deadline = time.monotonic() + START_TIMEOUT
        while asgi.poll() is None and not accepts(asgi_port):
            self.assertLess(time.monotonic(), deadline, "zedvarn-asgi")
            time.sleep(0.05)
        with open(CONFFILE, "w") as f:
            f.write(shipped.replace("127.0.0.1  9000", "127.0.0.1  %d"
                                    % asgi_port))
        status, page = request("GET", "/cgi-bin/zedvarn/orders")
        self.assertEqual((status, page), (200, b"asgi app saw /orders"))
        stop(asgi)
        self.assertEqual(asgi.returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: %s PACKAGE.deb" % sys.argv[0])
    PACKAGE = os.path.abspath(sys.argv.pop())
    unittest.main()
