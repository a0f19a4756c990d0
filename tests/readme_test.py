"""README.md says what the tests check: the web-server and balancer recipes
are the ones the tests run (each configuration template under
tests/<server>/, with the README's paths and ports in place of the test's,
appears in the README as a block of its own), and its tables of errors and
warnings are the harness's (whose messages the end-to-end tests compare byte
for byte)."""

import os
import re
import unittest

import harness

SOURCE = harness.SOURCE_DIR

# A row of a Markdown table: | number | message | cause |
_ROW = re.compile(r"^\| *([0-9]+) *\| *(.*?) *\| *(.*?) *\|$")


def readme():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
        return file.read()


def section(text, title):
    """The text of the level-2 section `title`, up to the next one."""
    found = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)",
                      text, re.M | re.S)
    if found is None:
        raise AssertionError("README has no section %r" % title)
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

# What the README writes where a test puts its private values.
README_VALUES = {
    "@CGI_BIN_DIR@": "/srv/zedvarn/cgi-bin",
    "@FCGIWRAP_SOCKET@": "/run/fcgiwrap.socket",
    "@FRONTEND_PORT@": "9000",
    "@APP1@": "10.0.0.11:9000",
    "@APP2@": "10.0.0.12:9000",
    "@APP3@": "10.0.0.13:9000",
}

# (template under tests/, how the README shows it: the text before and
# after the template's lines).
RECIPES = [
    ("lighttpd/lighttpd.conf.in", "```\n", "```\n"),
    ("apache/scriptalias.conf.in", "```\n", "```\n"),
    ("apache/sethandler.conf.in", "```\n", "```\n"),
    ("apache/action.conf.in", "```\n", "```\n"),
    ("apache/commands-event.txt", "```sh\n",
     "systemctl restart apache2\n```\n"),
    ("apache/commands-prefork.txt", "```sh\n",
     "systemctl restart apache2\n```\n"),
    ("nginx/zedvarn.conf.in", "```\n", "```\n"),
    ("nginx/fcgiwrap.options.in", '```\nDAEMON_OPTS="', '"\n```\n'),
    ("haproxy/haproxy.cfg.in", "```\n", "```\n"),
]


def readme_form(template):
    with open(os.path.join(SOURCE, "tests", template)) as file:
        text = file.read()
    for placeholder, value in README_VALUES.items():
        text = text.replace(placeholder, value)
    return text


class ReadmeSnippets(unittest.TestCase):
    maxDiff = None

    def test_every_tested_recipe_is_in_the_readme(self):
        with open(os.path.join(SOURCE, "README.md")) as readme:
            text = readme.read()
        for template, before, after in RECIPES:
            with self.subTest(template):
                recipe = readme_form(template)
                if template.endswith(".options.in"):
                    recipe = recipe.rstrip("\n")
                self.assertNotIn("@", recipe,
                                 "a placeholder the README has no value for")
                self.assertTrue(before + recipe + after in text,
                                "README.md has no block with exactly:\n" +
                                before + recipe + after)

    def test_every_template_is_checked(self):
        listed = {template for template, _, _ in RECIPES}
        for server in ("lighttpd", "apache", "nginx", "haproxy"):
            directory = os.path.join(SOURCE, "tests", server)
            for name in sorted(os.listdir(directory)):
                if name.endswith((".in", ".txt")):
                    with self.subTest(name):
                        self.assertIn("%s/%s" % (server, name), listed)


class ReadmeMessageTables(unittest.TestCase):
    maxDiff = None

    def test_tables_are_the_harness_tables(self):
        text = section(readme(), "Errors and warnings")
        for heading, expected in [("Error", harness.ERRORS),
                                  ("Warning", harness.WARNINGS)]:
            with self.subTest(heading):
                self.assertEqual(table(text, heading), expected)


if __name__ == "__main__":
    unittest.main()
