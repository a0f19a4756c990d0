"""The FastCGI guide's recipes are the configurations the suites run: the
nginx blocks (with and without kept connections) and the lighttpd block
whole, and Apache's two lines, with the guide's paths and ports in place of
the tests' own."""

import os
import unittest

import fcgi_support as support

GUIDE = os.path.join(support.SOURCE_DIR, "docs", "fastcgi.md")


class ReadmeTest(unittest.TestCase):
    def test_recipes_are_what_the_suites_run(self):
        with open(GUIDE) as guide:
            section = guide.read()
        cases = [
            ("nginx.conf.in",
             dict(FCGI_ADDRESS="unix:/run/zedvarn-fcgi.sock"), None),
            ("nginx-upstream.conf.in",
             dict(FCGI_ADDRESS="unix:/run/zedvarn-fcgi.sock"), None),
            ("nginx-keep-conn.conf.in", {}, None),
            ("lighttpd.conf.in",
             dict(SOCKET_DIR="/run/lighttpd",
                  GATEWAY_DIR="/srv/zedvarn/gateway", READ_TIMEOUT=60), None),
            # Apache's block loads its modules by path in the tests; the
            # guide enables them with a2enmod.
            ("apache.conf.in",
             dict(MODULES="", FCGI_HOST="127.0.0.1", FCGI_PORT=9000,
                  TIMEOUT=60), ("SetEnvIf ", "ProxyPass ")),
        ]
        for template, values, prefixes in cases:
            with self.subTest(template):
                block = support.fill_template(template, **values)
                if prefixes:
                    block = "".join(line for line in
                                    block.splitlines(keepends=True)
                                    if line.startswith(prefixes))
                self.assertIn("```\n" + block + "```\n", section)


if __name__ == "__main__":
    unittest.main()
