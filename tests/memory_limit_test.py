"""Little memory: the run still ends with the error line and a page, never
with a signal.

The gateway runs under a falling address-space limit with texts large
enough that formatting the report in memory would need a quarter of a
megabyte; the report writes through fixed buffers instead, so every limit
that lets the program start gets the whole page.
"""

import os
import signal
import unittest

import harness


@unittest.skipIf(harness.UNDER_WINE, "an address-space limit on Wine limits "
                 "Wine itself, which needs far more than the gateway; Windows "
                 "has no such limit for one process")
@unittest.skipIf(harness.is_sanitizer_build(), "a sanitizer needs more address space than "
                 "any limit that tests the gateway's own needs")
class MemoryLimit(harness.GatewayTestCase):
    def test_every_limit_that_lets_the_run_start_gives_line_and_page(self):
        path_info = "/" + "a" * 120000
        env = {"PATH_INFO": path_info, "PADDING": "x" * 120000}
        outcomes = []
        directory = self.make_directory()
        config = harness.link_line(1, b"/elsewhere")
        for kib in range(1200, 4200, 100):
            done = self.run_gateway(env, config=config, directory=directory,
                                    program=harness.BINARY,
                                    address_space_kb=kib)
            outcomes.append((kib, done))
        # Below some limit the C library's own start-up fails before the
        # program runs (glibc says so on standard error): not a run.
        outcomes = [(kib, done) for kib, done in outcomes
                    if not done.stderr.startswith(b"Fatal glibc error")]
        started = [(kib, done) for kib, done in outcomes
                   if done.stdout or done.stderr]
        self.assertTrue(started, "the gateway never started")
        first_start = started[0][0]
        pages = [done.stdout for kib, done in started]
        self.assertTrue(all(page.endswith(b"\n\n</body>\n</html>\n")
                            for page in pages),
                        "a limit cut the report short of its detail block")
        for kib, done in outcomes:
            if kib < first_start:
                continue  # too little to load the program at all
            with self.subTest(limit_kib=kib):
                self.assertNotEqual(done.status, -signal.SIGSEGV)
                self.assertEqual(done.status, 1)
                self.assertTrue(done.stderr.startswith(
                    os.fsencode(harness.BINARY) + b": error 8: No link found "
                    b"for path info '/aaaa"))
                self.assertTrue(done.stderr.endswith(b"\n"))
                self.assertEqual(done.stderr.count(b"\n"), 1)
                self.assertTrue(done.stdout.startswith(
                    b"Status: 500 Error\nContent-type: text/html\n\n"))
                self.assertTrue(done.stdout.endswith(
                    b": error 8</b>\n</body>\n</html>\n") or
                    done.stdout.endswith(b"\n\n</body>\n</html>\n"))


if __name__ == "__main__":
    harness.main()
