"""zedvarn behind a real Apache httpd (Debian's apache2): prefork with mod_cgi
and event with mod_cgid, each in a private copy of /etc/apache2 set up with
a2enmod, a2enconf and a2disconf as the web-server guide tells
administrators to.

The gateway blocks are the *.conf.in files beside this file, the ones the
web-server guide shows; the test only gives the copy its own ServerRoot, a free
loopback port and its own pid, lock, log and run files.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APACHE = harness.find_program("apache2")
A2ENMOD = harness.find_program("a2enmod")
STOCK_CONFIGURATION = "/etc/apache2"
# The guide's blocks, each with the directory it serves and the name it is
# enabled under in conf-available/.
RECIPES = [("scriptalias.conf.in", "cgi-bin", "zedvarn"),
           ("sethandler.conf.in", "gateway", "zedvarn-gateway"),
           ("action.conf.in", None, "zedvarn-action")]
MPMS = ("mpm_event", "mpm_worker", "mpm_prefork")


class ApacheCases(web_cases.CgiWebServerCases):
    """One private Apache with all three recipes of the guide enabled:
    ScriptAlias under /cgi-bin/, SetHandler under /gateway/ and Action
    under /app/."""

    commands = None     # the guide's a2enmod lines for the MPM
    cgi_module = None
    server_software = rb"^Apache/2\.4"
    # Apache sends the response chunked, without the application server's
    # Content-Length.
    content_length_passed = False
    # Apache streams a chunked body to the program and leaves
    # CONTENT_LENGTH unset.
    announces_chunked_length = False

    @classmethod
    def setUpClass(cls):
        if not (APACHE and A2ENMOD and os.path.isdir(STOCK_CONFIGURATION)):
            harness.missing_tool("Apache httpd is not installed (the Debian "
                                 "package apache2 provides it)")
        cls.set_up_gateway("zedvarn-apache-")
        cls.gateway_dir = os.path.join(cls.work, "gateway")
        web_cases.install_program(cls.gateway_dir, cls.gateway_routes())
        cls.start_apache()

    @classmethod
    def gateway_routes(cls):
        return cls.apps.routes() + cls.apps.routes("/app")

    @classmethod
    def configure(cls):
        """The private configuration: a copy of Debian's, changed with its
        own tools. Returns the environment that Apache runs with."""
        confdir = os.path.join(cls.work, "apache2")
        shutil.copytree(STOCK_CONFIGURATION, confdir, symlinks=True)
        user, group = web_server.service_account()
        env = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "LANG": "C",
            "APACHE_CONFDIR": confdir,
            "APACHE_STATE_DIRECTORY": os.path.join(cls.work, "state"),
            "APACHE_RUN_USER": user,
            "APACHE_RUN_GROUP": group,
            "APACHE_PID_FILE": os.path.join(cls.work, "run", "apache2.pid"),
            "APACHE_RUN_DIR": os.path.join(cls.work, "run"),
            "APACHE_LOCK_DIR": os.path.join(cls.work, "lock"),
            "APACHE_LOG_DIR": os.path.join(cls.work, "log"),
        }
        # As apache2ctl makes them: the lock directory and mod_cgid's socket
        # directory belong to the run user.
        for name in ("APACHE_RUN_DIR", "APACHE_LOG_DIR"):
            os.mkdir(env[name], 0o755)
        web_server.service_directory(env["APACHE_LOCK_DIR"])
        web_server.service_directory(os.path.join(env["APACHE_RUN_DIR"],
                                                  "socks"))
        # a2enmod and friends read envvars from the copy.
        with open(os.path.join(confdir, "envvars"), "w") as envvars:
            for name, value in env.items():
                if name.startswith("APACHE_") and name != "APACHE_CONFDIR":
                    envvars.write("export %s=%s\n" % (name, value))

        def tool(*command):
            result = subprocess.run(command, env=env, capture_output=True,
                                    timeout=60)
            if result.returncode != 0:
                raise AssertionError("%s failed:\n%s%s" % (
                    " ".join(command), result.stdout.decode("latin-1"),
                    result.stderr.decode("latin-1")))

        # The copy starts as Debian ships it, with the event MPM; then the
        # guide's commands for this MPM run on it, with each recipe in
        # conf-available/ (the guide's "a2enconf zedvarn" enables the
        # ScriptAlias one).
        enabled = os.listdir(os.path.join(confdir, "mods-enabled"))
        for mpm in MPMS:
            if mpm != "mpm_event" and mpm + ".load" in enabled:
                tool("a2dismod", "-q", mpm)
        tool("a2enmod", "-q", "mpm_event")
        for template, directory, name in RECIPES:
            with open(os.path.join(HERE, template)) as file:
                text = file.read()
            if directory:
                text = text.replace("@CGI_BIN_DIR@",
                                    os.path.join(cls.work, directory))
            with open(os.path.join(confdir, "conf-available",
                                   name + ".conf"), "w") as conf:
                conf.write(text)
        with open(os.path.join(HERE, cls.commands)) as commands:
            for line in commands:
                tool(*shlex.split(line))
        for _, _, name in RECIPES[1:]:
            tool("a2enconf", "-q", name)
        # The stock site listens on port 80; this server has a port of its
        # own, written into ports.conf for each attempt.
        tool("a2dissite", "-q", "000-default")
        with open(os.path.join(confdir, "conf-available",
                               "zedvarn-test.conf"), "w") as conf:
            conf.write("ServerName 127.0.0.1\n")
        tool("a2enconf", "-q", "zedvarn-test")
        return confdir, env

    @classmethod
    def start_apache(cls):
        confdir, env = cls.configure()
        cls.error_log = os.path.join(env["APACHE_LOG_DIR"], "error.log")

        def prepare(port):
            with open(os.path.join(confdir, "ports.conf"), "w") as ports:
                ports.write("Listen 127.0.0.1:%d\n" % port)
            return [APACHE, "-d", confdir, "-f",
                    os.path.join(confdir, "apache2.conf"), "-D", "FOREGROUND"]

        cls.apache = cls.start_server("apache2", prepare, cls.work, env=env,
                                      logs=[cls.error_log])
        cls.port = cls.apache.port

    def stderr_logged(self, line):
        if self.cgi_module == "cgi":
            # mod_cgi: "[cgi:error] [pid N] [client A:P] AH01215: stderr
            # from /path/of/the/program: LINE"
            pattern = (rb"\] AH01215: stderr from " +
                       re.escape(os.fsencode(self.program)) + rb": " +
                       re.escape(line) + rb"$")
        else:
            # mod_cgid: the line as the program wrote it.
            pattern = rb"^" + re.escape(line) + rb"$"
        self.wait_for_log(self.error_log, pattern, "stderr line")

    # The other two recipes ------------------------------------------------

    def test_sethandler_recipe_runs_only_the_program(self):
        url = "/gateway/zedvarn.cgi/keys"
        variables = self.cgi_variables(url + "?id=7")
        self.assertEqual(variables.get(b"PATH_INFO"), b"/keys")
        self.assertEqual(variables.get(b"SCRIPT_NAME"),
                         b"/gateway/zedvarn.cgi")
        self.assertEqual(variables.get(b"QUERY_STRING"), b"id=7")
        response, echoed = self.request("POST", "/gateway/zedvarn.cgi/echo",
                                        body=b"order 7\r\n")
        self.assertEqual((response.status, echoed), (200, b"order 7\r\n"))
        self.assertRefusedUnder("/gateway/", self.gateway_dir)

    def test_action_recipe_hands_the_whole_url_path_as_path_info(self):
        variables = self.cgi_variables("/app/keys?id=7")
        self.assertEqual(variables.get(b"PATH_INFO"), b"/app/keys")
        self.assertEqual(variables.get(b"QUERY_STRING"), b"id=7")
        self.assertEqual(variables.get(b"SCRIPT_NAME"),
                         b"/cgi-bin/zedvarn.cgi")
        body = web_cases.binary_body(4096)
        response, page = self.request("POST", "/app/keys", body=body)
        self.assertEqual(response.status, 200, page)
        self.assertIn(b"<h1>Body (4096 bytes)</h1>", page)

    def test_encoded_slash_in_the_path_is_refused_by_default(self):
        # Without AllowEncodedSlashes NoDecode, Apache answers %2F itself.
        response, body = self.request("GET", self.script_name + "/keys%2Fx")
        self.assertEqual(response.status, 404, body)


@unittest.skipIf(harness.UNDER_WINE, "Apache starts its CGI programs itself, "
                 "which cannot run the Windows gateway")
class ApachePreforkCgiTest(ApacheCases, web_server.ServerTestCase):
    commands = "commands-prefork.txt"
    cgi_module = "cgi"


@unittest.skipIf(harness.UNDER_WINE, "Apache starts its CGI programs itself, "
                 "which cannot run the Windows gateway")
class ApacheEventCgidTest(ApacheCases, web_server.ServerTestCase):
    commands = "commands-event.txt"
    cgi_module = "cgid"


if __name__ == "__main__":
    harness.main()
