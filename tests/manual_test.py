"""The manual pages in man/ format without a warning, for mandoc and for
groff, name only pages that exist here or in Debian's base system, and
zedvarn.cnf(5), which every program reads, names all of them."""

import glob
import os
import re
import subprocess
import unittest

import harness

PAGES = sorted(glob.glob(os.path.join(harness.SOURCE_DIR, "man", "*.[1-8]")))


class ManualPages(unittest.TestCase):
    def test_the_pages_are_there(self):
        self.assertEqual([os.path.basename(p) for p in PAGES],
                         ["zedvarn-asgi.8", "zedvarn-check.8",
                          "zedvarn-fcgi.8", "zedvarn-wsgi.8", "zedvarn.8", "zedvarn.cnf.5"])

    def run_formatter(self, command):
        for page in PAGES:
            with self.subTest(page=os.path.basename(page)):
                done = subprocess.run(command + [page], capture_output=True,
                                      timeout=60, env={"LC_ALL": "C.UTF-8",
                                                       "PATH": os.environ.get(
                                                           "PATH", "/usr/bin")})
                self.assertEqual((done.returncode, done.stderr.decode(),
                                  done.stdout.decode()), (0, "", ""))

    def test_mandoc_lint(self):
        mandoc = harness.require_tool("mandoc")
        self.run_formatter([mandoc, "-T", "lint", "-W", "all"])

    def test_groff_warnings(self):
        groff = harness.require_tool("groff", "groff-base")
        self.run_formatter([groff, "-ww", "-z", "-t", "-man"])

    def test_references_between_the_pages(self):
        # Every .BR reference to one of our own pages names its section.
        ours = {os.path.basename(p).rsplit(".", 1)[0]:
                os.path.basename(p).rsplit(".", 1)[1] for p in PAGES}
        for page in PAGES:
            with open(page, encoding="utf-8") as f:
                text = f.read()
            for name, section in re.findall(
                    r"^\.BR (zedvarn[\\\-a-z.]*) \((\d)\)", text, re.M):
                name = name.replace("\\-", "-")
                with self.subTest(page=os.path.basename(page), name=name):
                    self.assertEqual(ours.get(name), section)

    def test_the_configuration_page_names_every_other_page(self):
        with open(os.path.join(harness.SOURCE_DIR, "man", "zedvarn.cnf.5"),
                  encoding="utf-8") as f:
            text = f.read()
        see_also = text.split("\n.SH SEE ALSO\n", 1)[1].split("\n.SH ", 1)[0]
        named = {name.replace("\\-", "-") + "." + section for name, section
                 in re.findall(r"^\.BR (\S+) \((\d)\)", see_also, re.M)}
        self.assertEqual(named, {os.path.basename(p) for p in PAGES} -
                         {"zedvarn.cnf.5"})


if __name__ == "__main__":
    unittest.main()
