"""The fault cases of the WSGI server's suite (wsgi_faults_test) against
the ASGI server: malformed streams, lengths beyond the limits, peers that
stop, stall, trickle or vanish, the spool of an unread body, and no leak
over 10 000 requests. The ASGI applications answer the same paths as the
WSGI ones, behind asgi_apps.checking."""

from __future__ import annotations

import unittest

import wsgi_faults_test as cases


class ASGI(cases.Served):
    module = "zedvarn.asgi"
    application = "asgi_apps:checked"

    @staticmethod
    def at_once(count):
        # An event loop takes every request that arrives.
        return ()


class MalformedStreams(ASGI, cases.MalformedStreams):
    pass


class SlowPeers(ASGI, cases.SlowPeers):
    pass


class Spool(ASGI, cases.Spool):
    pass


class NoLeak(ASGI, cases.NoLeak):
    pass


if __name__ == "__main__":
    unittest.main()
