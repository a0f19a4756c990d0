"""The README and the guides say what the tests check.

- The web-server, balancer, Django and systemd recipes are the ones the
  tests run: each configuration template under tests/<server>/ (and each
  unit under packaging/systemd/), with the guides' paths and ports in place
  of the test's, appears in its guide as a block of its own.
- The tables of errors and warnings are the harness's (whose messages the
  end-to-end tests compare byte for byte).
- Every zedvarn.cnf block of the documents is read by the real checker
  without a warning; the package's port is the same in its zedvarn.cnf, its
  unit and its guide; the layout commands of the web-server guide do what
  they say.
- The README is short, says first what zedvarn is, shows exactly two
  commands first, and links every guide; every link between the documents
  leads to a file, and to a heading of it.
"""

import grp
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

SOURCE = harness.SOURCE_DIR
CHECKER = os.environ.get("ZEDVARN_CHECK_BINARY") or os.path.join(
    SOURCE, "build", "release", "zedvarn-check")

README = "README.md"
GUIDES = sorted("docs/" + name for name in os.listdir(
    os.path.join(SOURCE, "docs")) if name.endswith(".md"))
PYTHON_GUIDE = "python/README.md"
DOCUMENTS = [README, PYTHON_GUIDE] + GUIDES

# A row of a Markdown table: | number | message | cause |
_ROW = re.compile(r"^\| *([0-9]+) *\| *(.*?) *\| *(.*?) *\|$")


def read(document):
    with open(os.path.join(SOURCE, document), encoding="utf-8") as file:
        return file.read()


def readme():
    return read(README)


def section(text, title):
    """The text of the level-2 section `title`, up to the next one."""
    found = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)",
                      text, re.M | re.S)
    if found is None:
        raise AssertionError("no section %r" % title)
    return found.group(1)


def table(text, first_heading):
    """{number: message} of the table whose header row starts with
    `first_heading`, read up to the first line that is not a row. A
    message's own "|" is written "\\|"."""
    lines = text.splitlines()
    header = "| %s | Message | Cause |" % first_heading
    if header not in lines:
        raise AssertionError("no table headed %r" % header)
    start = lines.index(header) + 2  # past the header and its rule
    rows = {}
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        found = _ROW.match(line.replace("\\|", "\0"))
        if found is None:
            raise AssertionError("not a table row: %r" % line)
        number = int(found.group(1))
        if number in rows:
            raise AssertionError("%s %d listed twice" % (first_heading,
                                                        number))
        rows[number] = found.group(2).replace("\0", "|").encode("utf-8")
    return rows


def code_blocks(text):
    """(info string, text) of every fenced block, indented ones included
    (their indentation taken off)."""
    blocks = []
    for found in re.finditer(r"^( *)```(\S*)\n(.*?)^\1```$", text,
                             re.M | re.S):
        indent = len(found.group(1))
        body = "".join(line[indent:] for line in
                       found.group(3).splitlines(keepends=True))
        blocks.append((found.group(2), body))
    return blocks


# What the guides write where a test puts its private values.
GUIDE_VALUES = {
    "@CGI_BIN_DIR@": "/srv/zedvarn/cgi-bin",
    "@FCGIWRAP_SOCKET@": "/run/fcgiwrap.socket",
    "@FRONTEND_PORT@": "9000",
    "@APP1@": "10.0.0.11:9000",
    "@APP2@": "10.0.0.12:9000",
    "@APP3@": "10.0.0.13:9000",
    "@STATIC_ROOT@": "/srv/myapp/static",
    # The package's installation paths (prefix /usr).
    "@ZEDVARN_BINDIR@": "/usr/bin",
    "@ZEDVARN_CONFDIR@": "/etc/zedvarn",
    "@ZEDVARN_DOCDIR@": "/usr/share/doc/zedvarn",
}

WEB_SERVERS = "docs/web-servers.md"
# (template under the source tree, the documents that show it, how they
# show it: the text before and after the template's lines).
RECIPES = [
    ("tests/lighttpd/lighttpd.conf.in", [WEB_SERVERS, PYTHON_GUIDE],
     "```\n", "```\n"),
    ("tests/lighttpd/django-static.conf.in", [PYTHON_GUIDE], "```\n",
     "```\n"),
    ("tests/lighttpd/django-static-settings.py.in", [PYTHON_GUIDE],
     "```python\n", "```\n"),
    ("tests/apache/scriptalias.conf.in", [WEB_SERVERS, PYTHON_GUIDE],
     "```\n", "```\n"),
    ("tests/apache/sethandler.conf.in", [WEB_SERVERS], "```\n", "```\n"),
    ("tests/apache/action.conf.in", [WEB_SERVERS], "```\n", "```\n"),
    ("tests/apache/commands-event.txt", [WEB_SERVERS], "```sh\n",
     "systemctl restart apache2\n```\n"),
    ("tests/apache/commands-prefork.txt", [WEB_SERVERS], "```sh\n",
     "systemctl restart apache2\n```\n"),
    ("tests/nginx/zedvarn.conf.in", [WEB_SERVERS], "```\n", "```\n"),
    ("tests/nginx/fcgiwrap.options.in", [WEB_SERVERS], '```\nDAEMON_OPTS="',
     '"\n```\n'),
    ("tests/haproxy/haproxy.cfg.in", ["docs/production.md"], "```\n",
     "```\n"),
    ("packaging/systemd/zedvarn-fcgi.socket.in", ["docs/fastcgi.md"],
     "```ini\n", "```\n"),
    ("packaging/systemd/zedvarn-fcgi.service.in", ["docs/fastcgi.md"],
     "```ini\n", "```\n"),
]


def guide_form(template):
    with open(os.path.join(SOURCE, template)) as file:
        text = file.read()
    for placeholder, value in GUIDE_VALUES.items():
        text = text.replace(placeholder, value)
    return text


def slug(heading):
    """The anchor that GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
    return text.replace(" ", "-")


class GuideRecipes(unittest.TestCase):
    maxDiff = None

    def test_every_tested_recipe_is_in_its_guides(self):
        for template, documents, before, after in RECIPES:
            recipe = guide_form(template)
            if template.endswith(".options.in"):
                recipe = recipe.rstrip("\n")
            self.assertNotIn("@", recipe.replace("zedvarn-wsgi@", ""),
                             "a placeholder the guides have no value for")
            for document in documents:
                with self.subTest(template=template, document=document):
                    self.assertIn(before + recipe + after, read(document),
                                  "%s has no block with exactly:\n%s" % (
                                      document, before + recipe + after))

    def test_every_template_is_checked(self):
        listed = {template for template, _, _, _ in RECIPES}
        for server in ("lighttpd", "apache", "nginx", "haproxy"):
            directory = os.path.join(SOURCE, "tests", server)
            for name in sorted(os.listdir(directory)):
                if name.endswith((".in", ".txt")):
                    with self.subTest(name):
                        self.assertIn("tests/%s/%s" % (server, name), listed)

    def test_apache_on_windows_is_the_tested_recipe(self):
        # The ScriptAlias recipe without its comments, with Windows paths
        # and the Windows program.
        recipe = "".join(
            line for line in guide_form("tests/apache/scriptalias.conf.in")
            .replace("/srv/zedvarn/cgi-bin", "C:/zedvarn/cgi-bin")
            .replace("zedvarn.cgi", "zedvarn.exe").splitlines(keepends=True)
            if not line.lstrip().startswith("#"))
        self.assertIn("```\n" + recipe + "```\n", read("docs/windows.md"))

    def test_the_package_serves_python_on_its_zedvarn_cnf_port(self):
        shipped = re.search(r"^link +\* +tcp +127\.0\.0\.1 +(\d+)",
                            read("packaging/zedvarn.cnf"), re.M)
        port = shipped.group(1)
        unit = read("packaging/systemd/zedvarn-wsgi@.service.in")
        self.assertIn('Environment="OPTIONS=--bind 127.0.0.1:%s"' % port,
                      unit)
        installing = read("docs/installing.md")
        self.assertIn("zedvarn-wsgi myapp:app --bind 127.0.0.1:%s\n" % port,
                      installing)
        self.assertIn('Environment="OPTIONS=--bind 127.0.0.1:%s ' % port,
                      installing)
        self.assertIn("port %s on this machine" % port, installing)

    def test_layout_commands_do_what_they_say(self):
        guide = read(WEB_SERVERS)
        commands = next(body for info, body in code_blocks(guide)
                        if info == "sh" and body.startswith("install -d "))
        self.assertIn("packaging/zedvarn.cnf", commands)
        work = tempfile.mkdtemp(prefix="zedvarn-layout-")
        self.addCleanup(shutil.rmtree, work, True)
        # Run from a source tree with a built gateway, as the guide says.
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "build", "release"))
        os.mkdir(os.path.join(tree, "packaging"))
        shutil.copy(harness.BINARY,
                    os.path.join(tree, "build", "release", "zedvarn"))
        shutil.copy(os.path.join(SOURCE, "packaging", "zedvarn.cnf"),
                    os.path.join(tree, "packaging"))
        group = "www-data" if os.geteuid() == 0 else grp.getgrgid(
            os.getegid()).gr_name
        target = os.path.join(work, "srv")
        script = (commands.replace("/srv/zedvarn", target)
                  .replace("-g www-data", "-g " + group))
        done = subprocess.run(["sh", "-e", "-c", script], cwd=tree,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        cgi_bin = os.path.join(target, "cgi-bin")
        modes = {name: os.stat(os.path.join(cgi_bin, name)).st_mode & 0o777
                 for name in os.listdir(cgi_bin)}
        self.assertEqual(modes, {"zedvarn.cgi": 0o755, "zedvarn.cnf": 0o640})
        self.assertEqual(os.stat(cgi_bin).st_mode & 0o777, 0o755)
        self.assertEqual(grp.getgrgid(os.stat(os.path.join(
            cgi_bin, "zedvarn.cnf")).st_gid).gr_name, group)


@unittest.skipIf(harness.UNDER_WINE, "the checker is not built for Windows")
class ConfigurationBlocks(unittest.TestCase):
    KEYWORDS = ("link", "debug", "terseerrors", "failover", "connecttimeout",
                "iotimeout")

    def test_every_configuration_block_reads_without_a_warning(self):
        if not os.access(CHECKER, os.X_OK):
            raise AssertionError("zedvarn-check not found at %r; set "
                                 "ZEDVARN_CHECK_BINARY" % CHECKER)
        checked = 0
        for document in DOCUMENTS + ["packaging/zedvarn.cnf"]:
            text = read(document)
            blocks = ([("", text)] if document.endswith(".cnf")
                      else code_blocks(text))
            for info, body in blocks:
                lines = [line.split("#")[0].strip()
                         for line in body.splitlines()]
                words = [line.split()[0].lower() for line in lines if line]
                if info or not words or any(word not in self.KEYWORDS
                                            for word in words):
                    continue
                checked += 1
                with self.subTest(document=document, block=body[:60]):
                    directory = tempfile.mkdtemp(prefix="zedvarn-docs-")
                    self.addCleanup(shutil.rmtree, directory, True)
                    with open(os.path.join(directory, "zedvarn.cnf"),
                              "w") as cnf:
                        cnf.write(body)
                    done = subprocess.run([CHECKER, directory],
                                          capture_output=True, text=True,
                                          timeout=30)
                    self.assertNotIn(": warning ", done.stdout)
                    self.assertNotIn("never used", done.stdout)
                    self.assertNotIn("never reached", done.stdout)
                    self.assertNotIn("always fails", done.stdout)
                    self.assertIn(done.returncode, (0, 1), done.stderr)
        self.assertGreaterEqual(checked, 6)


class MessageTables(unittest.TestCase):
    maxDiff = None

    def test_tables_are_the_harness_tables(self):
        text = read("docs/errors.md")
        for heading, expected in [("Error", harness.ERRORS),
                                  ("Warning", harness.WARNINGS)]:
            with self.subTest(heading):
                self.assertEqual(table(text, heading), expected)


class ReadmeAndLinks(unittest.TestCase):
    maxDiff = None

    def test_readme_says_what_zedvarn_is_then_two_commands(self):
        text = readme()
        lines = text.splitlines()
        self.assertLessEqual(len(lines), 150)
        first_paragraph = text.split("\n\n")[1]
        self.assertTrue(first_paragraph.startswith("zedvarn is a CGI gateway"),
                        first_paragraph)
        info, body = code_blocks(text)[0]
        commands = [line.split("#")[0].strip() for line in body.splitlines()]
        self.assertEqual((info, [c for c in commands if c]),
                         ("sh", ["examples/demo",
                                 "cmake --workflow --preset release"]))
        self.assertLess(text.index("```sh\nexamples/demo"),
                        text.index("## "), "the commands come first")

    def test_readme_links_every_guide(self):
        linked = set(re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", readme()))
        self.assertLessEqual(set(GUIDES) | {PYTHON_GUIDE}, linked)

    def test_every_guide_starts_with_its_task(self):
        for guide in GUIDES:
            with self.subTest(guide):
                paragraphs = read(guide).split("\n\n")
                self.assertTrue(paragraphs[0].startswith("# "))
                self.assertTrue(paragraphs[1].startswith("This guide is for "),
                                paragraphs[1][:80])

    def test_every_link_leads_to_a_file_and_a_heading(self):
        for document in DOCUMENTS:
            text = read(document)
            # Links outside code blocks and code spans.
            prose = re.sub(r"```.*?```", "", text, flags=re.S)
            prose = re.sub(r"`[^`\n]*`", "", prose)
            for target in re.findall(r"\]\(([^)\s]+)\)", prose):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(document=document, link=target):
                    path, _, anchor = target.partition("#")
                    resolved = os.path.normpath(os.path.join(
                        os.path.dirname(document), path)) if path else document
                    self.assertTrue(os.path.exists(os.path.join(
                        SOURCE, resolved)), resolved)
                    if anchor:
                        headings = re.findall(r"^#+ (.*)$",
                                              read(resolved), re.M)
                        self.assertIn(anchor, [slug(h) for h in headings])


if __name__ == "__main__":
    unittest.main()
