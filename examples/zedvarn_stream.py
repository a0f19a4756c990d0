"""The request stream reader and encoder, for the examples and the tests:
the zedvarn package's own (python/zedvarn/stream.py), importable from here
without installing the package.

    from zedvarn_stream import read_request_stream
    request = read_request_stream(connection)      # a socket or a binary file
    request.get(b"PATH_INFO"), request.body
"""

import os
import sys

_PACKAGE_DIR = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "python")
sys.path.insert(0, _PACKAGE_DIR)

__all__ = ["CONTENT_KEY", "MAGIC_COOKIE", "MAJOR_VERSION", "MINOR_VERSION",
           "RequestHead", "RequestStream", "RequestStreamError",
           "StreamLimits", "StreamReader", "encode_request_stream",
           "read_request_stream", "records_from_environment"]

from zedvarn.stream import (  # noqa: E402
    CONTENT_KEY, MAGIC_COOKIE, MAJOR_VERSION, MINOR_VERSION, RequestHead,
    RequestStream, RequestStreamError, StreamLimits, StreamReader,
    encode_request_stream, read_request_stream, records_from_environment)
