"""A Django project (Debian's python3-django) behind lighttpd as the Python
guide sets it up: its pages through mod_cgi, the gateway and the package's
WSGI server, its static files, gathered by collectstatic into STATIC_ROOT,
served by lighttpd itself. A page's {% static %} URL must be one lighttpd
serves, not one under the gateway.

The lighttpd blocks are lighttpd.conf.in and django-static.conf.in, the
Django settings django-static-settings.py.in, all beside this file and
shown in python/README.md."""

import http.client
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import harness  # noqa: E402
import web_cases  # noqa: E402
import web_server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which imports python3-django
PYTHON_PACKAGE = os.path.join(harness.SOURCE_DIR, "python")
STYLE = b"body { color: #123456; }\n"

# The project: one settings module (with the guide's two lines appended),
# one view, whose page names its style sheet by {% static %}.
SETTINGS = '''\
SECRET_KEY = "zedvarn-tests-only"
DEBUG = False
ALLOWED_HOSTS = ["*"]
ROOT_URLCONF = "site_urls"
INSTALLED_APPS = ["django.contrib.staticfiles"]
STATICFILES_DIRS = [%r]
TEMPLATES = [{"BACKEND": "django.template.backends.django.DjangoTemplates",
              "DIRS": [%r]}]
'''
URLS = '''\
from django.shortcuts import render
from django.urls import path

urlpatterns = [path("", lambda request: render(request, "page.html"))]
'''
PAGE = ('{% load static %}<link rel="stylesheet" '
        'href="{% static \'site.css\' %}">\n')
WSGI = '''\
import os
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "site_settings")
from django.core.wsgi import get_wsgi_application
application = get_wsgi_application()
'''


def template(name, **values):
    with open(os.path.join(HERE, name)) as file:
        text = file.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    return text


@unittest.skipIf(harness.UNDER_WINE, "lighttpd starts its CGI programs "
                 "itself, which cannot run the Windows gateway")
class DjangoStaticFilesTest(web_server.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_tool("lighttpd")
        if subprocess.run([PYTHON, "-c", "import django"],
                          capture_output=True, timeout=60).returncode != 0:
            harness.missing_tool("Django is not importable by %s (Debian "
                                 "package python3-django)" % PYTHON)
        web_cases.require_gateway()
        work = cls.make_work_directory("zedvarn-django-static-")
        project = os.path.join(work, "myapp")
        sources = os.path.join(project, "assets")
        templates = os.path.join(project, "templates")
        for directory in (sources, templates):
            os.makedirs(directory, 0o755)
        static_root = os.path.join(project, "static")
        files = {
            "site_settings.py": SETTINGS % (sources, templates) +
            template("django-static-settings.py.in", STATIC_ROOT=static_root),
            "site_urls.py": URLS,
            "site_wsgi.py": WSGI,
            "templates/page.html": PAGE,
        }
        for name, text in files.items():
            with open(os.path.join(project, name), "w") as file:
                file.write(text)
        with open(os.path.join(sources, "site.css"), "wb") as file:
            file.write(STYLE)
        env = dict(os.environ, PYTHONPATH=PYTHON_PACKAGE,
                   DJANGO_SETTINGS_MODULE="site_settings")
        # The guide's step: collectstatic fills STATIC_ROOT.
        done = subprocess.run(
            [PYTHON, "-m", "django", "collectstatic", "--noinput"],
            cwd=project, env=dict(env, PYTHONPATH=project),
            capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("collectstatic failed:\n" + done.stderr)
        os.chmod(project, 0o755)

        cls.application = cls.start_server(
            "zedvarn-wsgi", lambda port: [
                PYTHON, "-m", "zedvarn.wsgi", "site_wsgi:application",
                "--bind", "127.0.0.1:%d" % port], project, env=env)
        cgi_bin = os.path.join(work, "cgi-bin")
        web_cases.install_program(
            cgi_bin, "link * tcp 127.0.0.1 %d\n" % cls.application.port)
        cls.web = web_server.start_lighttpd(
            cls, web_server.lighttpd_cgi_block(cgi_bin) +
            template("django-static.conf.in", STATIC_ROOT=static_root))

    def request(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.web.port,
                                                timeout=web_cases.HTTP_TIMEOUT)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def test_page_names_a_static_file_that_lighttpd_serves(self):
        response, page = self.request("/cgi-bin/%s/" % web_cases.CGI_NAME)
        self.assertEqual(response.status, 200, page)
        found = re.search(rb'href="([^"]+)"', page)
        self.assertIsNotNone(found, page)
        self.assertEqual(found.group(1), b"/static/site.css")
        response, style = self.request(found.group(1).decode())
        self.assertEqual(response.status, 200, style)
        self.assertEqual(style, STYLE)
        # Served by lighttpd: the application server saw no such request.
        self.assertNotIn(b"site.css",
                         web_server.read_file(self.application.output))

    def test_files_outside_static_root_are_not_served(self):
        for path in ("/static/", "/static/../site_settings.py",
                     "/static/%2e%2e/site_settings.py", "/site_settings.py"):
            with self.subTest(path):
                response, body = self.request(path)
                self.assertIn(response.status, (403, 404), body)
                self.assertNotIn(b"SECRET_KEY", body)


if __name__ == "__main__":
    harness.main()
