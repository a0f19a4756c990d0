"""zedvarn-fcgi behind a real nginx (fastcgi_pass, no wrapper): the
responder listens on its own port (--bind) and nginx connects to it for
every request."""

import os
import shutil
import unittest

import fcgi_support as support
import web_server


class NginxTest(support.FastCgiWebServerCases, web_server.ServerTestCase):
    name = "nginx"
    program = "nginx"
    package = "nginx"

    @classmethod
    def start_web_server(cls, environment):
        responder_port = cls.start_bound_responder()
        snippet = support.fill_template(
            "nginx.conf.in", FCGI_ADDRESS="127.0.0.1:%d" % responder_port)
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
                    "    client_max_body_size 16m;\n",
                    server=snippet + "\n"))
            return [cls.web_server_program, "-p", environment.work,
                    "-c", configuration, "-e", cls.error_log]

        cls.port = cls.start_server("nginx", prepare, environment.work,
                                    logs=[cls.error_log]).port


if __name__ == "__main__":
    unittest.main()
