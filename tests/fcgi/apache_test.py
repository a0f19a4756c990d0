"""zedvarn-fcgi behind a real Apache httpd (mod_proxy_fcgi): the responder
listens on its own port (--bind) and Apache connects to it per request."""

import unittest

import fcgi_support as support
import web_server

MODULES = "/usr/lib/apache2/modules"


class ApacheTest(support.FastCgiWebServerCases, web_server.ServerTestCase):
    name = "apache"
    program = "apache2"
    package = "apache2"

    @classmethod
    def start_web_server(cls, environment):
        responder_port = cls.start_bound_responder()
        snippet = support.fill_template(
            "apache.conf.in", MODULES=MODULES, FCGI_HOST="127.0.0.1",
            FCGI_PORT=responder_port,
            TIMEOUT=support.WEB_SERVER_GIVES_UP)
        cls.error_log = environment.path("apache-error.log")
        configuration = environment.path("apache.conf")

        def prepare(port):
            with open(configuration, "w") as conf:
                conf.write(
                    "ServerRoot %s\n"
                    "LoadModule mpm_event_module %s/mod_mpm_event.so\n"
                    "LoadModule authz_core_module %s/mod_authz_core.so\n"
                    "%s"
                    "ServerName 127.0.0.1\n"
                    "Listen 127.0.0.1:%d\n"
                    "PidFile %s\n"
                    "ErrorLog %s\n"
                    "LogLevel warn\n"
                    "DefaultRuntimeDir %s\n"
                    "Mutex file:%s default\n"
                    "DocumentRoot %s\n"
                    "%s" % (environment.work, MODULES, MODULES,
                            "User nobody\nGroup nogroup\n" if support.IS_ROOT
                            else "",
                            port, environment.path("apache.pid"),
                            cls.error_log, environment.work, environment.work,
                            environment.gateway_dir, snippet))
            return [cls.web_server_program, "-f", configuration,
                    "-DFOREGROUND"]

        cls.port = cls.start_server("apache2", prepare, environment.work,
                                    logs=[cls.error_log]).port


if __name__ == "__main__":
    unittest.main()
