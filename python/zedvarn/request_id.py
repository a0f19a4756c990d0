"""The id of a request, which tells one request's lines from another's in
every log along the chain: the web server's X-Request-ID when it is one to
take over, else a new one, as the zedvarn-fcgi responder makes them."""

from __future__ import annotations

import random
import re
from typing import Optional

MAX_REQUEST_ID_LENGTH = 64

# 1 to 64 of A-Z a-z 0-9 . _ -, with which no log line can be forged.
_REQUEST_ID = re.compile(r"[A-Za-z0-9._-]{1,%d}\Z" % MAX_REQUEST_ID_LENGTH)


def is_request_id(text: str) -> bool:
    """Whether `text` is an id to take over from the web server."""
    return _REQUEST_ID.match(text) is not None


def new_request_id() -> str:
    """16 lower-case hexadecimal digits. The random module's own generator
    is seeded anew in every forked process, so workers make different ids."""
    return "%016x" % random.getrandbits(64)


def request_id(given: Optional[str]) -> str:
    """The request's id: `given` (HTTP_X_REQUEST_ID, None when absent) when
    it is one to take over, else a new one."""
    if given is not None and _REQUEST_ID.match(given) is not None:
        return given
    return "%016x" % random.getrandbits(64)
