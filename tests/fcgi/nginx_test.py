"""zedvarn-fcgi behind a real nginx (fastcgi_pass, no wrapper): the
responder listens on its own port (--bind) and nginx connects to it for
every request."""

import os
import shutil
import unittest

import fcgi_support as support
import web_server

TEMPORARY_PATHS = ("body", "fastcgi", "proxy", "uwsgi", "scgi")


class NginxTest(support.WebServerCases, web_server.ServerTestCase):
    name = "nginx"
    web_server_program = web_server.find_program("nginx")
    package = "nginx"

    @classmethod
    def start_web_server(cls, environment):
        responder_port = cls.start_bound_responder()
        snippet = support.fill_template(
            "nginx.conf.in", FCGI_ADDRESS="127.0.0.1:%d" % responder_port)
        shutil.copy("/etc/nginx/fastcgi_params",
                    environment.path("fastcgi_params"))
        cls.error_log = environment.path("nginx-error.log")
        for name in TEMPORARY_PATHS:
            os.mkdir(environment.path("nginx-" + name))
        configuration = environment.path("nginx.conf")

        def prepare(port):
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
                             *(environment.path("nginx-" + name)
                               for name in TEMPORARY_PATHS),
                             port, snippet))
            return [cls.web_server_program, "-p", environment.work,
                    "-c", configuration, "-e", cls.error_log]

        cls.port = cls.start_server("nginx", prepare, environment.work,
                                    logs=[cls.error_log]).port


if __name__ == "__main__":
    unittest.main()
