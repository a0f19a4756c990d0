"""zedvarn-fcgi behind a real nginx (fastcgi_pass, no wrapper): the
responder listens on its own port (--bind) and nginx connects to it for
every request."""

import os
import shutil
import unittest

import fcgi_support as support

NGINX = support.find_tool("nginx", "/usr/sbin/nginx")


@support.skip_unless_tool(NGINX, "nginx (Debian package nginx)")
class NginxTest(support.WebServerCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-nginx-")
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
        responder_port = support.free_port()
        cls.responder = environment.start_responder(
            ["--bind", "127.0.0.1:%d" % responder_port])
        if not support.wait_until(
                lambda: support.accepts(responder_port), support.START_TIMEOUT):
            raise AssertionError("zedvarn-fcgi did not start:\n%s" %
                                 support.read_file(environment.path(
                                     "responder.err")).decode("latin-1"))
        snippet = support.fill_template(
            "nginx.conf.in", FCGI_ADDRESS="127.0.0.1:%d" % responder_port)
        shutil.copy("/etc/nginx/fastcgi_params",
                    environment.path("fastcgi_params"))
        cls.error_log = environment.path("nginx-error.log")
        for name in ("body", "fastcgi", "proxy", "uwsgi", "scgi"):
            os.mkdir(environment.path("nginx-" + name))
        cls.port = support.free_port()
        configuration = environment.path("nginx.conf")
        with open(configuration, "w") as conf:
            conf.write(
                "daemon off;\n"
                "worker_processes 2;\n"
                "%s"
                "pid %s;\n"
                "error_log %s info;\n"
                "events { worker_connections 1024; }\n"
                "http {\n"
                "  access_log off;\n"
                "  client_max_body_size 16m;\n"
                "  client_body_temp_path %s;\n"
                "  fastcgi_temp_path %s;\n"
                "  proxy_temp_path %s;\n"
                "  uwsgi_temp_path %s;\n"
                "  scgi_temp_path %s;\n"
                "  server {\n"
                "    listen 127.0.0.1:%d;\n"
                "    server_name 127.0.0.1;\n"
                "%s\n"
                "  }\n"
                "}\n" % ("user root;\n" if support.IS_ROOT else "",
                         environment.path("nginx.pid"), cls.error_log,
                         *(environment.path("nginx-" + name) for name in
                           ("body", "fastcgi", "proxy", "uwsgi", "scgi")),
                         cls.port, snippet))
        environment.start_web_server(
            [NGINX, "-p", environment.work, "-c", configuration,
             "-e", cls.error_log], cls.port, cls.error_log)

    def responder_pid(self):
        return self.responder.pid


if __name__ == "__main__":
    unittest.main()
