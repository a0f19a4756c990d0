"""zedvarn-fcgi behind a real lighttpd (mod_fastcgi): lighttpd starts the
responder itself with bin-path, a listening Unix socket on its standard
input, as it starts any FastCGI application."""

import os
import shutil
import unittest

import fcgi_support as support
import web_server


class LighttpdTest(support.FastCgiWebServerCases, web_server.ServerTestCase):
    name = "lighttpd"
    program = "lighttpd"
    package = "lighttpd"

    @classmethod
    def start_web_server(cls, environment):
        shutil.copy(support.FCGI_BINARY,
                    os.path.join(environment.gateway_dir, "zedvarn-fcgi"))
        snippet = support.fill_template(
            "lighttpd.conf.in", SOCKET_DIR=environment.work,
            GATEWAY_DIR=environment.gateway_dir,
            READ_TIMEOUT=support.WEB_SERVER_GIVES_UP)
        # lighttpd starts the responder itself, as the tests' account; the
        # response is sent as it arrives, so that a departed client is
        # seen on the next write.
        cls.web = web_server.start_lighttpd(
            cls, snippet, directory=environment.work,
            settings="server.stream-response-body = 2\n", service=False)
        cls.error_log = cls.web.error_log
        cls.port = cls.web.port

    def responder_pid(self):
        # lighttpd's own child, started with bin-path; on a loaded machine
        # it may still be on its way when a test begins.
        lighttpd = self.web.process.pid
        support.wait_until(lambda: support.children_of(lighttpd), 10.0)
        responders = support.children_of(lighttpd)
        self.assertEqual(len(responders), 1, responders)
        return responders[0]


if __name__ == "__main__":
    unittest.main()
