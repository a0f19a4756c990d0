"""The request stream codec: the reader in both of its modes, the body as a
file, the spool, and property tests (Debian's python3-hypothesis) that any
records and body survive encode then read, that any truncation or
corruption of a valid stream is a clean error naming a field, and that the
reader that reads ahead (with its one-pass parse of a whole head) takes and
refuses exactly what the field-by-field reader does, at every limit, and
so does the parser that an event loop feeds with pieces of any size."""

from __future__ import annotations

import io
import os
import socket
import subprocess
import sys
import threading
import unittest

import support
import harness  # from tests/, on the path that support sets
from zedvarn.stream import (HeadParser, RequestStreamError, StreamLimits,
                            StreamReader, encode_request_stream,
                            read_request_stream)

try:
    import hypothesis
    from hypothesis import strategies
except ImportError:
    hypothesis = None

RECORDS = [(b"PATH_INFO", b"/a"), (b"EMPTY", b""), (b"X", b"\x00\xff=\n")]
STREAM = encode_request_stream(RECORDS, b"the body\n")
KNOWN_FIELDS = ("magic cookie", "major version", "minor version",
                "key count", "content length", "content")


def read_all(data: bytes, read_ahead: bool, limits=StreamLimits()):
    reader = StreamReader(io.BytesIO(data), limits, read_ahead=read_ahead)
    head = reader.read_head()
    return head, reader.body().read()


def read_in_pieces(data: bytes, cuts, limits=StreamLimits()):
    """What read_all() gives, read as an event loop does: the stream fed
    to a HeadParser in the pieces that the offsets `cuts` make, the body
    taken from what follows the head. The errors are those of read_all()."""
    parser = HeadParser(limits)
    bounds = sorted(set(cut for cut in cuts if 0 < cut < len(data)))
    pieces = iter([data[start:end] for start, end in
                   zip([0] + bounds, bounds + [len(data)]) if end > start])
    head = None
    for piece in pieces:
        head = parser.feed(piece)
        if head is not None:
            break
    if head is None:
        raise parser.end()
    body = parser.rest + b"".join(pieces)
    if len(body) < head.content_length:
        raise RequestStreamError(
            "content", head.length, "stream ended after %d of %d bytes" % (
                len(body), head.content_length), truncated=True)
    return head, body[:head.content_length]


def field_is_known(field: str) -> bool:
    if field in KNOWN_FIELDS:
        return True
    parts = field.split(" ")
    return (len(parts) >= 3 and parts[0] == "key" and parts[1].isdigit()
            and " ".join(parts[2:]) in ("name length", "name",
                                        "value length", "value"))


class Reader(unittest.TestCase):
    def test_both_modes_read_the_same(self):
        for read_ahead in (False, True):
            with self.subTest(read_ahead=read_ahead):
                head, body = read_all(STREAM + b"junk", read_ahead)
                self.assertEqual(head.env_records, RECORDS)
                self.assertEqual(head.get(b"X"), b"\x00\xff=\n")
                self.assertEqual(head.content_length, 9)
                self.assertEqual(head.length, len(STREAM) - 9)
                self.assertEqual(body, b"the body\n")

    def test_body_reads_at_most_its_length_from_a_socket(self):
        left, right = socket.socketpair()
        with left, right:
            right.sendall(STREAM + b"next request")
            reader = StreamReader(left)
            reader.read_head()
            body = reader.body()
            self.assertEqual(body.read(4), b"the ")
            self.assertEqual(body.read(), b"body\n")
            self.assertEqual(body.read(), b"")
            self.assertEqual(left.recv(100), b"next request")

    def test_sources_with_recv_or_read_only(self):
        class RecvOnly:
            def __init__(self, data):
                self.recv = io.BytesIO(data).read

        class ReadOnly:
            def __init__(self, data):
                self.read = io.BytesIO(data).read

        for kind in (RecvOnly, ReadOnly):
            with self.subTest(kind.__name__):
                request = read_request_stream(kind(STREAM))
                self.assertEqual(request.env_records, RECORDS)
                self.assertEqual(request.body, b"the body\n")

    def test_truncated_body_is_an_error_of_the_content(self):
        for read_ahead in (False, True):
            with self.subTest(read_ahead=read_ahead):
                reader = StreamReader(io.BytesIO(STREAM[:-3]),
                                      read_ahead=read_ahead)
                reader.read_head()
                body = reader.body()
                with self.assertRaises(RequestStreamError) as caught:
                    body.read()
                self.assertEqual(caught.exception.field, "content")
                self.assertTrue(caught.exception.truncated)
                self.assertIs(body.failure, caught.exception)

    def test_spool_takes_the_rest_off_the_source(self):
        payload = os.urandom(3 << 20)
        left, right = socket.socketpair()
        with left, right:
            sender = threading.Thread(target=right.sendall, args=(
                encode_request_stream(RECORDS, payload),))
            sender.start()
            reader = StreamReader(left, read_ahead=True)
            reader.read_head()
            body = reader.body()
            first = body.read(1000)
            for memory_limit in (1 << 30, 1 << 16):
                body.spool(memory_limit)   # the second call changes nothing
            sender.join(support.TIMEOUT)
            self.assertEqual(body.on_source, 0)
            left.setblocking(False)
            with self.assertRaises(BlockingIOError):
                left.recv(1)
            self.assertEqual(first + body.read(), payload)

    def test_the_parser_takes_pieces_of_any_size(self):
        records = [(b"N%d" % index, os.urandom(index * 5))
                   for index in range(200)]
        stream = encode_request_stream(records, b"the body")
        for size in (1, 7, 4096, 1 << 16, len(stream)):
            with self.subTest(size=size):
                head, body = read_in_pieces(
                    stream, range(size, len(stream), size))
                self.assertEqual(head.env_records, records)
                self.assertEqual((head.length, body),
                                 (len(stream) - 8, b"the body"))
        # What comes after the head, the body and beyond, is the rest, of a
        # head in one piece and of one in two.
        length = len(stream) - 8
        for first in (len(stream), length - 1):
            with self.subTest(first=first):
                parser = HeadParser()
                head = parser.feed(stream[:first])
                if head is None:
                    head = parser.feed(stream[first:])
                self.assertEqual(head.env_records, records)
                self.assertEqual(parser.rest, b"the body")

    def test_limits(self):
        stream = encode_request_stream([(b"NAME", b"value")], b"body")
        exact = StreamLimits(max_keys=2, max_name_length=4,
                             max_value_length=5, max_body_length=4,
                             max_head_length=9)
        read_all(stream, True, exact)
        for change, field in [({"max_keys": 1}, "key count"),
                              ({"max_name_length": 3}, "key 0 name length"),
                              ({"max_value_length": 4}, "key 0 value length"),
                              ({"max_head_length": 8}, "key 0 value length"),
                              ({"max_body_length": 3}, "content length")]:
            with self.subTest(change):
                limits = StreamLimits(**{**exact.__dict__, **change})
                with self.assertRaises(RequestStreamError) as caught:
                    read_all(stream, True, limits)
                self.assertEqual(caught.exception.field, field)
                self.assertTrue(caught.exception.over_limit)


def property_tests():
    """The hypothesis tests, defined only where hypothesis is importable."""
    names = strategies.binary(max_size=40)
    values = strategies.binary(max_size=300)
    records = strategies.lists(strategies.tuples(names, values), max_size=20)
    bodies = strategies.binary(max_size=3000)
    # No example database: the tests write nothing into the source tree.
    settings = hypothesis.settings(max_examples=300, deadline=None,
                                   database=None)

    class Properties(unittest.TestCase):
        @settings
        @hypothesis.given(records, bodies, strategies.booleans())
        def test_encode_then_read_gives_the_same_bytes(self, records, body,
                                                       read_ahead):
            stream = encode_request_stream(records, body)
            head, read_body = read_all(stream, read_ahead)
            self.assertEqual(head.env_records, records)
            self.assertEqual(read_body, body)
            whole = read_request_stream(io.BytesIO(stream))
            self.assertEqual((whole.env_records, whole.body, whole.length),
                             (records, body, len(stream)))

        @settings
        @hypothesis.given(records, bodies, strategies.data())
        def test_truncation_is_a_clean_error(self, records, body, data):
            stream = encode_request_stream(records, body)
            cut = data.draw(strategies.integers(0, len(stream) - 1))
            for read_ahead in (False, True):
                with self.assertRaises(RequestStreamError) as caught:
                    read_all(stream[:cut], read_ahead)
                error = caught.exception
                self.assertTrue(field_is_known(error.field), error.field)
                self.assertTrue(error.truncated)
                self.assertLessEqual(error.offset, cut)

        @settings
        @hypothesis.given(records, bodies, strategies.data())
        def test_corruption_is_read_or_a_clean_error(self, records, body,
                                                     data):
            stream = bytearray(encode_request_stream(records, body))
            for _ in range(data.draw(strategies.integers(1, 4))):
                index = data.draw(strategies.integers(0, len(stream) - 1))
                stream[index] = data.draw(strategies.integers(0, 255))
            limits = StreamLimits(max_keys=1000, max_name_length=1 << 16,
                                  max_value_length=1 << 16,
                                  max_body_length=1 << 16,
                                  max_head_length=1 << 20)
            for read_ahead in (False, True):
                try:
                    head, read_body = read_all(bytes(stream), read_ahead,
                                               limits)
                except RequestStreamError as error:
                    self.assertTrue(field_is_known(error.field), error.field)
                    self.assertLessEqual(error.offset, len(stream))
                else:
                    self.assertEqual(
                        encode_request_stream(head.env_records, read_body),
                        bytes(stream[:head.length + len(read_body)]))

        @settings
        @hypothesis.given(records, bodies, strategies.data())
        def test_both_modes_agree_on_any_corruption(self, records, body,
                                                    data):
            # The read-ahead reader parses a head that its first piece holds
            # in one pass: it must take and refuse exactly what the reader
            # that goes field by field does, naming the same field.
            stream = bytearray(encode_request_stream(records, body))
            if data.draw(strategies.booleans()):
                for _ in range(data.draw(strategies.integers(1, 3))):
                    index = data.draw(strategies.integers(0,
                                                          len(stream) - 1))
                    stream[index] = data.draw(strategies.integers(0, 255))
            # One limit, or none, exactly at what the records need or one
            # below it; the others far above.
            needs = dict(
                max_keys=len(records) + 1,
                max_name_length=max((len(n) for n, _ in records), default=0),
                max_value_length=max((len(v) for _, v in records),
                                     default=0),
                max_body_length=len(body),
                max_head_length=sum(len(n) + len(v) for n, v in records))
            limits = {name: need + 1000 for name, need in needs.items()}
            tight = data.draw(strategies.sampled_from([None, *needs]))
            if tight is not None:
                limits[tight] = max(needs[tight] - data.draw(
                    strategies.integers(0, 1)), 0)
            limits = StreamLimits(**limits)
            # The stream cut short, or not; and the pieces in which the
            # parser of an event loop gets it.
            end = data.draw(strategies.integers(0, len(stream)))
            if data.draw(strategies.booleans()):
                end = len(stream)
            cuts = data.draw(strategies.lists(strategies.integers(
                0, len(stream)), max_size=8))
            readers = [
                lambda: read_all(bytes(stream[:end]), False, limits),
                lambda: read_all(bytes(stream[:end]), True, limits),
                lambda: read_in_pieces(bytes(stream[:end]), cuts, limits)]
            outcomes = []
            for read in readers:
                try:
                    head, read_body = read()
                    outcomes.append((head.env_records, head.content_length,
                                     head.length, read_body))
                except RequestStreamError as error:
                    outcomes.append((error.field, error.offset,
                                     error.truncated, error.over_limit,
                                     error.problem))
            self.assertEqual(outcomes[0], outcomes[1])
            self.assertEqual(outcomes[0], outcomes[2])

    return Properties


if hypothesis is not None:
    Properties = property_tests()


def main() -> int:
    if hypothesis is None and not os.environ.get("ZEDVARN_STREAM_TEST_CHILD"):
        python = support.python_with("hypothesis")
        if python is not None and python != sys.executable:
            # Debian's hypothesis is importable by Debian's interpreter.
            env = dict(os.environ, ZEDVARN_STREAM_TEST_CHILD="1")
            return subprocess.call([python, os.path.abspath(__file__)] +
                                   sys.argv[1:], env=env)
        if harness.tools_required():
            print("python3-hypothesis is required but missing",
                  file=sys.stderr)
            return 1
        print("python3-hypothesis missing: property tests skipped",
              file=sys.stderr)
    unittest.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
