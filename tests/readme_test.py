"""The web-server snippets in README.md are the ones the tests run."""

import os
import unittest

SOURCE = os.environ.get(
    "ZEDVARN_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class ReadmeSnippets(unittest.TestCase):
    def test_lighttpd_block_is_the_tested_configuration(self):
        with open(os.path.join(SOURCE, "tests", "lighttpd",
                               "lighttpd.conf.in")) as conf:
            tested = conf.read().replace("@CGI_BIN_DIR@",
                                         "/srv/zedvarn/cgi-bin")
        with open(os.path.join(SOURCE, "README.md")) as readme:
            text = readme.read()
        self.assertIn("```\n" + tested + "```\n", text)


if __name__ == "__main__":
    unittest.main()
