"""zedvarn behind a real lighttpd: mod_cgi starts the binary for every request
and an HTTP client on 127.0.0.1 sees what the web server makes of its output.

The web server's configuration is the gateway block of lighttpd.conf.in
beside this file, the one the web-server guide shows administrators, plus
the few
lines that put a private server into a temporary directory
(web_server.start_lighttpd).
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402


@unittest.skipIf(harness.UNDER_WINE, "lighttpd starts its CGI programs "
                 "itself with execve, which cannot run the Windows gateway")
class LighttpdTest(web_cases.CgiWebServerCases, web_server.ServerTestCase):
    server_software = rb"^lighttpd/[0-9]"

    @classmethod
    def setUpClass(cls):
        harness.require_tool("lighttpd")
        cls.set_up_gateway("zedvarn-lighttpd-")
        cls.lighttpd = web_server.start_lighttpd(
            cls, web_server.lighttpd_cgi_block(cls.cgi_bin))
        cls.breakage_log = cls.lighttpd.breakage_log
        cls.port = cls.lighttpd.port

    def stderr_logged(self, line):
        # mod_cgi writes the program's standard error to the breakage log
        # as it comes, line for line.
        self.wait_for_log(self.breakage_log,
                          b"^" + re.escape(line) + b"$", "stderr line")


if __name__ == "__main__":
    harness.main()
