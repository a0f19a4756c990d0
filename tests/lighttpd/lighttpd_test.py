"""zedvarn behind a real lighttpd: mod_cgi starts the binary for every request
and an HTTP client on 127.0.0.1 sees what the web server makes of its output.

The web server's configuration is the gateway block of lighttpd.conf.in
beside this file, the one the README shows administrators, plus the few
lines that put a private server into a temporary directory.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402

LIGHTTPD = web_server.find_program("lighttpd")
SNIPPET_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "lighttpd.conf.in")


def start_lighttpd(suite, cgi_bin):
    """A private lighttpd of the ServerTestCase `suite`, in its work
    directory, that serves the gateway in `cgi_bin` with the README's
    block; its `breakage_log` gets the gateway's standard error."""
    work = suite.work
    document_root = os.path.join(work, "htdocs")
    os.mkdir(document_root, 0o755)
    uploads = web_server.service_directory(os.path.join(work, "uploads"))
    logs = web_server.service_directory(os.path.join(work, "logs"))
    with open(SNIPPET_TEMPLATE) as template:
        snippet = template.read().replace("@CGI_BIN_DIR@", cgi_bin)
    error_log = os.path.join(logs, "error.log")
    breakage_log = os.path.join(logs, "cgi-stderr.log")
    configuration = os.path.join(work, "lighttpd.conf")
    user, group = web_server.service_account()

    def prepare(port):
        with open(configuration, "w") as conf:
            conf.write(
                'server.document-root = "%s"\n'
                'server.bind = "127.0.0.1"\n'
                "server.port = %d\n"
                'server.username = "%s"\n'
                'server.groupname = "%s"\n'
                'server.errorlog = "%s"\n'
                'server.breakagelog = "%s"\n'
                'server.upload-dirs = ("%s")\n'
                "%s" % (document_root, port, user, group, error_log,
                        breakage_log, uploads, snippet))
        return [LIGHTTPD, "-D", "-f", configuration]

    server = suite.start_server("lighttpd", prepare, work,
                                logs=[error_log, breakage_log])
    server.breakage_log = breakage_log
    return server


@unittest.skipIf(harness.UNDER_WINE, "lighttpd starts its CGI programs "
                 "itself with execve, which cannot run the Windows gateway")
class LighttpdTest(web_cases.WebServerCases, web_server.ServerTestCase):
    server_software = rb"^lighttpd/[0-9]"

    @classmethod
    def setUpClass(cls):
        web_server.require(LIGHTTPD, "lighttpd is not installed (the Debian "
                           "package lighttpd provides it with mod_cgi)")
        cls.set_up_gateway("zedvarn-lighttpd-")
        cls.lighttpd = start_lighttpd(cls, cls.cgi_bin)
        cls.breakage_log = cls.lighttpd.breakage_log
        cls.port = cls.lighttpd.port

    def stderr_logged(self, line):
        # mod_cgi writes the program's standard error to the breakage log
        # as it comes, line for line.
        self.wait_for_log(self.breakage_log,
                          b"^" + re.escape(line) + b"$", "stderr line")


if __name__ == "__main__":
    harness.main()
