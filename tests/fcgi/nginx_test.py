"""zedvarn-fcgi behind a real nginx (fastcgi_pass, no wrapper): the
responder listens on its own port (--bind); nginx connects to it for every
request, or, with fastcgi_keep_conn and an upstream keepalive, keeps its
connections for request after request."""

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
        cls.nginx = web_server.start_nginx(
            cls, environment.work,
            http="    access_log off;\n" + upstream,
            server=snippet + "\n")
        cls.error_log = cls.nginx.error_log
        cls.port = cls.nginx.port


    def test_an_upload_beyond_a_mebibyte_passes(self):
        # nginx's own limit is 1 MiB; the guide's block raises it.
        body = support.binary_body(3 << 20)
        response, echoed = self.request(
            "POST", "/echo", body=body,
            headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(response.status, 200, echoed[:300])
        self.assertTrue(echoed == body, "the echoed body differs")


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
