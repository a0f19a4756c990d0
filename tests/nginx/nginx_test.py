"""zedvarn behind a real nginx with fcgiwrap: nginx hands each request over
FastCGI to fcgiwrap, which starts the binary as a CGI program, and an HTTP
client on 127.0.0.1 sees what comes back.

The location blocks are zedvarn.conf.in and fcgiwrap's options are
fcgiwrap.options.in, both beside this file and shown in the web-server
guide; the
test only adds a private server block, pid, log and temporary files.
"""

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX = harness.find_program("nginx")
FCGIWRAP = harness.find_program("fcgiwrap")
FASTCGI_PARAMS = "/etc/nginx/fastcgi_params"


def template(name, cgi_bin, fcgiwrap_socket):
    with open(os.path.join(HERE, name)) as file:
        return (file.read().replace("@CGI_BIN_DIR@", cgi_bin)
                .replace("@FCGIWRAP_SOCKET@", fcgiwrap_socket))


@unittest.skipIf(harness.UNDER_WINE, "fcgiwrap starts its CGI programs "
                 "itself, which cannot run the Windows gateway")
class NginxFcgiwrapTest(web_cases.CgiWebServerCases,
                        web_server.ServerTestCase):
    server_software = rb"^nginx/[0-9]"

    @classmethod
    def setUpClass(cls):
        if not (NGINX and FCGIWRAP and os.path.isfile(FASTCGI_PARAMS)):
            harness.missing_tool("nginx or fcgiwrap is not installed (the "
                                 "Debian packages nginx and fcgiwrap provide "
                                 "them)")
        cls.set_up_gateway("zedvarn-nginx-")
        cls.start_fcgiwrap()
        cls.start_nginx()

    @classmethod
    def start_fcgiwrap(cls):
        # fcgiwrap runs as the web server's account, as Debian's
        # fcgiwrap.service does, and makes its socket there.
        run = web_server.service_directory(os.path.join(cls.work, "run"))
        cls.fcgiwrap_socket = os.path.join(run, "fcgiwrap.socket")
        options = template("fcgiwrap.options.in", cls.cgi_bin,
                           cls.fcgiwrap_socket).split()
        user, group = web_server.service_account()
        as_service = os.geteuid() == 0

        def prepare(_):
            if os.path.exists(cls.fcgiwrap_socket):
                os.remove(cls.fcgiwrap_socket)
            return [FCGIWRAP] + options + ["-s", "unix:" + cls.fcgiwrap_socket]

        cls.fcgiwrap = cls.start_server(
            "fcgiwrap", prepare, run,
            ready=lambda _: web_server.unix_socket_accepts(
                cls.fcgiwrap_socket),
            user=user if as_service else None,
            group=group if as_service else None)

    @classmethod
    def start_nginx(cls):
        prefix = os.path.join(cls.work, "nginx")
        os.mkdir(prefix, 0o755)
        document_root = os.path.join(cls.work, "htdocs")
        os.mkdir(document_root, 0o755)
        logs = os.path.join(cls.work, "logs")
        os.mkdir(logs, 0o755)
        temporary = web_server.service_directory(os.path.join(cls.work,
                                                              "tmp"))
        shutil.copy(FASTCGI_PARAMS, os.path.join(prefix, "fastcgi_params"))
        with open(os.path.join(prefix, "zedvarn.conf"), "w") as conf:
            conf.write(template("zedvarn.conf.in", cls.cgi_bin,
                                cls.fcgiwrap_socket))
        cls.error_log = os.path.join(logs, "error.log")
        configuration = os.path.join(prefix, "nginx.conf")
        user = web_server.service_account() if os.geteuid() == 0 else None

        def prepare(port):
            with open(configuration, "w") as conf:
                conf.write(web_server.nginx_configuration(
                    port, os.path.join(cls.work, "nginx.pid"), cls.error_log,
                    temporary, user=user,
                    http="    access_log %s;\n" %
                    os.path.join(logs, "access.log"),
                    server="        root %s;\n"
                    "        include zedvarn.conf;\n" % document_root))
            return [NGINX, "-e", cls.error_log, "-p", prefix, "-c",
                    configuration]

        cls.nginx = cls.start_server("nginx", prepare, cls.work,
                                     logs=[cls.error_log])
        cls.port = cls.nginx.port

    def stderr_logged(self, line):
        # fcgiwrap -f hands the program's standard error to nginx, which
        # logs it without the line's final dots, spaces and line end:
        # ... [error] ... FastCGI sent in stderr: "LINE" while ...
        pattern = (rb"FastCGI sent in stderr: \"(?:[^\"]*\n)?" +
                   re.escape(line.rstrip(b". ")) + rb"(?:\n|\")")
        self.wait_for_log(self.error_log, pattern, "stderr line")

    def test_request_body_limit_is_raised_by_the_recipe(self):
        # Above nginx's default of 1 MiB, below the recipe's 100 MiB.
        body = web_cases.binary_body(3 << 20)
        response, echoed = self.request("POST", self.script_name + "/echo",
                                        body=body)
        self.assertEqual(response.status, 200, echoed[:300])
        self.assertSameBytes(echoed, body, "echoed body")


if __name__ == "__main__":
    harness.main()
