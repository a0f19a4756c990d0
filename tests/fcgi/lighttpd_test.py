"""zedvarn-fcgi behind a real lighttpd (mod_fastcgi): lighttpd starts the
responder itself with bin-path, a listening Unix socket on its standard
input, as it starts any FastCGI application."""

import os
import shutil
import unittest

import fcgi_support as support
import web_server


class LighttpdTest(support.WebServerCases, web_server.ServerTestCase):
    name = "lighttpd"
    web_server_program = web_server.find_program("lighttpd")
    package = "lighttpd"

    @classmethod
    def start_web_server(cls, environment):
        document_root = environment.path("htdocs")
        os.mkdir(document_root)
        shutil.copy(support.FCGI_BINARY,
                    os.path.join(environment.gateway_dir, "zedvarn-fcgi"))
        snippet = support.fill_template(
            "lighttpd.conf.in", SOCKET_DIR=environment.work,
            GATEWAY_DIR=environment.gateway_dir, READ_TIMEOUT=5)
        cls.error_log = environment.path("lighttpd-error.log")
        configuration = environment.path("lighttpd.conf")

        def prepare(port):
            with open(configuration, "w") as conf:
                conf.write('server.document-root = "%s"\n'
                           'server.bind = "127.0.0.1"\n'
                           "server.port = %d\n"
                           'server.errorlog = "%s"\n'
                           'server.upload-dirs = ("%s")\n'
                           # Sent as it arrives, so that a departed client
                           # is seen on the next write.
                           "server.stream-response-body = 2\n"
                           "%s" % (document_root, port, cls.error_log,
                                   environment.work, snippet))
            return [cls.web_server_program, "-D", "-f", configuration]

        cls.web = cls.start_server("lighttpd", prepare, environment.work,
                                   logs=[cls.error_log])
        cls.port = cls.web.port

    def responder_pid(self):
        # lighttpd's own child, started with bin-path.
        responders = support.children_of(self.web.process.pid)
        self.assertEqual(len(responders), 1, responders)
        return responders[0]


if __name__ == "__main__":
    unittest.main()
