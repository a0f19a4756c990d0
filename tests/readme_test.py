"""The web-server and balancer recipes in README.md are the ones the tests run:
each configuration template under tests/<server>/, with the README's paths
and ports in place of the test's, appears in the README as a block of its
own."""

import os
import unittest

SOURCE = os.environ.get(
    "ZEDVARN_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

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


if __name__ == "__main__":
    unittest.main()
