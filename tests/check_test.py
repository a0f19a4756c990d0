"""zedvarn-check, the real executable: its warnings against the real
gateway's, unused routes, --path against the routing rules (and against the
route the gateway takes), --connect against listening, refused, silent and
unresolvable servers, and the exit statuses.

The checker comes from ZEDVARN_CHECK_BINARY (CTest sets it); without it the
release build in the source tree is used."""

import os
import re
import socket
import subprocess
import tempfile
import unittest

import harness

CHECKER = os.path.abspath(
    os.environ.get("ZEDVARN_CHECK_BINARY") or os.path.join(
        harness.SOURCE_DIR, "build", "release", "zedvarn-check"))
RUN_TIMEOUT = 20.0
# A host name the resolver refuses without asking anyone (an empty label).
UNRESOLVABLE = "zedvarn..invalid"

CLEAN, FINDINGS, CANNOT_RUN = 0, 1, 2
# The lines of a file that sets nothing, without the file's name.
SWITCHES = [" debug off", " terseErrors off", " failover off",
            " connectTimeout 0", " ioTimeout 0"]


class CheckResult:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def lines(self, prefix="zedvarn.cnf"):
        """The output's lines, each without the file's name and its colon."""
        out = []
        for line in self.stdout.decode().splitlines():
            self.assert_prefix(line, prefix)
            out.append(line[len(prefix) + 1:])
        return out

    @staticmethod
    def assert_prefix(line, prefix):
        if not line.startswith(prefix + ":"):
            raise AssertionError("%r does not name %r" % (line, prefix))


@unittest.skipIf(harness.UNDER_WINE, "the checker is not built for Windows")
class CheckerTestCase(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not os.access(CHECKER, os.X_OK):
            raise AssertionError("zedvarn-check not found at %r; set "
                                 "ZEDVARN_CHECK_BINARY" % CHECKER)

    def directory(self, config=None):
        path = tempfile.mkdtemp(prefix="zedvarn-check-")
        self.addCleanup(subprocess.run, ["rm", "-rf", path])
        if config is not None:
            with open(os.path.join(path, "zedvarn.cnf"), "wb") as f:
                f.write(harness.to_bytes(config))
        return path

    def check(self, config=None, *arguments, directory=None, limits=()):
        """Runs the checker in a directory holding `config` as zedvarn.cnf
        (none when None), under `limits` (prlimit options) when given."""
        if directory is None:
            directory = self.directory(config)
        command = [CHECKER, *arguments]
        if limits:
            command = [harness.require_tool("prlimit", "util-linux"),
                       *limits, "--", *command]
        done = subprocess.run(command, cwd=directory,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=RUN_TIMEOUT,
                              env={"PATH": "/usr/bin:/bin"})
        return CheckResult(done.returncode, done.stdout, done.stderr)

    def gateway(self, config, path_info=""):
        """The real gateway's result for one request with `config`."""
        return harness.run({"PATH_INFO": path_info},
                           config=harness.to_bytes(config),
                           directory=self.directory())

    def server(self, **options):
        server = harness.ScriptedServer(**options)
        self.addCleanup(server.stop)
        return server.start()

    def listening(self):
        """A port that accepts connections into its queue (the kernel
        completes them; nothing reads)."""
        return self.server(accepting=False, fill_queue=False, backlog=8).port

    def refused(self):
        sock, port = harness.refused_port()
        self.addCleanup(sock.close)
        return port

    def silent(self):
        """A port whose connections are neither accepted nor refused: a
        listening socket whose queue is full drops every further attempt's
        first segment."""
        return self.server(accepting=False).port


class Warnings(CheckerTestCase):
    # Each file gives warnings; the checker must give the gateway's lines,
    # in the gateway's order, each after the file name and its line.
    CASES = [
        (b"link /a tcp h 80x\n", [1]),
        (b"\n# c\nlink /a udp h 1\r\nbogus word\n", [3, 4]),
        (b"debug\nTERSEERRORS yes\nlink /a tcp\n", [1, 2, 3]),
        (b"link /a tcp h 1 wait=2 ioTimeout=x\n", [1, 1]),
        (b"connectTimeout 1s\nfailover maybe\n", [1, 2]),
        (b"link /a tcp h 1\x1alink /b tcp h 80x\n", []),
        (b"x" + b" " * 1022 + b"link /a tcp h 80x\n", [1, 1]),
        # Control bytes in a token are escaped as the gateway escapes them.
        (b"k\x1b[31m x\nlink /a tcp h 8\x7f\n", [1, 2]),
    ]

    def test_lines_are_the_gateways(self):
        for config, line_numbers in self.CASES:
            with self.subTest(config=config[:40]):
                gateway = self.gateway(config)
                expected = [line for line in gateway.stderr.splitlines()
                            if b": warning " in line]
                checked = self.check(config)
                warnings = [line for line in checked.stdout.splitlines()
                            if b": zedvarn: warning " in line]
                self.assertEqual(
                    warnings,
                    [b"zedvarn.cnf:%d: %s" % (number, line)
                     for number, line in zip(line_numbers, expected)])
                self.assertEqual(len(expected), len(line_numbers))
                self.assertEqual(checked.status,
                                 FINDINGS if expected else CLEAN)

    def test_whole_report(self):
        checked = self.check(
            b"link /orders tcp apphost 900 ioTimeout=0.25\n"
            b"link /stock tcp 10.0.0.7 80x\n"
            b"connectTimeout 2\nterseErrors on\n"
            b"link * tcp - 902\n")
        self.assertEqual(checked.lines(), [
            "2: zedvarn: warning 6: Bad port number '80x' specified in "
            "configuration file.",
            " debug off", " terseErrors on", " failover off",
            " connectTimeout 2", " ioTimeout 0",
            "1: route /orders tcp apphost 900 connectTimeout=2 "
            "ioTimeout=0.25",
            "5: route * tcp - 902 connectTimeout=2 ioTimeout=0 "
            "(default route)",
            " default route: line 5",
        ])
        self.assertEqual(checked.status, FINDINGS)
        self.assertEqual(checked.stderr, b"")

    def test_trace_request_id_is_shown_only_when_on(self):
        for config, shown in [(b"traceRequestId on\nlink * tcp h 1\n", True),
                              (b"traceRequestId off\nlink * tcp h 1\n", False),
                              (b"link * tcp h 1\n", False)]:
            with self.subTest(config=config):
                lines = self.check(config).lines()
                self.assertEqual(" traceRequestId on" in lines, shown, lines)
                self.assertEqual(lines[:3], [" debug off", " terseErrors off",
                                             " failover off"])


# What the checker knows of a route that always fails, before any server
# is asked.
PORT_0 = "always fails: no server listens on port 0"
LONG_PATH = ("always fails: the socket path is longer than the 107 bytes a "
             "socket address holds")
NO_HOST = ("always fails: a host with ':', '[' or ']' must be an IPv6 "
           "address, bare or in brackets, without a port")
NO_SLASH = ("never reached from a web server: its PATH_INFO is empty or "
            "starts with /")


class Routes(CheckerTestCase):
    def route_notes(self, config):
        checked = self.check(config)
        notes = [re.sub(r"^(\d+): route .*?(?: \((.*)\))?$", r"\1 \2", line)
                 for line in checked.lines() if re.match(r"\d+: route ", line)]
        return [note.strip() for note in notes], checked

    def test_unused_routes(self):
        cases = [
            (b"link /a tcp h 1\nlink /b tcp h 2\n", ["1", "2"], CLEAN),
            (b"link /a tcp h 1\nlink /A tcp h 2\n",
             ["1", "2 never used: line 1 comes first and failover is off"],
             FINDINGS),
            (b"link * tcp h 1\nlink /a tcp h 2\nlink * tcp h 3\n",
             ["1 default route", "2",
              "3 never used: line 1 comes first and failover is off"],
             FINDINGS),
            (b"failover on\nlink /a tcp h 1\nlink /a tcp h 2\nlink * tcp h 3\n"
             b"link * tcp h 4\n",
             ["2", "3 failover for line 2", "4 default route",
              "5 failover for line 4"], CLEAN),
            # No prefix matching: /a/b is a path of its own.
            (b"link /a tcp h 1\nlink /a/b tcp h 2\n", ["1", "2"], CLEAN),
            # A path info is empty or starts with "/": these never match.
            (b"link orders tcp h 1\nlink ./a tcp h 2\nlink /a tcp h 3\n"
             b"link * tcp h 4\n",
             ["1 " + NO_SLASH, "2 " + NO_SLASH, "3", "4 default route"],
             FINDINGS),
            (b"failover on\nlink a tcp h 1\nlink a tcp h 2\n",
             ["2 " + NO_SLASH, "3 " + NO_SLASH], FINDINGS),
            # A route that always fails says so beside its other note,
            # unless it is never used anyway.
            (b"failover on\nlink * tcp h 0\nlink * tcp [h]:1 1\n",
             ["2 default route; " + PORT_0,
              "3 failover for line 2; " + NO_HOST], FINDINGS),
            (b"link /a tcp h 1\nlink /a tcp h 0\nlink a tcp h 0\n",
             ["1", "2 never used: line 1 comes first and failover is off",
              "3 " + NO_SLASH], FINDINGS),
        ]
        for config, expected, status in cases:
            with self.subTest(config=config):
                notes, checked = self.route_notes(config)
                self.assertEqual(notes, expected)
                self.assertEqual(checked.status, status)

    @unittest.skipIf(not hasattr(socket, "AF_UNIX"), "no Unix sockets")
    def test_routes_that_always_fail(self):
        # Each note against the gateway's error for the route; socket paths
        # of 107 bytes, which fit, and 108, which do not.
        fits = "/tmp/" + "x" * 102
        cases = [
            ("tcp 127.0.0.1 0", PORT_0, b"error 4: "),
            ("tcp localhost 0", PORT_0, b"error 4: "),
            ("unix " + fits + "y", LONG_PATH, b", errno 36."),
            ("unix " + fits, None, b", errno 2."),
            ("tcp [::1]:9000 9000", NO_HOST, b"error 6: "),
            ("tcp [::1 9000", NO_HOST, b"error 6: "),
            ("tcp ::1] 9000", NO_HOST, b"error 6: "),
        ]
        for endpoint, note, gateway_error in cases:
            with self.subTest(endpoint=endpoint[:30]):
                config = "link /a %s\n" % endpoint
                notes, checked = self.route_notes(config)
                self.assertEqual(notes, ["1 " + note if note else "1"])
                self.assertEqual(checked.status,
                                 FINDINGS if note else CLEAN)
                self.assertIn(gateway_error, self.gateway(config, "/a").stderr)

    def test_outside_text_is_escaped(self):
        checked = self.check(b"link /a\x1b[2J tcp h\x7f 1\n", "--path",
                             "/a\x1b[2J", "--path", "/\x01")
        self.assertEqual(checked.lines()[-4:], [
            "1: route /a\\x1b[2J tcp h\\x7f 1 connectTimeout=0 ioTimeout=0",
            " no default route: a path without a route gets error 8",
            " path '/a\\x1b[2J': line 1, /a\\x1b[2J tcp h\\x7f 1",
            " path '/\\x01': zedvarn: error 8: No link found for path info "
            "'/\\x01'."])

    def test_default_route_or_none(self):
        checked = self.check(b"link /a tcp h 1\n")
        self.assertEqual(checked.lines()[-1],
                         " no default route: a path without a route gets "
                         "error 8")
        self.assertEqual(checked.status, CLEAN)
        checked = self.check(b"# nothing\n")
        self.assertEqual(checked.lines(), SWITCHES + [
            " no routes: every request gets error 8"])
        self.assertEqual(checked.status, FINDINGS)


class Paths(CheckerTestCase):
    def test_path_against_the_gateway(self):
        # Every route points at a port of its own that refuses, so the
        # gateway's error 4 names the route it took. No web server sends
        # "orders", but a request that has it takes line 5.
        ports = [self.refused() for _ in range(5)]
        config = ("link /orders tcp 127.0.0.1 %d\n"
                  "link /ORDERS tcp 127.0.0.1 %d\n"
                  "link /orders/x tcp 127.0.0.1 %d\n"
                  "link * tcp 127.0.0.1 %d\n"
                  "link orders tcp 127.0.0.1 %d\n" % tuple(ports))
        cases = [("/orders", 1), ("/Orders", 1), ("/orders/x", 3),
                 ("/orders/", 4), ("/order", 4), ("", 4), ("/other", 4),
                 ("orders", 5)]
        for path, line in cases:
            with self.subTest(path=path):
                checked = self.check(config, "--path", path)
                self.assertEqual(checked.lines()[-1],
                                 " path '%s': line %d, %s tcp 127.0.0.1 %d"
                                 % (path, line, ["/orders", "/ORDERS",
                                                 "/orders/x", "*",
                                                 "orders"][line - 1],
                                    ports[line - 1]))
                self.assertEqual(checked.status, FINDINGS)  # line 2 unused
                gateway = self.gateway(config, path)
                self.assertIn(b"at port %d," % ports[line - 1], gateway.stderr)

    def test_no_route_is_error_8_as_the_gateway_writes_it(self):
        config = "link /a tcp 127.0.0.1 1\n"
        for path in ["/b", "", "/a/", "/it's"]:
            with self.subTest(path=path):
                checked = self.check(config, "--path=" + path)
                gateway = self.gateway(config, path)
                self.assertEqual(checked.stdout.splitlines()[-1],
                                 b"zedvarn.cnf: path '%s': %s"
                                 % (path.encode(),
                                    gateway.stderr.rstrip(b"\n")))
                self.assertEqual(checked.status, FINDINGS)

    def test_documented_sed_gives_the_gateways_lines_back(self):
        # The command that the guide and the manual give turns the
        # checker's copies of the gateway's lines, warnings and a --path's
        # error 8, back into the lines the gateway itself writes.
        sed = "s/^[^:]*:([0-9]+| path '.*'): zedvarn: /zedvarn: /"
        command = 'sed -E "%s"' % sed
        for document in ["docs/configuration.md", "man/zedvarn-check.8"]:
            with open(os.path.join(harness.SOURCE_DIR, document),
                      encoding="utf-8") as f:
                text = f.read().replace("\\-", "-").replace("\\(aq", "'")
            self.assertIn(command, text, document)
        config = b"link /a tcp 127.0.0.1 80x\nbogus\nlink /b tcp 127.0.0.1 1\n"
        unrouted = ["/x", "", "/it's: odd"]
        arguments = []
        for path in unrouted + ["/b"]:
            arguments += ["--path", path]
        checked = self.check(config, *arguments)
        turned = subprocess.run(["sed", "-E", sed], input=checked.stdout,
                                capture_output=True, check=True).stdout
        expected = [line for line in self.gateway(config, "/x")
                    .stderr.splitlines() if b": warning " in line]
        for path in unrouted:
            expected += self.gateway(config, path).stderr.splitlines()[-1:]
        self.assertEqual([line for line in turned.splitlines()
                          if line.startswith(b"zedvarn: ")], expected)
        self.assertEqual(len(expected), 5)
        # The checker's own lines stay as they were.
        self.assertEqual(
            [line for line in turned.splitlines()
             if not line.startswith(b"zedvarn: ")],
            [line for line in checked.stdout.splitlines()
             if b": zedvarn: " not in line])

    def test_failover_chain(self):
        checked = self.check(b"failover on\nlink /a tcp h 1\nlink /b tcp h 2\n"
                             b"link /A tcp g 3\n", "--path", "/a",
                             "--path", "/b")
        self.assertEqual(checked.lines()[-2:], [
            " path '/a': line 2, /a tcp h 1, then line 4, tcp g 3",
            " path '/b': line 3, /b tcp h 2"])
        self.assertEqual(checked.status, CLEAN)


class Connect(CheckerTestCase):
    def connect_lines(self, checked):
        return [line for line in checked.lines() if ": connect " in line]

    def test_each_kind_of_server(self):
        listening, refused, silent = (self.listening(), self.refused(),
                                      self.silent())
        config = ("link /up tcp 127.0.0.1 %d\n"
                  "link /refused tcp 127.0.0.1 %d\n"
                  "link /silent tcp 127.0.0.1 %d\n"
                  "link /unknown tcp %s 80\n"
                  "link /quick tcp 127.0.0.1 %d connectTimeout=0.2\n"
                  % (listening, refused, silent, UNRESOLVABLE, silent))
        checked = self.check(config, "--connect", "--timeout", "1.5")
        self.assertEqual(self.connect_lines(checked), [
            "1: connect 127.0.0.1 %d: reachable at 127.0.0.1" % listening,
            "2: connect 127.0.0.1 %d: refused, errno 111: Connection refused"
            % refused,
            "3: connect 127.0.0.1 %d: timed out after 1.5 s" % silent,
            "4: connect %s 80: not resolved" % UNRESOLVABLE,
            # The route's own time-out is shorter: it is the gateway's.
            "5: connect 127.0.0.1 %d: timed out after 0.2 s" % silent,
        ])
        self.assertEqual(checked.status, FINDINGS)

    @unittest.skipIf(harness.is_sanitizer_build(CHECKER),
                     "a sanitizer needs more address space than the limits")
    def test_many_routes_where_threads_are_scarce(self):
        # More routes than probe threads, and limits under which only some
        # threads, or none, can be started (each thread's stack is as large
        # as the stack limit): every route is still tried within its time,
        # and reported in file order.
        listening = self.server(accepting=False, fill_queue=False,
                                backlog=128).port
        refused, silent = self.refused(), self.silent()
        kinds = [
            ("tcp 127.0.0.1 %d" % listening,
             "reachable at 127.0.0.1", "127.0.0.1 %d" % listening),
            ("tcp 127.0.0.1 %d" % refused,
             "refused, errno 111: Connection refused",
             "127.0.0.1 %d" % refused),
            ("tcp %s 80" % UNRESOLVABLE, "not resolved", UNRESOLVABLE + " 80"),
        ]
        config, expected = "", []
        for number in range(1, 121):
            if number % 30 == 0:
                endpoint, outcome, shown = (
                    "tcp 127.0.0.1 %d connectTimeout=0.2" % silent,
                    "timed out after 0.2 s", "127.0.0.1 %d" % silent)
            else:
                endpoint, outcome, shown = kinds[number % len(kinds)]
            config += "link /p%d %s\n" % (number, endpoint)
            expected.append("%d: connect %s: %s" % (number, shown, outcome))
        mib = 1024 * 1024
        for stack, address_space in [(None, None), (64, 1536), (1024, 512)]:
            limits = () if stack is None else (
                "--stack=%d" % (stack * mib),
                "--as=%d" % (address_space * mib))
            with self.subTest(limits=limits):
                checked = self.check(config, "--connect", limits=limits)
                self.assertEqual(self.connect_lines(checked), expected)
                self.assertEqual((checked.status, checked.stderr),
                                 (FINDINGS, b""))

    def test_all_reachable_is_clean(self):
        config = ("link /a tcp 127.0.0.1 %d\nlink * tcp localhost %d\n"
                  % (self.listening(), self.listening()))
        checked = self.check(config, "--connect")
        self.assertEqual(len(self.connect_lines(checked)), 2)
        self.assertEqual(checked.status, CLEAN, checked.stdout)
        # Without --connect nothing is tried, even when nothing listens.
        checked = self.check("link * tcp 127.0.0.1 %d\n" % self.refused())
        self.assertEqual(self.connect_lines(checked), [])
        self.assertEqual(checked.status, CLEAN)

    def test_unused_routes_are_not_tried(self):
        config = ("link /a tcp 127.0.0.1 %d\nlink /a tcp 127.0.0.1 %d\n"
                  "link a tcp 127.0.0.1 %d\n"
                  % (self.listening(), self.refused(), self.refused()))
        checked = self.check(config, "--connect")
        self.assertEqual([line.split(":")[0]
                          for line in self.connect_lines(checked)], ["1"])

    @unittest.skipIf(not hasattr(socket, "AF_UNIX"), "no Unix sockets")
    def test_relative_socket_path_is_the_gateways(self):
        # The gateway runs in the configuration's directory and connects
        # to a relative socket path from there; so does --connect, from
        # wherever the checker is started.
        directory = self.directory(b"link * unix run/app.sock\n")
        os.mkdir(os.path.join(directory, "run"))
        server = harness.ScriptedServer(
            family=harness.UNIX, path=os.path.join(directory, "run",
                                                   "app.sock"))
        self.addCleanup(server.stop)
        server.start()
        elsewhere = self.directory()
        for location, label in [
                (directory, directory + "/zedvarn.cnf"),
                (directory + "/zedvarn.cnf", directory + "/zedvarn.cnf"),
                (os.path.relpath(directory, elsewhere) + "/zedvarn.cnf",
                 os.path.relpath(directory, elsewhere) + "/zedvarn.cnf")]:
            with self.subTest(location=location):
                checked = self.check(None, "--connect", location,
                                     directory=elsewhere)
                self.assertEqual(
                    [line for line in checked.lines(label)
                     if ": connect " in line],
                    ["1: connect run/app.sock 0: reachable at run/app.sock"])
                self.assertEqual(checked.status, CLEAN, checked.stdout)
        gateway = harness.run({"PATH_INFO": "/x"}, directory=directory)
        self.assertEqual(gateway.status, 0, gateway.stderr)
        # Run in a directory without the socket, both fail alike.
        checked = self.check(b"link * unix run/app.sock\n", "--connect")
        self.assertEqual([line for line in checked.lines()
                          if ": connect " in line],
                         ["1: connect run/app.sock 0: failed, errno 2: "
                          "No such file or directory"])


class CommandLine(CheckerTestCase):
    def test_where_the_file_is(self):
        config = b"link * tcp h 1\n"
        directory = self.directory(config)
        nested = os.path.join(directory, "sub")
        os.mkdir(nested)
        with open(os.path.join(nested, "other.cnf"), "wb") as f:
            f.write(b"link * tcp h 80x\n")
        cases = [
            ((), "zedvarn.cnf", CLEAN),
            ((directory,), directory + "/zedvarn.cnf", CLEAN),
            ((directory + "/",), directory + "/zedvarn.cnf", CLEAN),
            (("sub/other.cnf",), "sub/other.cnf", FINDINGS),
            (("--", "sub/other.cnf"), "sub/other.cnf", FINDINGS),
        ]
        for arguments, label, status in cases:
            with self.subTest(arguments=arguments):
                checked = self.check(None, *arguments, directory=directory)
                checked.lines(label)
                self.assertEqual(checked.status, status)

    def test_unreadable_file(self):
        # The gateway's error 2 line; a file given by name is named in it
        # as given, as the gateway names its own zedvarn.cnf. Without a
        # name, a line of the checker's own says how to give one.
        empty = self.directory()
        hint = (b"zedvarn-check: name the file or its directory, as in: "
                b"zedvarn-check /usr/lib/cgi-bin\n")
        for arguments, label, named, after in [
                ((), "zedvarn.cnf", "zedvarn.cnf", hint),
                ((empty,), empty + "/zedvarn.cnf", "zedvarn.cnf", b""),
                (("missing.cnf",), "missing.cnf", "missing.cnf", b""),
                ((empty + "/sub/zedvarn.cnf",), empty + "/sub/zedvarn.cnf",
                 empty + "/sub/zedvarn.cnf", b"")]:
            with self.subTest(arguments=arguments):
                checked = self.check(None, *arguments, directory=empty)
                self.assertEqual(checked.stdout, b"")
                self.assertEqual(
                    checked.stderr,
                    b"%s: zedvarn: error 2: Configuration file %s "
                    b"not found or unreadable.\n%s" % (label.encode(),
                                                         named.encode(),
                                                         after))
                self.assertEqual(checked.status, CANNOT_RUN)

    @unittest.skipIf(harness.is_sanitizer_build(CHECKER) or
                     harness.is_sanitizer_build(),
                     "a sanitizer needs more address space than the limit")
    def test_file_larger_than_memory(self):
        # The gateway ends with error 1; the checker writes that line after
        # the file's name, as it writes error 2, with the status of a file
        # that cannot be read, rather than dying of a signal.
        directory = self.directory()
        os.symlink("/dev/zero", os.path.join(directory, "zedvarn.cnf"))
        limit_mib = 400
        gateway = harness.run({"PATH_INFO": "/a"}, directory=directory,
                              address_space_kb=limit_mib * 1024)
        self.assertEqual((gateway.status, gateway.stderr),
                         (1, b"zedvarn: error 1: Out of memory.\n"))
        for arguments, label in [((), b"zedvarn.cnf"),
                                 ((directory,),
                                  os.fsencode(directory) + b"/zedvarn.cnf")]:
            with self.subTest(arguments=arguments):
                checked = self.check(
                    None, *arguments, directory=directory,
                    limits=("--as=%d" % (limit_mib * 1024 * 1024),))
                self.assertEqual(
                    (checked.status, checked.stdout, checked.stderr),
                    (CANNOT_RUN, b"", label + b": " + gateway.stderr))

    def test_bad_command_lines(self):
        timeout = "--timeout needs seconds above 0, at most 2000000, not '%s'"
        for arguments, problem in [
                (("--bogus",), "unknown option --bogus"),
                (("--path",), "--path needs a value"),
                (("--timeout", "0"), timeout % "0"),
                (("--timeout", "-1"), timeout % "-1"),
                (("--timeout", "2000000.001"), timeout % "2000000.001"),
                (("--timeout=1e3",), timeout % "1e3"),
                (("--connect=yes",), "--connect takes no value"),
                (("a.cnf", "b.cnf"), "more than one file named")]:
            with self.subTest(arguments=arguments):
                checked = self.check(b"link * tcp h 1\n", *arguments)
                self.assertEqual(checked.stdout, b"")
                self.assertTrue(checked.stderr.startswith(
                    b"zedvarn-check: %s\nUsage: zedvarn-check "
                    % problem.encode()), checked.stderr)
                self.assertEqual(checked.status, CANNOT_RUN)
        # The limit itself is taken.
        checked = self.check(b"link * tcp h 1\n", "--timeout", "2000000")
        self.assertEqual((checked.status, checked.stderr), (CLEAN, b""))

    def test_the_gateway_takes_none_of_these_options(self):
        # Built from the same sources, the gateway must still ignore every
        # argument: a web server may pass words of the query string.
        config = b"link /a tcp 127.0.0.1 %d\n" % self.refused()
        plain = self.gateway(config, "/a")
        for arguments in [["--help"], ["--version"], ["--connect"],
                          ["--path", "/b", "--timeout", "1"], ["/etc"]]:
            with self.subTest(arguments=arguments):
                given = harness.run({"PATH_INFO": "/a"}, config=config,
                                    directory=self.directory(),
                                    extra_arguments=arguments)
                self.assertEqual(
                    (given.status, given.stderr),
                    (plain.status, plain.stderr))
                self.assertEqual(harness.normalize_page(given.stdout)
                                 .replace(given.directory, b"DIR"),
                                 harness.normalize_page(plain.stdout)
                                 .replace(plain.directory, b"DIR"))

    def test_version_and_help(self):
        checked = self.check(None, "--version")
        self.assertRegex(checked.stdout, rb"^zedvarn-check [0-9]+\.[0-9]+\n$")
        self.assertEqual(checked.status, CLEAN)
        checked = self.check(None, "--help")
        self.assertEqual(checked.status, CLEAN)
        text = checked.stdout.decode()
        self.assertTrue(text.startswith("Usage: zedvarn-check "))
        for option in ["--path", "--connect", "--timeout", "connectTimeout=",
                       "ioTimeout="]:
            self.assertIn(option, text)
        self.assertEqual([line for line in text.splitlines()
                          if len(line) > 79], [])


if __name__ == "__main__":
    unittest.main()
