"""Reader and writer of the zedvarn request stream, for application servers.

The gateway sends one request stream per connection and then waits for the
response; the end of the response is the server closing the connection.

Layout (every integer is unsigned 32-bit, most significant byte first):

    offset 0   magic cookie   09 23 19 63
    offset 4   major version  1
    offset 8   minor version  0
    offset 12  key count      N + 1
    then N key records        u32 name length, name, u32 value length, value
    then the content key      u32 21, "XGANTREL_CONTENT_DATA", u32 L, L bytes

Names and values are 8-bit bytes and are kept as bytes: nothing is decoded.
A record named XGANTREL_CONTENT_DATA before the last one is an ordinary
environment record; only the last record carries the body.

    from zedvarn_stream import read_request_stream
    request = read_request_stream(connection)      # a socket or a binary file
    request.get(b"PATH_INFO"), request.body
"""

import struct

MAGIC_COOKIE = b"\x09\x23\x19\x63"
MAJOR_VERSION = 1
MINOR_VERSION = 0
CONTENT_KEY = b"XGANTREL_CONTENT_DATA"

# Defaults for the sanity limits below; a stream beyond them is refused
# before anything of that size is allocated.
DEFAULT_MAX_KEYS = 100000
DEFAULT_MAX_NAME_LENGTH = 1 << 20
DEFAULT_MAX_VALUE_LENGTH = 1 << 24
DEFAULT_MAX_BODY_LENGTH = 1 << 30

_U32 = struct.Struct(">I")


class RequestStreamError(Exception):
    """The bytes received are not a well-formed request stream.

    `field` names the part that was wrong and `offset` is the stream offset
    at which that field starts.
    """

    def __init__(self, field, offset, problem):
        super().__init__("%s at offset %d: %s" % (field, offset, problem))
        self.field = field
        self.offset = offset
        self.problem = problem


class RequestStream:
    """One decoded request stream.

    `env_records` is the ordered list of (name, value) byte pairs, the
    content key excluded; `body` is the content bytes; `length` is the number
    of stream bytes read.
    """

    def __init__(self, env_records, body, length):
        self.env_records = env_records
        self.body = body
        self.length = length

    def get(self, name, default=None):
        """The value of the first record named `name` (bytes, exact case)."""
        for record_name, value in self.env_records:
            if record_name == name:
                return value
        return default

    def __repr__(self):
        return "RequestStream(%d records, %d body bytes)" % (
            len(self.env_records), len(self.body))


class _Source:
    """Reads exact byte counts from a socket (recv) or a binary file (read),
    keeping track of the stream offset."""

    def __init__(self, source):
        if hasattr(source, "recv"):
            self._read_some = source.recv
        elif hasattr(source, "read"):
            self._read_some = source.read
        else:
            raise TypeError("need a socket or a binary file-like object")
        self.offset = 0

    def read_exact(self, count, field):
        start = self.offset
        chunks = []
        remaining = count
        while remaining > 0:
            chunk = self._read_some(min(remaining, 1 << 16))
            if not chunk:
                got = count - remaining
                raise RequestStreamError(
                    field, start,
                    "stream ended after %d of %d bytes" % (got, count))
            chunks.append(chunk)
            remaining -= len(chunk)
            self.offset += len(chunk)
        return b"".join(chunks)

    def read_u32(self, field):
        return _U32.unpack(self.read_exact(4, field))[0]


def _check_length(field, offset, length, limit):
    if length > limit:
        raise RequestStreamError(
            field, offset, "length %d exceeds the limit of %d" % (length, limit))


def read_request_stream(source,
                        max_keys=DEFAULT_MAX_KEYS,
                        max_name_length=DEFAULT_MAX_NAME_LENGTH,
                        max_value_length=DEFAULT_MAX_VALUE_LENGTH,
                        max_body_length=DEFAULT_MAX_BODY_LENGTH):
    """Reads exactly one request stream from `source` and returns a
    RequestStream. Reads nothing beyond the stream's last byte.

    Raises RequestStreamError on any deviation from the format.
    """
    reader = _Source(source)

    cookie = reader.read_exact(4, "magic cookie")
    if cookie != MAGIC_COOKIE:
        raise RequestStreamError("magic cookie", 0,
                                 "expected %s, got %s" % (MAGIC_COOKIE.hex(" "),
                                                         cookie.hex(" ")))
    major = reader.read_u32("major version")
    if major != MAJOR_VERSION:
        raise RequestStreamError("major version", 4,
                                 "expected %d, got %d" % (MAJOR_VERSION, major))
    minor = reader.read_u32("minor version")
    if minor != MINOR_VERSION:
        raise RequestStreamError("minor version", 8,
                                 "expected %d, got %d" % (MINOR_VERSION, minor))
    key_count = reader.read_u32("key count")
    if key_count == 0:
        raise RequestStreamError("key count", 12,
                                 "0 keys, the content key is missing")
    _check_length("key count", 12, key_count, max_keys)

    env_records = []
    body = b""
    for index in range(key_count):
        last = index == key_count - 1
        offset = reader.offset
        name_length = reader.read_u32("key %d name length" % index)
        if not last:
            _check_length("key %d name length" % index, offset, name_length,
                          max_name_length)
        elif name_length != len(CONTENT_KEY):
            raise RequestStreamError(
                "key %d name length" % index, offset,
                "the last key must be the content key %r (length %d), got "
                "length %d" % (CONTENT_KEY, len(CONTENT_KEY), name_length))
        offset = reader.offset
        name = reader.read_exact(name_length, "key %d name" % index)
        if last and name != CONTENT_KEY:
            raise RequestStreamError(
                "key %d name" % index, offset,
                "the last key must be the content key %r, got %r" %
                (CONTENT_KEY, name))
        offset = reader.offset
        field = "content length" if last else "key %d value length" % index
        value_length = reader.read_u32(field)
        _check_length(field, offset, value_length,
                      max_body_length if last else max_value_length)
        value = reader.read_exact(value_length,
                                  "content" if last else "key %d value" % index)
        if last:
            body = value
        else:
            env_records.append((name, value))
    return RequestStream(env_records, body, reader.offset)


def _u32(value):
    return _U32.pack(value)


def encode_request_stream(env_records, body):
    """The request stream for `env_records` ((name, value) byte pairs, in
    order) and `body` (bytes), exactly as the gateway must send it."""
    parts = [MAGIC_COOKIE, _u32(MAJOR_VERSION), _u32(MINOR_VERSION),
             _u32(len(env_records) + 1)]
    for name, value in env_records:
        parts += [_u32(len(name)), name, _u32(len(value)), value]
    parts += [_u32(len(CONTENT_KEY)), CONTENT_KEY, _u32(len(body)), body]
    return b"".join(parts)


def records_from_environment(entries):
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
