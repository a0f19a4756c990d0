"""zedvarn-fcgi behind a real nginx (fastcgi_pass, no wrapper): the
responder listens on its own port (--bind); nginx connects to it for every
request, or, with fastcgi_keep_conn and an upstream keepalive, keeps its
connections for request after request."""

import os
import shutil
import unittest

import fcgi_support as support
import web_server


class NginxTest(support.FastCgiWebServerCases, web_server.ServerTestCase):
    name = "nginx"
    program = "nginx"
    package = "nginx"
    keep_connections = False

    @classmethod
    def start_web_server(cls, environment):
        responder_port = cls.start_bound_responder()
        address = "127.0.0.1:%d" % responder_port
        upstream = ""
        if cls.keep_connections:
            upstream = support.fill_template("nginx-upstream.conf.in",
                                             FCGI_ADDRESS=address)
            snippet = support.fill_template("nginx-keep-conn.conf.in")
        else:
            snippet = support.fill_template("nginx.conf.in",
                                            FCGI_ADDRESS=address)
        shutil.copy("/etc/nginx/fastcgi_params",
                    environment.path("fastcgi_params"))
        cls.error_log = environment.path("nginx-error.log")
        temporary = environment.path("nginx-temp")
        os.mkdir(temporary)
        configuration = environment.path("nginx.conf")

        def prepare(port):
            with open(configuration, "w") as conf:
                conf.write(web_server.nginx_configuration(
                    port, environment.path("nginx.pid"), cls.error_log,
                    temporary, user=("root", "root") if support.IS_ROOT
                    else None,
                    http="    access_log off;\n"
                    "    client_max_body_size 16m;\n" + upstream,
                    server=snippet + "\n"))
            return [cls.web_server_program, "-p", environment.work,
                    "-c", configuration, "-e", cls.error_log]

        cls.nginx = cls.start_server("nginx", prepare, environment.work,
                                     logs=[cls.error_log])
        cls.port = cls.nginx.port


class NginxKeptConnectionsTest(NginxTest):
    name = "nginx-keep-conn"
    keep_connections = True

    def test_connections_are_kept_for_the_next_requests(self):
        nginx_workers = support.children_of(self.nginx.process.pid)
        port = {self.responder.port}
        for index in range(30):
            response, echoed = self.request("POST", "/echo",
                                            body=b"kept %d" % index)
            self.assertEqual((response.status, echoed),
                             (200, b"kept %d" % index))
        # Between requests nginx holds its idle connections to the
        # responder, and the responder keeps them open: a handful for the
        # thirty requests, not one each.
        kept = support.connections_to(nginx_workers, port)
        self.assertGreaterEqual(kept, 1)
        self.assertLessEqual(kept, 4)
        self.assertEqual(self.requests_in_flight(), 0)


if __name__ == "__main__":
    unittest.main()
