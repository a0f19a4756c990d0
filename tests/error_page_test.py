"""The CGI error page and the stderr line of a fatal error, byte for byte."""

import os

import harness
from harness import CGI_ENV, ERRORS, GatewayTestCase, link_line

MISSING_CONFIG = ERRORS[2] % harness.CONFIG_FILE

MARKUP = b"<a href=\"x\">&amp;</a>"
# Markup that a Windows command line can carry in argument zero.
MARKUP_UNQUOTED = b"<a href=x>&amp;</a>"

# (name, environment, argument zero) for the page's outside texts.
PAGE_CASES = [
    ("typical CGI variables", CGI_ENV, b"zedvarn"),
    ("nothing set", {}, b"zedvarn"),
    ("all set but empty", {name: "" for name in CGI_ENV}, b"zedvarn"),
    ("server name unset", {k: v for k, v in CGI_ENV.items()
                           if k != "SERVER_NAME"}, b"zedvarn"),
    ("server name empty", dict(CGI_ENV, SERVER_NAME=""), b"zedvarn"),
    ("markup everywhere", {name: MARKUP for name in CGI_ENV}, MARKUP),
    ("markup, argument zero without quotes",
     {name: MARKUP for name in CGI_ENV}, MARKUP_UNQUOTED),
    ("percent signs", {name: b"%s%d%n%%" for name in CGI_ENV}, b"zv%s%n"),
    ("names ignore case", {name.lower(): b"lower " + name.encode()
                           for name in CGI_ENV}, b"zedvarn"),
    ("first entry wins", {"SERVER_NAME": "first", "server_name": "second"},
     b"zedvarn"),
    ("value with equals signs", {"SCRIPT_NAME": "a=b=c"}, b"zedvarn"),
    ("8-bit bytes", {"SERVER_NAME": b"h\xf6st\xff", "SCRIPT_NAME": b"\x01\x7f"},
     b"gw\xe9"),
    ("full path as argument zero", CGI_ENV, b"/usr/lib/cgi-bin/zedvarn.cgi"),
    ("empty argument zero", CGI_ENV, b""),
]


class MissingConfiguration(GatewayTestCase):
    def test_error_2_page(self):
        for name, env, program in PAGE_CASES:
            with self.subTest(name):
                result = self.run_gateway(env, program=program)
                self.assertErrorPage(result, 2, MISSING_CONFIG,
                                     program=program, entries=env)

    def test_server_name_line_keeps_its_space(self):
        unset = self.run_gateway({})
        self.assertIn(b"\n<br>server name: ? \n", unset.stdout)
        empty = self.run_gateway({"SERVER_NAME": ""})
        self.assertIn(b"\n<br>server name:  \n", empty.stdout)

    def test_page_lines_end_in_a_single_line_feed(self):
        result = self.run_gateway(CGI_ENV)
        self.assertNotIn(b"\r", result.stdout)
        # Standard error is in text mode: CR LF on Windows.
        self.assertTrue(result.stderr.endswith(harness.LINE_END))
        self.assertNotIn(b"\r", result.stderr.replace(harness.LINE_END, b"\n"))
        self.assertTrue(result.stdout.startswith(
            b"Status: 500 Error\nContent-type: text/html\n\n<html>\n"))
        self.assertTrue(result.stdout.endswith(b"\n\n</body>\n</html>\n"))

    def test_arguments_after_argument_zero_are_ignored(self):
        result = self.run_gateway(CGI_ENV, extra_arguments=["-h", "--debug"])
        self.assertErrorPage(result, 2, MISSING_CONFIG, entries=CGI_ENV)

    def test_other_files_are_not_configuration(self):
        directory = self.make_directory()
        names = ["zedvarn.cnf.bak", "zedvarn.conf"]
        if not harness.UNDER_WINE:
            names.append("ZEDVARN.CNF")  # see test_name_in_upper_case
        for name in names:
            with open(os.path.join(directory, name.encode()), "wb") as file:
                file.write(link_line(1))
        result = self.run_gateway({}, directory=directory)
        self.assertErrorPage(result, 2, MISSING_CONFIG)

    def test_name_in_upper_case(self):
        # Windows file names ignore case: there ZEDVARN.CNF is the
        # configuration file, elsewhere it is not.
        directory = self.make_directory()
        with open(os.path.join(directory, b"ZEDVARN.CNF"), "wb") as file:
            file.write(b"terseErrors on\n")
        result = self.run_gateway({}, directory=directory)
        if harness.UNDER_WINE:
            self.assertErrorPage(result, 8, ERRORS[8] % b"", terse=True)
        else:
            self.assertErrorPage(result, 2, MISSING_CONFIG)


class NoRoute(GatewayTestCase):
    CONFIGS = {
        "detailed": link_line(1, b"/only"),
        "terse": b"terseErrors on\n" + link_line(1, b"/only"),
    }

    def test_error_8_page(self):
        path_infos = [None, b"", b"/missing", b"/a&b<c>\"d\"", b"/%s%n%d%%",
                      b" /only", b"/only ", b"/only/x", b"/\xe9\x01\x7f"]
        for mode, config in self.CONFIGS.items():
            for path_info in path_infos:
                for program in [b"zedvarn", MARKUP, MARKUP_UNQUOTED]:
                    with self.subTest(mode=mode, path_info=path_info,
                                      program=program):
                        env = dict(CGI_ENV)
                        if path_info is not None:
                            env["PATH_INFO"] = path_info
                        result = self.run_gateway(env, config=config,
                                                  program=program)
                        self.assertErrorPage(
                            result, 8, ERRORS[8] % (path_info or b""),
                            terse=(mode == "terse"), program=program,
                            entries=env)

    def test_terse_page_is_short(self):
        result = self.run_gateway({"PATH_INFO": "/x"},
                                  config=self.CONFIGS["terse"])
        self.assertExit(result, 1)
        self.assertEqual(
            result.stdout,
            b"Status: 500 Error\nContent-type: text/html\n\n<html>\n<head>\n"
            b"<title>Gantrel Error</title>\n</head>\n<body>\n"
            b"<h1>Gantrel Error</h1>\n\n"
            b"<p>Error processing a Gantrel transaction.\n<p>\n"
            b"<b>zedvarn: error 8</b>\n</body>\n</html>\n")
        self.assertEqual(result.stderr, harness.text_mode(
            b"zedvarn: error 8: No link found for path info '/x'.\n"))


class LongTexts(GatewayTestCase):
    """Message arguments of any length reach stderr and the page whole."""

    def test_long_path_info(self):
        for length in [1000, 5000, 70000]:
            with self.subTest(length=length):
                path_info = (b"/<&>" * length)[:length]
                env = {"PATH_INFO": path_info}
                result = self.run_gateway(env, config=b"# no links\n")
                self.assertErrorPage(result, 8, ERRORS[8] % path_info,
                                     entries=env)

    def test_long_program_name_and_values(self):
        program = b"/" + b"p" * 3000
        env = {"SERVER_NAME": "s" * 20000, "SCRIPT_NAME": "&" * 5000}
        result = self.run_gateway(env, program=program)
        self.assertErrorPage(result, 2, MISSING_CONFIG, program=program,
                             entries=env)

    def test_long_host_name(self):
        host = b"h" * 60 + b"." + b"k" * 60 + b"." + b"x" * 64 + b".invalid"
        result = self.run_gateway({}, config=link_line(80, host=host))
        self.assertErrorPage(result, 6, ERRORS[6] % host)


class WorkingDirectory(GatewayTestCase):
    def directory_of_length(self, length, component=b"d"):
        """A new directory whose absolute path, as the gateway shows it, has
        exactly `length` bytes."""
        length -= len(harness.shown_directory(b"/")) - 1
        path = self.make_directory()
        while len(path) < length:
            room = length - len(path)  # a component costs its "/" too
            if room < 2:
                raise AssertionError("cannot reach length %d" % length)
            step = min(room - 1, 200)
            if room - (step + 1) == 1:
                step -= 1  # never leave a single byte to fill
            path = os.path.join(path, component * step)
            os.mkdir(path)
        self.assertEqual(len(path), length)
        return path

    def test_directory_shown_whole_or_not_at_all(self):
        for length, shown in [(259, True), (258, True), (257, True),
                              (260, False), (261, False), (1023, False),
                              (1500, False)]:
            with self.subTest(length=length):
                directory = self.directory_of_length(length)
                # Windows has no working directory above 258 characters:
                # longer ones are skipped there.
                result = self.run_gateway({}, directory=directory)
                directory = harness.shown_directory(directory)
                expected_line = (b"<br>current directory: " +
                                 (directory if shown else b"") + b"\n")
                self.assertIn(b"\n" + expected_line, result.stdout)
                self.assertExit(result, 1)
                self.assertEqual(result.stderr,
                                 harness.error_line(2, harness.CONFIG_FILE))
                self.assertEqual(
                    harness.normalize_page(result.stdout),
                    harness.error_page(2, MISSING_CONFIG,
                                       directory=directory if shown else b""))

    def test_directory_with_markup(self):
        # Windows names cannot hold <, > or ": the first case is skipped
        # there.
        for name, shown in [
                (b"a&b<c>\"d\" %s", b"a&amp;b&lt;c&gt;&quot;d&quot; %s"),
                (b"a&b %s;'x", b"a&amp;b %s;'x")]:
            with self.subTest(name=name):
                parent = self.make_directory()
                directory = os.path.join(parent, name)
                os.mkdir(directory)
                result = self.run_gateway({}, directory=directory)
                shown_parent = harness.shown_directory(
                    os.path.join(parent, b""))
                self.assertIn(b"\n<br>current directory: " + shown_parent +
                              shown + b"\n", result.stdout)
                self.assertErrorPage(result, 2, MISSING_CONFIG)


if __name__ == "__main__":
    harness.main()
