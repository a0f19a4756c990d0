"""zedvarn.cnf as the real binary reads it: warnings on standard error, the
two switches, and the routes they build."""

import harness
from harness import (OK_RESPONSE, GatewayTestCase, error_line, link_line,
                     respond, warning_line)


def w(code, *arguments):
    return warning_line(code, *arguments)


def pad(prefix, total, filler=b"z"):
    """`prefix` followed by `filler` bytes up to `total` bytes."""
    assert len(prefix) <= total
    return prefix + filler * (total - len(prefix))


NO_ROUTE = error_line(8, b"")

# (name, zedvarn.cnf bytes, warnings expected, in order). None of these
# files adds a link that an unset PATH_INFO could select, so every run ends
# with error 8 after the warnings.
WARNING_CASES = [
    # Keywords.
    ("unknown keyword", b"bogus value\n", [w(1, b"bogus")]),
    ("unknown keyword as written", b"b\xe9Gus value\n", [w(1, b"b\xe9Gus")]),
    ("unknown keyword alone is 4 not 1", b"bogus\n", [w(4, b"bogus")]),
    ("switch alone", b"debug\n", [w(4, b"debug")]),
    ("switch alone as written", b"DeBuG\n", [w(4, b"DeBuG")]),
    ("switch and space", b"debug \n", [w(3, b"debug")]),
    ("switch name as the program writes it", b"DEBUG \t \n",
     [w(3, b"debug")]),
    ("terseErrors name as the program writes it", b"TERSEERRORS \n",
     [w(3, b"terseErrors")]),
    ("last line switch and space, no line end", b"debug ", [w(4, b"debug")]),
    ("last line switch alone, no line end", b"debug", [w(4, b"debug")]),
    ("last line unknown keyword, no line end", b"bogus x", [w(1, b"bogus")]),
    ("bad boolean terseErrors", b"TERSEERRORS yes\n",
     [w(2, b"yes", b"terseErrors")]),
    ("bad boolean debug", b"Debug ONN\n", [w(2, b"ONN", b"debug")]),
    ("only the first value token counts", b"debug 2 on\n",
     [w(2, b"2", b"debug")]),
    # link, one missing or bad part at a time.
    ("link alone", b"link\n", [w(4, b"link")]),
    ("link alone as written", b"LINK\n", [w(4, b"LINK")]),
    ("link and space", b"link \n", [w(3, b"link")]),
    ("link without protocol", b"link /a\n", [w(3, b"link")]),
    ("link keyword name as the program writes it", b"LiNk /a\n",
     [w(3, b"link")]),
    ("link without host", b"link /a tcp\n", [w(3, b"link")]),
    ("link protocol then space", b"link /a tcp \n", [w(3, b"link")]),
    ("link without port", b"link /a tcp host\n", [w(3, b"link")]),
    ("udp at line end is 3", b"link /a udp\n", [w(3, b"link")]),
    ("udp then space is 5", b"link /a udp \n", [w(5, b"udp")]),
    ("protocol as written", b"link /a UDP host 80\n", [w(5, b"UDP")]),
    ("protocol prefix", b"link /a tcpx host 80\n", [w(5, b"tcpx")]),
    ("port with letters", b"link /a tcp host 80x\n", [w(6, b"80x")]),
    ("port as written", b"link /a tcp host 0x50\n", [w(6, b"0x50")]),
    ("port 65536", b"link /a tcp host 65536\n", [w(6, b"65536")]),
    ("port -1", b"link /a tcp host -1\n", [w(6, b"-1")]),
    ("port 2^32", b"link /a tcp host 4294967296\n", [w(6, b"4294967296")]),
    ("port 2^32-1", b"link /a tcp host 4294967295\n", [w(6, b"4294967295")]),
    ("port -(2^32-65536)", b"link /a tcp host -4294901760\n",
     [w(6, b"-4294901760")]),
    ("port plus alone", b"link /a tcp host +\n", [w(6, b"+")]),
    ("port minus alone", b"link /a tcp host -\n", [w(6, b"-")]),
    ("port two signs", b"link /a tcp host +-1\n", [w(6, b"+-1")]),
    ("port trailing sign", b"link /a tcp host 1+\n", [w(6, b"1+")]),
    ("port with control byte", b"link /a tcp host 80\x01\n",
     [w(6, b"80\x01")]),
    # Accepted ports: the link is added, and path /a is not selected.
    ("port 65535", b"link /a tcp host 65535\n", []),
    ("port 0", b"link /a tcp host 0\n", []),
    ("port -0", b"link /a tcp host -0\n", []),
    ("port +80", b"link /a tcp host +80\n", []),
    ("port 0080", b"link /a tcp host 0080\n", []),
    ("port many zeros", b"link /a tcp host 00000000000000000065535\n", []),
    ("port minus huge", b"link /a tcp host -99999999999\n", []),
    ("port -(2^32-65535)", b"link /a tcp host -4294901761\n", []),
    ("tokens after the port are ignored", b"link /a tcp host 80 extra\n", []),
    # Comments, blank lines, zero bytes.
    ("blank and comment lines", b"\n   \n\t\n# comment\n  # indented\n#\n",
     []),
    ("empty file", b"", []),
    ("comment hides a keyword", b"#bogus x\n", []),
    ("hash ends the keyword", b"bogus#x y\n", [w(4, b"bogus")]),
    ("hash inside the host", b"link /a tcp host#1 80\n", [w(3, b"link")]),
    ("hash inside a boolean", b"debug o#n\n", [w(2, b"o", b"debug")]),
    ("zero byte hides the port", b"link /a tcp host\x00 80\n",
     [w(3, b"link")]),
    ("zero byte ends the keyword", b"bogus\x00 x\n", [w(4, b"bogus")]),
    ("zero byte first", b"\x00bogus x\n", []),
    ("zero byte line then a line", b"bogus\x00\nother x\n",
     [w(4, b"bogus"), w(1, b"other")]),
    # Separators: the eight separator bytes, and bytes that are not.
    ("leading separators", b" \t\x0b\x0c\x07\x08\rbogus x\n", [w(1, b"bogus")]),
    ("byte 0x01 is part of a token", b"bogus\x01x\n", [w(4, b"bogus\x01x")]),
    ("byte 0xa0 is part of a token", b"bogus\xa0x\n", [w(4, b"bogus\xa0x")]),
    ("byte 0x7f is part of a token", b"bogus\x7fx\n", [w(4, b"bogus\x7fx")]),
    ("lone carriage return separates", b"bogus\rx\n", [w(1, b"bogus")]),
    # Line ends and the end of the file.
    ("CR LF line end like LF", b"debug\r\n", [w(4, b"debug")]),
    ("CR LF: udp at line end is 3", b"link /a udp\r\n", [w(3, b"link")]),
    ("CR LF lines", b"bogus1 x\r\nbogus2 y\r\n",
     [w(1, b"bogus1"), w(1, b"bogus2")]),
    ("0x1A ends the file", b"bogus1 x\n\x1abogus2 x\n", [w(1, b"bogus1")]),
    ("0x1A ends the file mid-line", b"bogus1 x\x1a y\nbogus2 x\n",
     [w(1, b"bogus1")]),
    ("0x1A right after the keyword", b"bogus1\x1a x\n", [w(4, b"bogus1")]),
    ("lines in file order", b"bogus1 x\ndebug\nlink /a udp \n",
     [w(1, b"bogus1"), w(4, b"debug"), w(5, b"udp")]),
    # Pieces of at most 1023 bytes.
    ("line of exactly 1023 bytes", pad(b"bogus ", 1023) + b"\n",
     [w(1, b"bogus")]),
    ("line of 1022 bytes and its line end", pad(b"bogus ", 1022) + b"\n",
     [w(1, b"bogus")]),
    ("1023 bytes then CR LF", pad(b"bogus ", 1023) + b"\r\n",
     [w(1, b"bogus")]),
    ("keyword of 1023 bytes", b"x" * 1023 + b"\n", [w(4, b"x" * 1023)]),
    ("keyword cut after 1023 bytes", b"x" * 1023 + b"y\n",
     [w(4, b"x" * 1023), w(4, b"y")]),
    ("longer line is split", pad(b"bogus ", 1023) + b"second x\n",
     [w(1, b"bogus"), w(1, b"second")]),
    ("split again every 1023 bytes",
     pad(b"bogus ", 1023) + pad(b"alpha ", 1023) + b"beta x\n",
     [w(1, b"bogus"), w(1, b"alpha"), w(1, b"beta")]),
    ("split exactly twice", pad(b"bogus ", 1023) + pad(b"alpha ", 1023) +
     b"\n", [w(1, b"bogus"), w(1, b"alpha")]),
    ("comment of 1023 bytes", pad(b"#", 1023, b"c") + b"\n", []),
    ("long comment: its rest is a line", pad(b"#", 1023, b"c") + b"again x\n",
     [w(1, b"again")]),
    ("long comment: rest cut at its own hash",
     pad(b"#", 1023, b"c") + b"again#x y\n", [w(4, b"again")]),
    ("hash in the first piece only", pad(b"bogus #", 1023, b"c") + b"tail x\n",
     [w(4, b"bogus"), w(1, b"tail")]),
]


class WarningTable(GatewayTestCase):
    def test_warnings(self):
        for name, config, warnings in WARNING_CASES:
            with self.subTest(name, config=config[:80]):
                result = self.run_gateway({}, config=config)
                self.assertExit(result, 1)
                self.assertEqual(result.stderr, b"".join(warnings) + NO_ROUTE)

    def test_warnings_carry_argument_zero(self):
        for program in [b"/usr/lib/cgi-bin/zedvarn.cgi", b"gw<&>\"%s%n\""]:
            with self.subTest(program=program):
                result = self.run_gateway({}, config=b"bogus x\n",
                                          program=program)
                self.assertEqual(
                    result.stderr,
                    warning_line(1, b"bogus", program=program) +
                    error_line(8, b"", program=program))

    def test_warnings_never_reach_stdout(self):
        server = self.server(respond(OK_RESPONSE))
        config = b"bogus x\ndebug maybe\nlink /a udp \n" + server.link_line()
        result = self.run_gateway({}, config=config)
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, OK_RESPONSE)
        self.assertEqual(result.stderr, w(1, b"bogus") +
                         w(2, b"maybe", b"debug") + w(5, b"udp"))


TERSE = "terse"
DETAILED = "detailed"

# (zedvarn.cnf, page kind, warnings expected).
TERSE_CASES = [
    (b"terseErrors true\n", TERSE, []),
    (b"terseErrors on\n", TERSE, []),
    (b"terseErrors 1\n", TERSE, []),
    (b"terseErrors +\n", TERSE, []),
    (b"TerseErrors TRUE\n", TERSE, []),
    (b"TERSEERRORS oN\n", TERSE, []),
    (b"terseErrors false\n", DETAILED, []),
    (b"terseErrors off\n", DETAILED, []),
    (b"terseErrors 0\n", DETAILED, []),
    (b"terseErrors -\n", DETAILED, []),
    (b"terseErrors FALSE\n", DETAILED, []),
    (b"terseErrors yes\n", DETAILED, [w(2, b"yes", b"terseErrors")]),
    (b"terseErrors 2\n", DETAILED, [w(2, b"2", b"terseErrors")]),
    (b"terseErrors onn\n", DETAILED, [w(2, b"onn", b"terseErrors")]),
    (b"terseErrors on\nterseErrors off\n", DETAILED, []),
    (b"terseErrors off\nterseErrors on\n", TERSE, []),
    (b"terseErrors on\nterseErrors maybe\n", DETAILED,
     [w(2, b"maybe", b"terseErrors")]),
    (b"terseErrors  \t on\n", TERSE, []),
    (b"terseErrors\ton\n", TERSE, []),
    (b"terseErrors\x0bon\n", TERSE, []),
    (b"terseErrors\x07on\x08\n", TERSE, []),
    (b"terseErrors on", TERSE, []),
    (b"terseErrors on\r\n", TERSE, []),
    (b"terseErrors on#comment\n", TERSE, []),
    (b"terseErrors on\n\x1aterseErrors off\n", TERSE, []),
    (b"terseErrors on\x00 off\n", TERSE, []),
    (pad(b"#", 1023, b"c") + b"terseErrors on\n", TERSE, []),
]


class SwitchTable(GatewayTestCase):
    def test_terse_errors_switch(self):
        for config, kind, warnings in TERSE_CASES:
            with self.subTest(config=config[-40:]):
                result = self.run_gateway({}, config=config)
                self.assertErrorPage(result, 8, harness.ERRORS[8] % b"",
                                     terse=(kind == TERSE),
                                     stderr_prefix=b"".join(warnings))

    def test_debug_switch(self):
        port = self.refused_port()
        link = link_line(port)
        cases = [
            (b"debug true\n", True), (b"debug on\n", True),
            (b"debug 1\n", True), (b"debug +\n", True),
            (b"DEBUG On\n", True), (b"debug  on\n", True),
            (b"debug false\n", False), (b"debug off\n", False),
            (b"debug 0\n", False), (b"debug -\n", False),
            (b"debug yes\n", False), (b"", False),
            (b"debug on\ndebug off\n", False), (b"debug off\ndebug on\n", True),
            (b"debug on\ndebug bogus\n", False),
        ]
        for switch, traced in cases:
            with self.subTest(switch=switch):
                result = self.run_gateway({}, config=switch + link)
                self.assertExit(result, 1)
                self.assertRegex(
                    result.stderr,
                    rb"(?:^|\n)zedvarn: error 4: Unable to connect to host "
                    rb"'127\.0\.0\.1' at port %d, errno [0-9]+\.%s$" %
                    (port, harness.LINE_END))
                trace = result.read_file(harness.TRACE_NAME)
                if traced:
                    self.assertIsNotNone(trace)
                    self.assertIn(b"connecting to server 127.0.0.1 on port %d"
                                  % port, trace)
                else:
                    self.assertIsNone(trace)


def reply_from(name):
    return respond(b"Content-type: text/plain\n\n" + name + b"\n")


class Routing(GatewayTestCase):
    """Which link serves a path info, observed by which server answers."""

    def route(self, lines, path_info):
        """Runs with servers A, B and C; `lines` uses {A}, {B}, {C} for
        their ports. Returns the name of the server that answered, or the
        result when none did."""
        servers = {name: self.server(reply_from(name))
                   for name in (b"A", b"B", b"C")}
        config = lines
        for name, server in servers.items():
            config = config.replace(b"{%s}" % name, b"%d" % server.port)
        env = {} if path_info is None else {"PATH_INFO": path_info}
        result = self.run_gateway(env, config=config)
        answered = [name for name, server in servers.items()
                    if server.connections]
        if not answered:
            return result
        self.assertEqual(len(answered), 1, answered)
        self.assertExit(result, 0)
        self.assertEqual(result.stdout,
                         b"Content-type: text/plain\n\n" + answered[0] + b"\n")
        self.assertEqual(len(servers[answered[0]].connections), 1)
        return answered[0]

    def test_routes(self):
        cases = [
            (b"link /app tcp 127.0.0.1 {A}\n", b"/App", b"A"),
            (b"link /APP tcp 127.0.0.1 {A}\n", b"/app", b"A"),
            (b"link /app tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/app/x", b"B"),
            (b"link /app tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/ap", b"B"),
            (b"link * tcp 127.0.0.1 {A}\nlink /a tcp 127.0.0.1 {B}\n",
             b"/a", b"B"),
            (b"link * tcp 127.0.0.1 {A}\nlink /a tcp 127.0.0.1 {B}\n",
             b"/b", b"A"),
            (b"link /a tcp 127.0.0.1 {A}\nlink /a tcp 127.0.0.1 {B}\n",
             b"/a", b"A"),
            (b"link /A tcp 127.0.0.1 {A}\nlink /a tcp 127.0.0.1 {B}\n",
             b"/a", b"A"),
            (b"link * tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/z", b"A"),
            (b"link /a tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             None, b"B"),
            (b"link /a tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"", b"B"),
            (b"link /x tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"*", b"B"),
            (b"link /\xc4 tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/\xe4", b"B"),
            (b"link /\xc4 tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/\xc4", b"A"),
            (b"link /a%20b tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/a%20b", b"A"),
            (b"link /a%20b tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/a b", b"B"),
            (b"link /a tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/a/", b"B"),
            (b"link /[ tcp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/{", b"B"),
            (b"LINK /a TCP 127.0.0.1 {A}\n", b"/a", b"A"),
            (b"link /a Tcp 127.0.0.1 +{A}\n", b"/a", b"A"),
            (b"link /a tcp 127.0.0.1 000{A}\n", b"/a", b"A"),
            (b"link /a tcp localhost {A}\n", b"/a", b"A"),
            (b"  link\t/a \x0btcp\x0c127.0.0.1\r{A}   \n", b"/a", b"A"),
            (b"link /a tcp 127.0.0.1 {A}#comment\n", b"/a", b"A"),
            (b"link /a tcp 127.0.0.1 {A}", b"/a", b"A"),
            (b"link /a tcp 127.0.0.1 {A}\r\n", b"/a", b"A"),
            (b"link /a tcp 127.0.0.1 {A} {B}\n", b"/a", b"A"),
            (b"link /a tcp 127.0.0.1 {A}x\nlink * tcp 127.0.0.1 {B}\n",
             b"/a", b"B"),
            (b"link /a udp 127.0.0.1 {A}\nlink * tcp 127.0.0.1 {B}\n",
             b"/a", b"B"),
            (b"link /a tcp 127.0.0.1 {A}\n\x1alink * tcp 127.0.0.1 {B}\n",
             b"/b", None),
            (b"link /a tcp 127.0.0.1 {A}\n", b"/a/x", None),
            (b"link /a tcp 127.0.0.1 {A}\n", b"/b", None),
            (b"link /a tcp 127.0.0.1 {A}\n", None, None),
            (b"# no links\n", b"/a", None),
            (b"", b"*", None),
        ]
        for lines, path_info, expected in cases:
            with self.subTest(config=lines, path_info=path_info):
                outcome = self.route(lines, path_info)
                if expected is not None:
                    self.assertEqual(outcome, expected)
                    continue
                self.assertIsInstance(outcome, harness.Result)
                self.assertExit(outcome, 1)
                self.assertTrue(outcome.stderr.endswith(
                    error_line(8, path_info or b"")), outcome)

    def test_path_info_is_looked_up_ignoring_name_case(self):
        servers = [self.server(reply_from(name)) for name in (b"A", b"B")]
        config = (servers[0].link_line(b"/a") + servers[1].link_line(b"/b"))
        cases = [
            ({"path_info": "/a"}, b"A"),
            ({"Path_Info": "/b"}, b"B"),
            ({"PATH_INFO": "/a", "path_info": "/b"}, b"A"),
            ({"path_info": "/b", "PATH_INFO": "/a"}, b"B"),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                result = self.run_gateway(env, config=config)
                self.assertExit(result, 0)
                self.assertEqual(result.stdout,
                                 b"Content-type: text/plain\n\n" + expected +
                                 b"\n")


class PortValues(GatewayTestCase):
    """Port texts whose value can only be seen in the connection attempt."""

    def test_ports_in_trace(self):
        cases = [(b"0", 0), (b"-0", 0), (b"+0", 0), (b"-99999999999", 1),
                 (b"-4294967296", 1), (b"-4294967295", 1),
                 (b"-4294901761", 65535), (b"65535", 65535),
                 (b"-4294967294", 2)]
        for text, port in cases:
            with self.subTest(port=text):
                result = self.run_gateway(
                    {}, config=b"debug on\n" + link_line(text))
                self.assertGreaterEqual(result.status, 0)
                messages = [m for _, m in harness.trace_lines(
                    result.read_file(harness.TRACE_NAME))]
                self.assertIn(b"connecting to server 127.0.0.1 on port %d" %
                              port, messages)
                if result.status == 1:
                    self.assertRegex(
                        result.stderr,
                        rb"^zedvarn: error 4: Unable to connect to host "
                        rb"'127\.0\.0\.1' at port %d, errno [0-9]+\.%s$" %
                        (port, harness.LINE_END))


if __name__ == "__main__":
    harness.main()
