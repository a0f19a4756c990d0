"""README.md says what the tests check: its lighttpd block is the tested
configuration, and its tables of errors and warnings are the harness's
(whose messages the end-to-end tests compare byte for byte)."""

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


class ReadmeSnippets(unittest.TestCase):
    def test_lighttpd_block_is_the_tested_configuration(self):
        with open(os.path.join(SOURCE, "tests", "lighttpd",
                               "lighttpd.conf.in")) as conf:
            tested = conf.read().replace("@CGI_BIN_DIR@",
                                         "/srv/zedvarn/cgi-bin")
        self.assertIn("```\n" + tested + "```\n", readme())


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
