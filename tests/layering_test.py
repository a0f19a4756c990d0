"""Includes run downward only: each folder of src/ may include itself and the
folders below it, never one above, so that every subsystem can be built,
tested and reused (by the checker, the FastCGI responder) without the ones
that use it."""

import os
import re
import unittest

SOURCE = os.environ.get(
    "ZEDVARN_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What each folder may include besides itself.
BELOW = {
    "platform": set(),
    "util": {"platform"},
    "cgi": {"util", "platform"},
    "diag": {"cgi", "util", "platform"},
    "config": {"diag", "cgi", "util", "platform"},
    "link": {"config", "diag", "cgi", "util", "platform"},
    "driver": {"link", "config", "diag", "cgi", "util", "platform"},
    "check": {"link", "config", "diag", "cgi", "util", "platform"},
    "fcgi": {"driver", "link", "config", "diag", "cgi", "util", "platform"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
SYSTEM_HEADER = re.compile(
    r'^\s*#\s*include\s+<(sys/|unistd|fcntl|poll|netdb|arpa/|netinet/|'
    r'signal|windows|winsock)', re.M)


class Layering(unittest.TestCase):
    def sources(self):
        src = os.path.join(SOURCE, "src")
        for folder in sorted(os.listdir(src)):
            path = os.path.join(src, folder)
            if not os.path.isdir(path):
                continue
            for root, _, files in os.walk(path):
                for name in sorted(files):
                    if name.endswith((".h", ".cc")):
                        yield folder, os.path.join(root, name)

    def test_every_folder_has_its_place(self):
        src = os.path.join(SOURCE, "src")
        folders = {f for f in os.listdir(src)
                   if os.path.isdir(os.path.join(src, f))}
        self.assertLessEqual(folders, set(BELOW), "a folder without a place "
                             "in the layering; add it to BELOW")

    def test_no_include_runs_upward(self):
        for folder, path in self.sources():
            with open(path, encoding="utf-8") as source:
                text = source.read()
            allowed = BELOW[folder] | {folder}
            for included in INCLUDE.findall(text):
                with self.subTest(file=os.path.relpath(path, SOURCE)):
                    self.assertIn(included, allowed,
                                  f"{folder}/ includes {included}/")

    def test_only_the_platform_layer_touches_the_system(self):
        for folder, path in self.sources():
            if folder in ("platform", "check") or path.endswith(
                    "_test.cc"):
                continue
            with open(path, encoding="utf-8") as source:
                text = source.read()
            with self.subTest(file=os.path.relpath(path, SOURCE)):
                self.assertIsNone(SYSTEM_HEADER.search(text))


if __name__ == "__main__":
    unittest.main()
