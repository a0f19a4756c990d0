"""Reader and encoder of the zedvarn request stream, for application servers.

The gateway opens one connection per request, sends one request stream and
then waits for the response; the server ends the response by closing the
connection.

Layout (every integer is unsigned 32-bit, most significant byte first):

    offset 0   magic cookie   09 23 19 63
    offset 4   major version  1
    offset 8   minor version  0
    offset 12  key count      N + 1
    then N key records        u32 name length, name, u32 value length, value
    then the content key      u32 21, "XGANTREL_CONTENT_DATA", u32 L, L bytes

Names and values are 8-bit bytes and stay bytes: nothing is decoded. A
record named XGANTREL_CONTENT_DATA before the last one is an ordinary
environment record; only the last record carries the body.

The reader is strict: every length is checked against StreamLimits before
anything of that size is allocated, and every deviation raises
RequestStreamError naming the field and the offset at which it starts.
StreamReader hands the body on as a file-like object (RequestBody) that
reads at most the announced length from the source:

    reader = StreamReader(connection, StreamLimits(max_body_length=1 << 20))
    head = reader.read_head()             # records and the content length
    body = reader.body()                  # io.RawIOBase over the socket

read_request_stream() reads a whole stream, body included, into memory.
"""

from __future__ import annotations

import dataclasses
import io
import struct
import tempfile
from typing import Any, Generator, Iterable, Optional

MAGIC_COOKIE = b"\x09\x23\x19\x63"
MAJOR_VERSION = 1
MINOR_VERSION = 0
CONTENT_KEY = b"XGANTREL_CONTENT_DATA"


DEFAULT_MAX_KEYS = 100000
DEFAULT_MAX_NAME_LENGTH = 1 << 20
DEFAULT_MAX_VALUE_LENGTH = 1 << 24
DEFAULT_MAX_BODY_LENGTH = 1 << 30

# Read size for sockets; the body is read in pieces of at most this size
# unless the caller's buffer is larger.
_CHUNK = 1 << 16

_U32 = struct.Struct(">I")


@dataclasses.dataclass(frozen=True)
class StreamLimits:
    """The largest stream a reader accepts. A length beyond its limit is
    refused before anything of that size is allocated, so that a peer that
    is not a zedvarn gateway cannot make the reader allocate gigabytes from
    four bytes. max_head_length bounds all the key records together."""

    max_keys: int = DEFAULT_MAX_KEYS
    max_name_length: int = DEFAULT_MAX_NAME_LENGTH
    max_value_length: int = DEFAULT_MAX_VALUE_LENGTH
    max_body_length: int = DEFAULT_MAX_BODY_LENGTH
    max_head_length: Optional[int] = None


class RequestStreamError(Exception):
    """The bytes received are not a well-formed request stream, or exceed
    the reader's limits.

    `field` names the part that was wrong, `offset` is the stream offset at
    which that field starts, `problem` says what was wrong with it and
    `truncated` is true when the stream simply ended early (the peer went
    away) rather than carrying a wrong value.
    """

    def __init__(self, field: str, offset: int, problem: str,
                 truncated: bool = False, over_limit: bool = False) -> None:
        super().__init__("%s at offset %d: %s" % (field, offset, problem))
        self.field = field
        self.offset = offset
        self.problem = problem
        self.truncated = truncated
        self.over_limit = over_limit


class RequestHead:
    """The key records of one request stream and the announced body length.

    `env_records` is the ordered list of (name, value) byte pairs, the
    content key excluded; `text_records` the same as native strings, each
    byte the character of that code (ISO-8859-1), which is what a server's
    environ holds; `content_length` is L; `length` is the number of stream
    bytes up to the first byte of the body. Either list is made from the
    other when first asked for.
    """

    def __init__(self, env_records: Optional[list[tuple[bytes, bytes]]],
                 content_length: int, length: int,
                 text_records: Optional[list[tuple[str, str]]] = None
                 ) -> None:
        self._env_records = env_records
        self._text_records = text_records
        self.content_length = content_length
        self.length = length

    @property
    def env_records(self) -> list[tuple[bytes, bytes]]:
        if self._env_records is None:
            self._env_records = [
                (name.encode("latin-1"), value.encode("latin-1"))
                for name, value in self._text_records]
        return self._env_records

    @property
    def text_records(self) -> list[tuple[str, str]]:
        if self._text_records is None:
            self._text_records = [
                (name.decode("latin-1"), value.decode("latin-1"))
                for name, value in self._env_records]
        return self._text_records

    def get(self, name: bytes, default: Optional[bytes] = None
            ) -> Optional[bytes]:
        """The value of the first record named `name` (bytes, exact case)."""
        for record_name, value in self.env_records:
            if record_name == name:
                return value
        return default

    def __repr__(self) -> str:
        return "RequestHead(%d records, content length %d)" % (
            len(self.env_records), self.content_length)


class RequestStream(RequestHead):
    """One whole request stream in memory: the head and `body` (bytes);
    `length` is the number of stream bytes read."""

    def __init__(self, env_records: list[tuple[bytes, bytes]], body: bytes,
                 length: int) -> None:
        super().__init__(env_records, len(body), length)
        self.body = body

    def __repr__(self) -> str:
        return "RequestStream(%d records, %d body bytes)" % (
            len(self.env_records), len(self.body))


def _reader_of(source: Any):
    """A function (buffer) -> count that reads some bytes of `source` into
    a writable buffer, 0 at the end: recv_into or recv for sockets (and
    objects that look like one), readinto or read for binary files."""
    if hasattr(source, "recv_into"):
        return source.recv_into
    if hasattr(source, "readinto"):
        return source.readinto
    for name in ("recv", "read"):
        read = getattr(source, name, None)
        if read is not None:
            return _reading_into(read)
    raise TypeError("need a socket or a binary file-like object")


def _reading_into(read):
    def read_into(buffer: memoryview) -> int:
        data = read(len(buffer))
        buffer[:len(data)] = data
        return len(data)
    return read_into


class _ExactSource:
    """Reads exactly the bytes asked for, never more, keeping track of the
    stream offset. Used where the source goes on after the stream."""

    def __init__(self, source: Any) -> None:
        self._read_into = _reader_of(source)
        self.offset = 0

    def read_exact(self, count: int, field: str) -> bytes:
        start = self.offset
        buffer = bytearray(count)
        view = memoryview(buffer)
        got = 0
        while got < count:
            n = self._read_into(view[got:got + _CHUNK])
            if not n:
                raise RequestStreamError(
                    field, start,
                    "stream ended after %d of %d bytes" % (got, count),
                    truncated=True)
            got += n
            self.offset += n
        return bytes(buffer)

    def take_buffered(self, limit: int) -> bytes:
        return b""

    @property
    def read_into(self):
        return self._read_into


class _ReadAheadSource:
    """Reads in large pieces and keeps what goes beyond the head for the
    body: one receive for a whole small request instead of two per record.
    Used on connections that carry nothing but the stream."""

    def __init__(self, source: Any) -> None:
        self._read_into = _reader_of(source)
        # A socket's recv() makes the piece without zeroing a buffer first.
        self._receive = getattr(source, "recv", None)
        self._buffer = b""
        self._position = 0
        self.offset = 0

    def whole_head(self, limits: StreamLimits) -> Optional[RequestHead]:
        """The head parsed from the first piece received, when that piece
        holds all of it and every length is within `limits`; None
        otherwise, and nothing consumed, so that the careful reader goes
        on from the start and reports what is wrong where it is."""
        if self.offset or self._buffer:
            return None
        if self._receive is not None:
            data = self._receive(_CHUNK)
        else:
            piece = bytearray(_CHUNK)
            data = bytes(memoryview(piece)[:self._read_into(piece)])
        self._buffer = data
        parsed = _parse_whole_head(data, limits)
        if parsed is None:
            return None
        records, content_length, end = parsed
        self._position = end
        self.offset = end
        return RequestHead(None, content_length, end, records)

    def read_exact(self, count: int, field: str) -> bytes:
        end = self._position + count
        if end <= len(self._buffer):
            data = self._buffer[self._position:end]
            self._position = end
            self.offset += count
            return data
        start = self.offset
        have = self._buffer[self._position:]
        pieces = [have]
        got = len(have)
        while got < count:
            piece = bytearray(max(_CHUNK, min(count - got, 1 << 20)))
            n = self._read_into(piece)
            if not n:
                raise RequestStreamError(
                    field, start,
                    "stream ended after %d of %d bytes" % (got, count),
                    truncated=True)
            pieces.append(bytes(memoryview(piece)[:n]))
            got += n
        joined = b"".join(pieces)
        self._buffer = joined
        self._position = count
        self.offset += count
        return joined[:count]

    def buffered_record(self, index: int, limits: StreamLimits
                        ) -> Optional[tuple[bytes, bytes]]:
        """Key record `index` taken whole from the buffer, or None when the
        buffer does not hold all of it (the caller then reads it field by
        field). Raises for a length beyond its limit, as the caller would."""
        buffer = self._buffer
        start = self._position
        available = len(buffer) - start
        if available < 8:
            return None
        name_length = _U32.unpack_from(buffer, start)[0]
        if name_length > limits.max_name_length:
            _check("key %d name length" % index, self.offset, name_length,
                   limits.max_name_length)
        if available < 8 + name_length:
            return None
        value_at = start + 8 + name_length
        value_length = _U32.unpack_from(buffer, value_at - 4)[0]
        if value_length > limits.max_value_length:
            _check("key %d value length" % index,
                   self.offset + 4 + name_length, value_length,
                   limits.max_value_length)
        end = value_at + value_length
        if end > len(buffer):
            return None
        self._position = end
        self.offset += end - start
        return buffer[start + 4:value_at - 4], buffer[value_at:end]

    def take_buffered(self, limit: int) -> bytes:
        """The bytes read beyond the head, at most `limit` of them; any
        further ones are not part of the stream and are dropped."""
        data = self._buffer[self._position:self._position + limit]
        self._buffer = b""
        self._position = 0
        return data

    @property
    def read_into(self):
        return self._read_into


_STREAM_START = MAGIC_COOKIE + struct.pack(">II", MAJOR_VERSION,
                                          MINOR_VERSION)
_CONTENT_NAME_LENGTH = _U32.pack(len(CONTENT_KEY))


def _parse_whole_head(data: bytes, limits: StreamLimits, text: bool = True
                      ) -> Optional[tuple[list[tuple[Any, Any]], int, int]]:
    """(records, content length, end of the head) of a head that `data`
    holds whole and that keeps every limit; None for anything else, which
    the careful reader then reads field by field. The records are slices
    of the text of the whole piece (one decoding instead of two a record),
    or with `text` false of the bytes themselves."""
    if data[:12] != _STREAM_START or len(data) < 16:
        return None
    source = data.decode("latin-1") if text else data
    count = _U32.unpack_from(data, 12)[0]
    if count == 0 or count > limits.max_keys:
        return None
    unpack = _U32.unpack_from
    max_name = limits.max_name_length
    max_value = limits.max_value_length
    records = []
    append = records.append
    size = len(data)
    position = 16
    try:
        for _ in range(count - 1):
            name_length = unpack(data, position)[0]
            name_end = position + 4 + name_length
            value_length = unpack(data, name_end)[0]
            end = name_end + 4 + value_length
            if (name_length > max_name or value_length > max_value or
                    end > size):
                return None
            append((source[position + 4:name_end],
                    source[name_end + 4:end]))
            position = end
        content_length = unpack(data, position + 25)[0]
    except struct.error:
        return None
    if (data[position:position + 25] !=
            _CONTENT_NAME_LENGTH + CONTENT_KEY or
            content_length > limits.max_body_length):
        return None
    if limits.max_head_length is not None and (
            position - 16 - 8 * (count - 1) > limits.max_head_length):
        return None
    return records, content_length, position + 29


def _head_steps(limits: StreamLimits
                ) -> Generator[tuple[Optional[int], Any], Any, RequestHead]:
    """The careful reading of a head, field by field, with every check, for
    readers that get their bytes differently (a blocking source, pieces fed
    by an event loop). It yields (count, field) for the next `count` bytes
    of the stream, the field's name for a message, and is sent those bytes;
    or (None, index) for key record `index` whole, and is sent (name,
    value) or None, and then asks for the record's fields. It returns the
    RequestHead; a deviation raises RequestStreamError with the field and
    the offset at which it starts."""
    cookie = yield 4, "magic cookie"
    if cookie != MAGIC_COOKIE:
        raise RequestStreamError(
            "magic cookie", 0, "expected %s, got %s" % (
                MAGIC_COOKIE.hex(" "), cookie.hex(" ")))
    major = _U32.unpack((yield 4, "major version"))[0]
    if major != MAJOR_VERSION:
        raise RequestStreamError(
            "major version", 4,
            "expected %d, got %d" % (MAJOR_VERSION, major))
    minor = _U32.unpack((yield 4, "minor version"))[0]
    if minor != MINOR_VERSION:
        # Version 1.0 has no way to skip what a later minor version adds,
        # so a later one cannot be read safely.
        raise RequestStreamError(
            "minor version", 8,
            "expected %d, got %d" % (MINOR_VERSION, minor))
    key_count = _U32.unpack((yield 4, "key count"))[0]
    if key_count == 0:
        raise RequestStreamError("key count", 12,
                                 "0 keys, the content key is missing")
    _check("key count", 12, key_count, limits.max_keys)

    records = []
    head_bytes = 0
    offset = 16
    last = key_count - 1
    for index in range(last):
        record = yield None, index
        if record is not None:
            name, value = record
            head_bytes += len(name) + len(value)
            if (limits.max_head_length is not None
                    and head_bytes > limits.max_head_length):
                raise RequestStreamError(
                    "key %d value length" % index, offset + 4 + len(name),
                    "the key records exceed the limit of %d bytes" %
                    limits.max_head_length, over_limit=True)
            records.append(record)
            offset += 8 + len(name) + len(value)
            continue
        field = "key %d name length" % index
        name_length = _U32.unpack((yield 4, field))[0]
        _check(field, offset, name_length, limits.max_name_length)
        name = yield name_length, "key %d name" % index
        offset += 4 + name_length
        field = "key %d value length" % index
        value_length = _U32.unpack((yield 4, field))[0]
        _check(field, offset, value_length, limits.max_value_length)
        head_bytes += name_length + value_length
        if (limits.max_head_length is not None
                and head_bytes > limits.max_head_length):
            raise RequestStreamError(
                field, offset,
                "the key records exceed the limit of %d bytes" %
                limits.max_head_length, over_limit=True)
        value = yield value_length, "key %d value" % index
        offset += 4 + value_length
        records.append((name, value))

    field = "key %d name length" % last
    name_length = _U32.unpack((yield 4, field))[0]
    if name_length != len(CONTENT_KEY):
        raise RequestStreamError(
            field, offset,
            "the last key must be the content key %r (length %d), got "
            "length %d" % (CONTENT_KEY, len(CONTENT_KEY), name_length))
    offset += 4
    name = yield name_length, "key %d name" % last
    if name != CONTENT_KEY:
        raise RequestStreamError(
            "key %d name" % last, offset,
            "the last key must be the content key %r, got %r" %
            (CONTENT_KEY, name))
    offset += name_length
    content_length = _U32.unpack((yield 4, "content length"))[0]
    _check("content length", offset, content_length, limits.max_body_length)
    return RequestHead(records, content_length, offset + 4)


class RequestBody(io.RawIOBase):
    """The request body as a file: reads at most `length` bytes, first
    those the head reader already holds, then from the source.

    A stream that ends before `length` bytes raises RequestStreamError for
    the field "content"; `failure` keeps that error (or the OSError of the
    source) for whoever has to tell a vanished peer from a faulty
    application. spool() moves the unread rest off the source.
    """

    def __init__(self, read_into, pending: bytes, length: int,
                 offset: int) -> None:
        super().__init__()
        self._read_into = read_into
        self._pending = pending
        self._length = length
        self._remaining = length
        self._offset = offset
        self._spool: Any = None
        self.failure: Optional[BaseException] = None

    @property
    def length(self) -> int:
        return self._length

    @property
    def remaining(self) -> int:
        """Body bytes not yet read by the reader of this object."""
        return self._remaining

    @property
    def on_source(self) -> int:
        """Body bytes still on the source (neither buffered nor spooled)."""
        if self._spool is not None:
            return 0
        return self._remaining - len(self._pending)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self.failure is not None:
            raise self.failure
        view = memoryview(buffer).cast("B")
        count = min(len(view), self._remaining)
        if count == 0:
            return 0
        if self._pending:
            n = min(count, len(self._pending))
            view[:n] = self._pending[:n]
            self._pending = self._pending[n:]
        elif self._spool is not None:
            n = self._spool.readinto(view[:count])
            if not n:
                raise self._fail(RequestStreamError(
                    "content", self._offset, "spool ended early"))
        else:
            n = self._receive_into(view[:count])
        self._remaining -= n
        return n

    def _receive_into(self, view: memoryview) -> int:
        try:
            n = self._read_into(view)
        except OSError as error:
            raise self._fail(error)
        if not n:
            got = self._length - self._remaining
            raise self._fail(RequestStreamError(
                "content", self._offset,
                "stream ended after %d of %d bytes" % (got, self._length),
                truncated=True))
        return n

    def _fail(self, error: BaseException) -> BaseException:
        self.failure = error
        return error

    def spool(self, memory_limit: int) -> None:
        """Takes every body byte still on the source into a spool (memory
        up to `memory_limit` bytes, then a temporary file; 0 is a temporary
        file from the start); reading goes on from there. Raises like
        readinto() when the source fails."""
        if self.failure is not None:
            raise self.failure
        if self._spool is not None or self.on_source == 0:
            return
        spool = spool_file(memory_limit)
        try:
            spool.write(self._pending)
            left = self._remaining - len(self._pending)
            buffer = bytearray(min(left, 1 << 18))
            view = memoryview(buffer)
            while left > 0:
                n = self._receive_into(view[:min(left, len(view))])
                spool.write(view[:n])
                left -= n
            spool.seek(0)
        except BaseException:
            spool.close()
            raise
        self._pending = b""
        self._spool = spool

    def close(self) -> None:
        if self._spool is not None:
            self._spool.close()
        super().close()


class StreamReader:
    """Reads one request stream from a socket or a binary file.

    With read_ahead (for connections that carry nothing but the stream) the
    head is received in large pieces; without it not one byte beyond the
    stream is read.
    """

    def __init__(self, source: Any, limits: StreamLimits = StreamLimits(),
                 read_ahead: bool = False) -> None:
        self._limits = limits
        self._source = (_ReadAheadSource(source) if read_ahead
                        else _ExactSource(source))
        self._head: Optional[RequestHead] = None

    @property
    def offset(self) -> int:
        """Stream bytes consumed so far."""
        return self._source.offset

    def read_head(self) -> RequestHead:
        """Reads and checks everything up to the first byte of the body."""
        source = self._source
        limits = self._limits
        whole_head = getattr(source, "whole_head", None)
        if whole_head is not None:
            head = whole_head(limits)
            if head is not None:
                self._head = head
                return head
        buffered = getattr(source, "buffered_record", None)
        steps = _head_steps(limits)
        try:
            count, field = next(steps)
            while True:
                if count is None:
                    # The whole record, when it is at hand: no call per
                    # field.
                    answer = (buffered(field, limits) if buffered is not None
                              else None)
                else:
                    answer = source.read_exact(count, field)
                count, field = steps.send(answer)
        except StopIteration as done:
            self._head = done.value
        return self._head

    def body(self) -> RequestBody:
        """The body of the stream whose head was read, as a file that reads
        at most its announced length from the source."""
        if self._head is None:
            raise RuntimeError("read_head() first")
        length = self._head.content_length
        source = self._source
        return RequestBody(source.read_into, source.take_buffered(length),
                           length, self._head.length)


class HeadParser:
    """Reads the head of a request stream from pieces of it as they arrive,
    for a server whose reads do not block (an event loop).

    feed() takes each piece and returns the RequestHead once the head is
    whole, its records as bytes; `rest` then holds the bytes after the
    head, the first of the body (and any beyond the stream). A deviation
    raises RequestStreamError as StreamReader.read_head() does, with the
    same field and offset, as soon as the bytes show it; nothing is fed
    after that. end() is the error of a stream that ends before its head
    is whole."""

    def __init__(self, limits: StreamLimits = StreamLimits()) -> None:
        self._limits = limits
        self._steps: Optional[Generator[Any, Any, RequestHead]] = None
        # What the reading asks for next: (count, field).
        self._want: tuple[Optional[int], Any] = (4, "magic cookie")
        self._buffer = bytearray()
        # Bytes of the buffer already read, and the stream offset of the
        # buffer's first byte.
        self._position = 0
        self._buffer_offset = 0
        self.rest = b""

    def feed(self, data: bytes) -> Optional[RequestHead]:
        """The head, once `data` completes it; None while it is not whole."""
        if self._steps is None:
            # A head that comes in one piece, as most do, is cut out of it
            # at once.
            parsed = _parse_whole_head(data, self._limits, text=False)
            if parsed is not None:
                records, content_length, end = parsed
                self.rest = data[end:]
                return RequestHead(records, content_length, end)
            self._steps = _head_steps(self._limits)
            self._want = next(self._steps)
        self._buffer += data
        buffer = self._buffer
        position = self._position
        count, field = self._want
        try:
            while True:
                if count is None:
                    answer = None
                else:
                    end = position + count
                    if end > len(buffer):
                        break
                    answer = bytes(buffer[position:end])
                    position = end
                count, field = self._steps.send(answer)
        except StopIteration as done:
            self.rest = bytes(buffer[position:])
            self._buffer = bytearray()
            return done.value
        self._want = (count, field)
        if position >= _CHUNK:
            del buffer[:position]
            self._buffer_offset += position
            position = 0
        self._position = position
        return None

    def end(self) -> RequestStreamError:
        """The error of a stream that ends here, before its head is whole."""
        count, field = self._want
        got = len(self._buffer) - self._position
        return RequestStreamError(
            field, self._buffer_offset + self._position,
            "stream ended after %d of %d bytes" % (got, count),
            truncated=True)


def spool_file(memory_limit: int) -> Any:
    """A temporary file for a body taken off its source: in memory up to
    `memory_limit` bytes, then on disk; 0 is on disk from the start."""
    # A SpooledTemporaryFile of max_size 0 would never roll over.
    if memory_limit > 0:
        return tempfile.SpooledTemporaryFile(max_size=memory_limit)
    return tempfile.TemporaryFile()


def _check(field: str, offset: int, length: int, limit: int) -> None:
    if length > limit:
        raise RequestStreamError(
            field, offset,
            "length %d exceeds the limit of %d" % (length, limit),
            over_limit=True)


def read_request_stream(source: Any,
                        max_keys: int = DEFAULT_MAX_KEYS,
                        max_name_length: int = DEFAULT_MAX_NAME_LENGTH,
                        max_value_length: int = DEFAULT_MAX_VALUE_LENGTH,
                        max_body_length: int = DEFAULT_MAX_BODY_LENGTH,
                        ) -> RequestStream:
    """Reads exactly one request stream, body included, from `source` (a
    socket or a binary file) and returns a RequestStream. Reads nothing
    beyond the stream's last byte. Raises RequestStreamError on any
    deviation from the format.
    """
    limits = StreamLimits(max_keys=max_keys, max_name_length=max_name_length,
                          max_value_length=max_value_length,
                          max_body_length=max_body_length)
    reader = StreamReader(source, limits)
    head = reader.read_head()
    body = reader.body()
    data = bytearray(head.content_length)
    view = memoryview(data)
    got = 0
    while got < len(data):
        got += body.readinto(view[got:])
    return RequestStream(head.env_records, bytes(data), reader.offset + got)


def _u32(value: int) -> bytes:
    return _U32.pack(value)


def encode_request_stream(env_records: Iterable[tuple[bytes, bytes]],
                          body: bytes) -> bytes:
    """The request stream for `env_records` ((name, value) byte pairs, in
    order) and `body` (bytes), exactly as the gateway sends it."""
    env_records = list(env_records)
    parts = [MAGIC_COOKIE, _u32(MAJOR_VERSION), _u32(MINOR_VERSION),
             _u32(len(env_records) + 1)]
    for name, value in env_records:
        parts += [_u32(len(name)), name, _u32(len(value)), value]
    parts += [_u32(len(CONTENT_KEY)), CONTENT_KEY, _u32(len(body)), body]
    return b"".join(parts)


def records_from_environment(entries: Iterable[bytes]
                             ) -> list[tuple[bytes, bytes]]:
    """The key records for an environment list of raw `entries` (bytes such
    as b"NAME=value"): split at the first "=", an entry without "=" has an
    empty value, an empty entry gives no record."""
    records = []
    for entry in entries:
        if not entry:
            continue
        name, _, value = entry.partition(b"=")
        records.append((name, value))
    return records
