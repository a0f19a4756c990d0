"""zedvarn-fcgi behind a real Apache httpd (mod_proxy_fcgi): the responder
listens on its own port (--bind) and Apache connects to it per request."""

import os
import unittest

import fcgi_support as support

APACHE = support.find_tool("apache2", "/usr/sbin/apache2")
MODULES = "/usr/lib/apache2/modules"


@support.skip_unless_tool(APACHE, "Apache httpd (Debian package apache2)")
class ApacheTest(support.WebServerCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_binary()
        cls.environment = support.Environment("zedvarn-fcgi-apache-")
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
            raise AssertionError("zedvarn-fcgi did not start")
        snippet = support.fill_template(
            "apache.conf.in", MODULES=MODULES, FCGI_HOST="127.0.0.1",
            FCGI_PORT=responder_port, TIMEOUT=5)
        cls.error_log = environment.path("apache-error.log")
        cls.port = support.free_port()
        configuration = environment.path("apache.conf")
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
                        cls.port, environment.path("apache.pid"),
                        cls.error_log, environment.work, environment.work,
                        environment.gateway_dir, snippet))
        environment.start_web_server(
            [APACHE, "-f", configuration, "-DFOREGROUND"], cls.port,
            cls.error_log)

    def responder_pid(self):
        return self.responder.pid


if __name__ == "__main__":
    unittest.main()
