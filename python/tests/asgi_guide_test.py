"""The ASGI recipe of python/README.md, as it stands there: its myapp.py,
its command line, its zedvarn.cnf line and its curl request, run through
lighttpd (the CGI suites' lighttpd) and the gateway; the answer is the one
the guide shows."""

from __future__ import annotations

import os
import re
import shlex
import shutil
import tempfile
import unittest
import urllib.parse

import support
from support import ServerProcess
import harness  # from tests/, on the path that support sets
import web_cases
import web_server

SECTION = "## ASGI applications"


def guide_section():
    with open(os.path.join(support.PYTHON_DIR, "README.md"),
              encoding="utf-8") as file:
        text = file.read()
    if SECTION not in text:
        raise AssertionError("no %r in python/README.md" % SECTION)
    return text.split(SECTION, 1)[1].split("\n## ", 1)[0]


def blocks(section):
    """The fenced blocks of `section`, in order: (language, text)."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", section, re.M | re.S)


class Recipe(web_server.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        found = blocks(guide_section())
        cls.module = next(text for language, text in found
                          if language == "python")
        shell = [text for language, text in found if language == "sh"]
        cls.command = shlex.split(next(
            text for text in shell if "zedvarn-asgi" in text))
        cls.curl = next(text for text in shell if "curl" in text)
        cls.route = next(text for language, text in found
                         if text.startswith("link "))

    def test_the_recipe_answers_as_the_guide_shows(self):
        python = support.python_with("fastapi")
        if python is None:
            harness.missing_tool("fastapi not importable (Debian's "
                                 "python3-fastapi)")
        web_cases.require_gateway()
        # cd /srv/myapp && zedvarn-asgi myapp:app --bind 127.0.0.1:8000
        self.assertEqual(self.command[:4], ["cd", "/srv/myapp", "&&",
                                            "zedvarn-asgi"])
        arguments = self.command[4:]
        bind = arguments.index("--bind")
        self.assertEqual(arguments[bind + 1], "127.0.0.1:8000")
        self.assertEqual(self.route, "link * tcp 127.0.0.1 8000\n")
        first_line = self.module.splitlines()[0]
        self.assertTrue(first_line.startswith("# myapp.py:"), first_line)

        directory = tempfile.mkdtemp(prefix="zedvarn-asgi-guide-")
        self.addCleanup(shutil.rmtree, directory, True)
        with open(os.path.join(directory, "myapp.py"), "w") as file:
            file.write(self.module)
        # The port the kernel chooses in place of 8000.
        server = ServerProcess(arguments[0], *(arguments[1:bind] +
                                               arguments[bind + 2:]),
                               python=python, cwd=directory,
                               module="zedvarn.asgi")
        self.addCleanup(server.cleanup)
        work = web_server.private_directory("zedvarn-asgi-guide-web-")
        self.addCleanup(shutil.rmtree, work, True)
        cgi_bin = os.path.join(work, "cgi-bin")
        web_cases.install_program(cgi_bin, self.route.replace(
            " 8000", " %d" % server.port))
        web = web_server.start_lighttpd(
            type(self), web_server.lighttpd_cgi_block(cgi_bin), directory=work)
        self.addCleanup(web.stop)

        # $ curl 'http://localhost/cgi-bin/zedvarn.cgi/hello/ada?times=2'
        # {"greeting":"hello ada hello ada"}
        prompt, expected = self.curl.rstrip("\n").split("\n")
        url = urllib.parse.urlsplit(shlex.split(prompt)[2])
        response, body = web_cases.request(
            web.port, "GET", url.path + "?" + url.query)
        self.assertEqual(response.status, 200, body)
        self.assertEqual(body.decode(), expected)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
