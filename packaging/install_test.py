"""The Debian package on the machine itself: lintian, then a real install
with dpkg, a request through a private lighttpd started with Debian's own
CGI configuration (/usr/lib/cgi-bin under /cgi-bin/) against the installed
files, zedvarn-check on the installed configuration, and the removal, which
must leave nothing behind but the conffile (and the purge not even that).

It installs into the system, so it runs as root and only where the package
is not installed already: CI runs it after `cmake --workflow --preset
package`. Usage: /usr/bin/python3 packaging/install_test.py PACKAGE.deb
"""

import http.client
import os
import pwd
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
        self.check_checker()
        self.check_request_through_lighttpd()

        done = dpkg("--remove", NAME)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(package_state(), "config-files")
        left = [p for p in self.paths
                if os.path.lexists(p) and not os.path.isdir(p)]
        self.assertEqual(left, [CONFFILE])
        # The directories of its own went with the files, but the
        # conffile's.
        self.assertFalse(os.path.exists("/usr/share/doc/zedvarn"))

        done = dpkg("--purge", NAME)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(package_state(), "not-installed")
        self.assertFalse(os.path.lexists(CONFFILE))
        self.assertFalse(os.path.exists(os.path.dirname(CONFFILE)))

    def check_layout(self):
        for program in (CGI_PROGRAM, "/usr/bin/zedvarn-check",
                        "/usr/bin/zedvarn-fcgi"):
            self.assertTrue(os.access(program, os.X_OK), program)
        self.assertEqual(shutil.which("zedvarn-check"),
                         "/usr/bin/zedvarn-check")
        self.assertEqual(os.readlink(CGI_CONFIGURATION), CONFFILE)
        for document in ["README.md", "copyright", "changelog.gz",
                         "examples/echo_server.py",
                         "examples/zedvarn_stream.py"]:
            self.assertTrue(os.path.isfile(
                os.path.join("/usr/share/doc/zedvarn", document)), document)
        for module in ["__init__.py", "stream.py", "wsgi/__main__.py"]:
            self.assertTrue(os.path.isfile(os.path.join(
                "/usr/lib/python3/dist-packages/zedvarn", module)), module)
        for page in ["man8/zedvarn.8.gz", "man8/zedvarn-check.8.gz",
                     "man8/zedvarn-fcgi.8.gz",
                     "man5/zedvarn.cnf.5.gz"]:
            self.assertTrue(os.path.isfile(
                os.path.join("/usr/share/man", page)), page)
        status = run(["dpkg-query", "-W", "-f", "${Conffiles}", NAME]).stdout
        self.assertIn(CONFFILE, status)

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
        breakage_log = os.path.join(work, "cgi-stderr.log")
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
                           'server.breakagelog = "%s"\n'
                           '%s'
                           'server.modules += ("mod_alias")\n'
                           "%s" % (work, port, error_log, breakage_log,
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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: %s PACKAGE.deb" % sys.argv[0])
    PACKAGE = os.path.abspath(sys.argv.pop())
    unittest.main()
