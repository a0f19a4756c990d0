"""Large transfers: a response of many megabytes and a request body of many
megabytes, each relayed byte for byte (compared by SHA-256), with the
gateway's peak memory. The response streams through a fixed buffer, so its
peak is the same whatever its size; the body is held whole before it is
sent, so its peak follows the body.

ZEDVARN_SIZE_RESPONSE_MB (default 64) and ZEDVARN_SIZE_BODY_MB (default 32)
set the sizes."""

import hashlib
import os
import random
import struct

import harness
from harness import GatewayTestCase

MB = 1 << 20
RESPONSE_MB = int(os.environ.get("ZEDVARN_SIZE_RESPONSE_MB", "64"))
BODY_MB = int(os.environ.get("ZEDVARN_SIZE_BODY_MB", "32"))

# Loose bounds; the benchmark keeps the exact figures. Every figure also
# includes the few megabytes of the process that starts the gateway (see
# spawn_measured.py).
RESPONSE_PEAK_LIMIT_KB = 16 * 1024
BODY_SLACK_KB = 16 * 1024


def timeout_for(megabytes):
    return 60.0 + megabytes * 0.5


def blocks(total, seed):
    """`total` bytes as 1 MB blocks, each a pseudo-random megabyte that
    begins with its own number, so a lost, doubled or reordered block shows."""
    base = random.Random(seed).randbytes(MB)
    number = 0
    while total > 0:
        block = struct.pack(">Q", number) + base[8:]
        yield block[:total]
        total -= len(block)
        number += 1


def digest_of(total, seed):
    digest = hashlib.sha256()
    for block in blocks(total, seed):
        digest.update(block)
    return digest.hexdigest()


class LargeTransfers(GatewayTestCase):
    def setUp(self):
        self.sanitizer = harness.is_sanitizer_build()

    def gateway(self, server, **options):
        return self.run_gateway(harness.gateway_env(options.pop("env", {})),
                                config=server.link_line(), **options)

    def report(self, what, megabytes, outcome):
        if harness.UNDER_WINE:
            print("\n%s of %d MB: %.1f s" % (what, megabytes, outcome.seconds))
            return
        print("\n%s of %d MB: %.1f s, peak RSS %.1f MB (floor %.1f MB)" % (
            what, megabytes, outcome.seconds, outcome.max_rss_kb / 1024,
            harness.spawner_floor_kb() / 1024))

    def peak_is_measured(self):
        """Whether the run's peak memory is the gateway's; where it is not,
        the subtest that checks it is skipped."""
        if harness.UNDER_WINE:
            self.skipTest("Wine starts the gateway in a process of its own, "
                          "not a child of the spawner: its peak memory is "
                          "not measured")

    def test_large_response_in_constant_memory(self):
        for megabytes in sorted({max(RESPONSE_MB // 8, 1), RESPONSE_MB}):
            with self.subTest(megabytes=megabytes):
                total = megabytes * MB

                def session(sock, record):
                    record.request = harness.read_request_stream(sock)
                    digest = hashlib.sha256()
                    for block in blocks(total, megabytes):
                        sock.sendall(block)
                        digest.update(block)
                    record.sha256 = digest.hexdigest()

                server = self.server(session)
                outcome = self.gateway(server, stdout="digest",
                                       timeout=timeout_for(megabytes))
                self.assertExit(outcome, 0)
                self.assertEqual(outcome.stderr, b"")
                server.stop()
                record = server.records[0]
                self.assertIsNone(record.error)
                self.assertEqual(outcome.stdout_length, total)
                self.assertEqual(outcome.stdout_sha256, record.sha256)
                self.report("response", megabytes, outcome)
                with self.subTest("peak memory", megabytes=megabytes):
                    self.peak_is_measured()
                    self.assertLess(outcome.max_rss_kb,
                                    RESPONSE_PEAK_LIMIT_KB)

    def test_large_body(self):
        total = BODY_MB * MB

        def session(sock, record):
            request = harness.read_request_stream(
                sock, max_body_length=total)
            record.length = len(request.body)
            record.sha256 = hashlib.sha256(request.body).hexdigest()
            sock.sendall(b"Content-type: text/plain\n\n%d %s\n" % (
                record.length, record.sha256.encode()))

        server = self.server(session)
        outcome = self.gateway(server, env={"CONTENT_LENGTH": str(total)},
                               stdin=blocks(total, 7),
                               timeout=timeout_for(BODY_MB))
        self.assertExit(outcome, 0)
        self.assertEqual(outcome.stderr, b"")
        expected = digest_of(total, 7)
        self.assertEqual(outcome.stdout, b"Content-type: text/plain\n\n%d %s\n"
                         % (total, expected.encode()))
        server.stop()
        self.assertIsNone(server.records[0].error)
        self.report("body", BODY_MB, outcome)
        limit = total // 1024 + BODY_SLACK_KB
        if self.sanitizer:
            # The sanitizer's shadow of the body: one byte per eight.
            limit += total // 8 // 1024
        with self.subTest("peak memory"):
            self.peak_is_measured()
            self.assertLessEqual(outcome.max_rss_kb, limit)


if __name__ == "__main__":
    harness.main()
