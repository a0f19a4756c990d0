"""Little memory: the run still ends with the error line and a page, never
with a signal, from the lowest limit at which the program starts.

The gateway runs under a rising address-space limit with texts large enough
that formatting the report in memory would need a quarter of a megabyte; the
report writes through fixed buffers instead, so every limit that lets the
program start gets the whole page. Below the limit at which the
configuration and the environment list fit, that page is error 1's; from
there on, at every limit, the page of the request's own error 8.

How low a build starts is its C library's: static glibc's start-up needs
about 1.5 MB before main, and fails with a signal or a message of its own
below that; musl's needs little more than the kernel maps for the program
and its arguments.
"""

import os
import signal
import unittest

import harness

# The highest limit, in KiB, at which each build must already write its
# error line and page, and the one from which that is error 8, with the
# 240 KB environment below. Measured in steps of 4 KiB: static glibc 1616
# and 1616, musl 484 and 528 (in this test's steps of 50 KiB: 1650 and 550).
CEILINGS_KIB = {
    "static glibc": (1800, 1800),
    "musl": (700, 700),
}


def c_library():
    """Which C library the binary was linked with, as far as it matters
    here; None for a dynamically linked one, whose start-up depends on the
    shared libraries of the machine."""
    with open(harness.BINARY, "rb") as binary:
        contents = binary.read()
    if b"/ld-linux" in contents or b"/ld-musl" in contents:
        return None
    return "static glibc" if b"GLIBC_TUNABLES" in contents else "musl"


@unittest.skipIf(harness.UNDER_WINE, "an address-space limit on Wine limits "
                 "Wine itself, which needs far more than the gateway; Windows "
                 "has no such limit for one process")
@unittest.skipIf(harness.is_sanitizer_build(), "a sanitizer needs more address space than "
                 "any limit that tests the gateway's own needs")
class MemoryLimit(harness.GatewayTestCase):
    def assertLineAndPage(self, done, code, message):
        self.assertNotEqual(done.status, -signal.SIGSEGV)
        self.assertEqual(done.status, 1)
        self.assertTrue(done.stderr.startswith(
            os.fsencode(harness.BINARY) + b": error %d: " % code + message),
            done.stderr[:200])
        self.assertTrue(done.stderr.endswith(b"\n"))
        self.assertEqual(done.stderr.count(b"\n"), 1)
        self.assertTrue(done.stdout.startswith(
            b"Status: 500 Error\nContent-type: text/html\n\n"))
        # The whole page, its detail block included.
        self.assertTrue(done.stdout.endswith(b"\n\n</body>\n</html>\n"),
                        done.stdout[-200:])

    def test_every_limit_that_lets_the_run_start_gives_line_and_page(self):
        path_info = "/" + "a" * 120000
        env = {"PATH_INFO": path_info, "PADDING": "x" * 120000}
        outcomes = []
        directory = self.make_directory()
        config = harness.link_line(1, b"/elsewhere")
        for kib in range(100, 4200, 50):
            done = self.run_gateway(env, config=config, directory=directory,
                                    program=harness.BINARY,
                                    address_space_kb=kib)
            outcomes.append((kib, done))
        # Below the first start only the C library's start-up speaks, if
        # anything does ("Fatal glibc error: ..."): not a run.
        own_line = os.fsencode(harness.BINARY) + b": "
        started = [kib for kib, done in outcomes
                   if done.stderr.startswith(own_line)]
        self.assertTrue(started, "the gateway never started")
        first_start = started[0]
        first_link_error = None
        for kib, done in outcomes:
            if kib < first_start:
                continue  # too little to load the program at all
            with self.subTest(limit_kib=kib):
                if first_link_error is None and b"error 1:" in done.stderr:
                    # Too little for the configuration or the environment
                    # list: the report of that needs no memory.
                    self.assertLineAndPage(done, 1,
                                           harness.error_message(1) + b"\n")
                    continue
                if first_link_error is None:
                    first_link_error = kib
                # The start of the message, up to the path's first bytes.
                self.assertLineAndPage(
                    done, 8, harness.ERRORS[8].split(b"%s")[0] + b"/aaaa")
        self.assertIsNotNone(first_link_error, "error 8 at no limit")
        library = c_library()
        if library is not None:
            start_ceiling, link_error_ceiling = CEILINGS_KIB[library]
            self.assertLessEqual(first_start, start_ceiling,
                                 "the %s build starts only at %d KiB" %
                                 (library, first_start))
            self.assertLessEqual(first_link_error, link_error_ceiling,
                                 "the %s build reads its configuration only "
                                 "at %d KiB" % (library, first_link_error))
        print("\n%s build: line and page from %d KiB, error 8 from %d KiB" %
              (library or "dynamically linked", first_start,
               first_link_error))


if __name__ == "__main__":
    harness.main()
