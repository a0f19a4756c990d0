"""zedvarn-fcgi behind a real lighttpd (mod_fastcgi): lighttpd starts the
responder itself with bin-path, a listening Unix socket on its standard
input, as it starts any FastCGI application."""

import os
import shutil
import unittest

import fcgi_support as support

LIGHTTPD = support.find_tool("lighttpd", "/usr/sbin/lighttpd")


@support.skip_unless_tool(LIGHTTPD, "lighttpd (Debian package lighttpd)")
class LighttpdTest(support.WebServerCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-lighttpd-")
        try:
            cls._start(cls.environment)
        except BaseException:
            cls.environment.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.environment.stop()

    @classmethod
    def _start(cls, environment):
        document_root = environment.path("htdocs")
        os.mkdir(document_root)
        shutil.copy(support.FCGI_BINARY,
                    os.path.join(environment.gateway_dir, "zedvarn-fcgi"))
        snippet = support.fill_template(
            "lighttpd.conf.in", SOCKET_DIR=environment.work,
            GATEWAY_DIR=environment.gateway_dir, READ_TIMEOUT=5)
        cls.error_log = environment.path("lighttpd-error.log")
        cls.port = support.free_port()
        configuration = environment.path("lighttpd.conf")
        with open(configuration, "w") as conf:
            conf.write('server.document-root = "%s"\n'
                       'server.bind = "127.0.0.1"\n'
                       "server.port = %d\n"
                       'server.errorlog = "%s"\n'
                       'server.upload-dirs = ("%s")\n'
                       # Sent as it arrives, so that a departed client is
                       # seen on the next write.
                       "server.stream-response-body = 2\n"
                       "%s" % (document_root, cls.port, cls.error_log,
                               environment.work, snippet))
        cls.web = environment.start_web_server(
            [LIGHTTPD, "-D", "-f", configuration], cls.port, cls.error_log)

    def responder_pid(self):
        responders = support.children_of(self.web.pid)
        self.assertEqual(len(responders), 1, responders)
        return responders[0]


if __name__ == "__main__":
    unittest.main()
