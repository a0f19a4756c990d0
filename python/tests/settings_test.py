"""The WSGI server's settings: a value that a setting does not take is
refused by the command line and by serve() alike, naming the setting,
before anything listens; and the README's table of options is the command
line's, defaults included."""

from __future__ import annotations

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import support
from zedvarn.settings import SettingError
from zedvarn.wsgi import serve

# (setting, its text on the command line, a value of it from a program,
# what the refusal says of either)
REFUSED = [
    ("threads", "0", 0, "must be at least 1, not 0"),
    ("threads", "eight", "8", "whole number"),
    ("workers", "-1", -1, "must not be negative, not -1"),
    ("max_body", "-1", -1, "must not be negative, not -1"),
    ("spool_memory", "-1", -1, "must not be negative, not -1"),
    ("timeout", "0", 0, "must be above 0"),
    ("timeout", "-5", -5, "must be above 0"),
    ("timeout", "nan", math.nan, "must be a finite number of seconds"),
    ("header_timeout", "0", 0, "must be above 0"),
    ("header_timeout", "-1", -1, "must be above 0"),
    ("min_body_rate", "-1", -1, "must not be negative, not -1"),
    ("graceful_timeout", "-1", -1, "must not be negative"),
    ("graceful_timeout", "inf", math.inf,
     "must be a finite number of seconds"),
    ("start_timeout", "0", 0, "must be above 0"),
    ("mode", "77777", 0o77777, "must be permission bits from 0 to 0o7777"),
    ("mode", "0600", 0o600, "needs"),
    ("access_log_format", "xml", "xml", "must be text or json, not 'xml'"),
    ("access_log_format", "json", "json", "needs"),
    ("metrics", "9100", "9100", "expected HOST:PORT or unix:PATH"),
    ("metrics", "unix:", "unix:", "expected a socket path after unix:"),
    ("max_in_flight", "-1", -1, "must not be negative, not -1"),
    ("max_requests", "-1", -1, "must not be negative, not -1"),
    ("max_requests_jitter", "10", 10, "needs"),
]


def application(environ, start_response):
    start_response("204 No Content", [])
    return []


class Refusals(unittest.TestCase):
    def setUp(self):
        directory = tempfile.mkdtemp(prefix="zedvarn-settings-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.socket_path = os.path.join(directory, "app.sock")

    def where(self, name, problem):
        """The settings a case listens with: a Unix socket for mode, but
        for the case of mode without one."""
        if name == "mode" and problem != "needs":
            return {"unix": self.socket_path}
        return {"bind": ("127.0.0.1", 0)}

    def test_the_command_line_refuses_a_value_naming_its_flag(self):
        for name, text, _, problem in REFUSED:
            flag = "--" + name.replace("_", "-")
            with self.subTest(flag=flag, text=text):
                where = self.where(name, problem)
                where = (["--unix", where["unix"]] if "unix" in where
                         else ["--bind", "127.0.0.1:0"])
                done = subprocess.run(
                    [sys.executable, "-m", "zedvarn.wsgi",
                     "wsgi_apps:validated", *where, flag, text],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=support.server_environment(),
                    cwd=support.APPS_DIR, timeout=support.TIMEOUT)
                error = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 2, error)
                self.assertNotIn("Traceback", error)
                last = error.splitlines()[-1]
                self.assertTrue(last.startswith(
                    "python3 -m zedvarn.wsgi: error: argument %s: " % flag),
                    error)
                self.assertIn(problem, last)
                self.assertFalse(os.path.exists(self.socket_path))

    def refusal(self, **settings):
        """What serve() raises for `settings`. A serve() that takes them
        and listens is ended by an alarm, which fails the test."""
        def took(*_):
            raise AssertionError("serve() took %r" % (settings,))
        previous = signal.signal(signal.SIGALRM, took)
        signal.alarm(int(support.TIMEOUT))
        try:
            with self.assertRaises((TypeError, ValueError)) as caught:
                serve(application, **settings)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)
        return caught.exception

    def test_serve_refuses_a_value_naming_its_setting(self):
        for name, _, value, problem in REFUSED:
            with self.subTest(name=name, value=value):
                error = self.refusal(**self.where(name, problem),
                                     **{name: value})
                self.assertIsInstance(error, SettingError)
                self.assertEqual(error.name, name)
                self.assertTrue(str(error).startswith(name + ": "), error)
                self.assertIn(problem, str(error))
                self.assertFalse(os.path.exists(self.socket_path))

    def test_serve_refuses_a_name_that_is_not_a_setting(self):
        error = self.refusal(bind=("127.0.0.1", 0), thread=4)
        self.assertIsInstance(error, TypeError)
        self.assertIn("'thread' is not a setting (did you mean 'threads'?)",
                      str(error))


def readme_options():
    """{flag: default} of the option table in python/README.md."""
    with open(os.path.join(support.PYTHON_DIR, "README.md"),
              encoding="utf-8") as file:
        lines = file.read().splitlines()
    header = "| Option | Default | Meaning |"
    if header not in lines:
        raise AssertionError("no table headed %r in python/README.md" %
                             header)
    options = {}
    for line in lines[lines.index(header) + 2:]:
        if not line.startswith("|"):
            break
        option, default = [cell.strip().strip("`")
                           for cell in line.strip("|").split("|")[:2]]
        options[option.split()[0]] = default
    return options


def help_defaults(module="zedvarn.wsgi"):
    """{flag: the default that --help shows in parentheses at the end of
    its text, or None} of every option of python3 -m `module`."""
    done = subprocess.run(
        [sys.executable, "-m", module, "--help"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True,
        env=dict(support.server_environment(), COLUMNS="1000"),
        timeout=support.TIMEOUT)
    texts: dict[str, str] = {}
    current = None
    for line in done.stdout.decode().split("\noptions:\n", 1)[1].split("\n"):
        if line.startswith("  -"):
            invocation, _, text = line.strip().partition("  ")
            current = invocation.split()[0].rstrip(",")
            texts[current] = text.strip()
        elif current is not None and line.strip():
            texts[current] = (texts[current] + " " + line.strip()).strip()
    shown = {}
    for option, text in texts.items():
        found = re.search(r"\(([^()]*)\)$", text)
        shown[option] = found.group(1) if found else None
    return shown


def manual_options():
    """The flags that man/zedvarn-wsgi.8 describes in its OPTIONS."""
    with open(os.path.join(support.SOURCE_DIR, "man", "zedvarn-wsgi.8"),
              encoding="utf-8") as file:
        text = file.read()
    section = text.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    return {"--" + found.replace("\\-", "-") for found in re.findall(
        r"^\.(?:TP|TQ)\n\.B[IR]? \\-\\-((?:[a-z]|\\-)+)", section, re.M)}


class Readme(unittest.TestCase):
    def test_the_table_of_options_is_the_command_lines(self):
        shown = help_defaults()
        del shown["-h"]
        documented = readme_options()
        self.assertEqual(sorted(documented), sorted(shown))
        for option, default in shown.items():
            if default is not None:
                with self.subTest(option):
                    self.assertEqual(documented[option], default)

    def test_the_manual_page_describes_every_option(self):
        shown = help_defaults()
        del shown["-h"]
        self.assertEqual(sorted(manual_options()), sorted(shown))

    def test_the_asgi_server_takes_the_same_options_but_one(self):
        # The guide says so of zedvarn.asgi instead of a table of its own.
        wsgi = help_defaults()
        asgi = help_defaults("zedvarn.asgi")
        self.assertEqual(sorted(asgi), sorted(set(wsgi) - {"--threads"}))
        for option, default in asgi.items():
            with self.subTest(option):
                self.assertEqual(default, wsgi[option])

    def test_the_asgi_manual_page_names_the_servers_options(self):
        # It names what it lacks of zedvarn-wsgi(8)'s, then options that
        # it has.
        wsgi = help_defaults()
        asgi = help_defaults("zedvarn.asgi")
        with open(os.path.join(support.SOURCE_DIR, "man", "zedvarn-asgi.8"),
                  encoding="utf-8") as file:
            text = re.sub(r"\n\.B[IR]? ", " ", file.read())
        lacks = re.search(r"takes the options of zedvarn\\-wsgi \(8\)\s+but"
                          r"\s+(.*?)[,.]", text)
        self.assertIsNotNone(lacks, "no sentence of the options it lacks")
        flag = r"\\-\\-([a-z]+(?:\\-[a-z]+)*)"
        lacking = {"--" + name.replace("\\-", "-")
                   for name in re.findall(flag, lacks.group(1))}
        self.assertEqual(lacking, set(wsgi) - set(asgi))
        named = {"--" + name.replace("\\-", "-")
                 for name in re.findall(flag, text[lacks.end():])}
        self.assertTrue(named, "no option named")
        self.assertLessEqual(named, set(asgi) | {"--help"})


if __name__ == "__main__":
    unittest.main()
