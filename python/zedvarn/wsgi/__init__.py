"""A WSGI server (PEP 3333) for the zedvarn gateway: each connection
carries one request stream, and the CGI response goes back on it.

Command line: python3 -m zedvarn.wsgi MODULE:APP [options] (see --help).
In a program:

    from zedvarn.wsgi import serve
    serve(application, bind=("127.0.0.1", 9000), threads=8)

or, to keep control of the loop, make_server() and serve_forever().
"""

from __future__ import annotations

import dataclasses
import logging
import os
from typing import Any, Callable, Optional

from zedvarn.stream import StreamLimits
from zedvarn.wsgi.handler import (SERVER_LIMITS, ConnectionHandler,
                                  HandlerOptions)
from zedvarn.wsgi.response import (ApplicationError, ConnectionLost,
                                   FileWrapper, Response)
from zedvarn.wsgi.server import (ServerOptions, WorkerSupervisor, WSGIServer,
                                 create_listener)

__all__ = ["ApplicationError", "ConnectionHandler", "ConnectionLost",
           "FileWrapper", "HandlerOptions", "Response", "SERVER_LIMITS",
           "ServerOptions", "StreamLimits", "WSGIServer", "WorkerSupervisor",
           "create_listener", "make_server", "serve"]

log = logging.getLogger("zedvarn.wsgi")


def make_server(application: Callable[..., Any],
                bind: Optional[tuple[str, int]] = None,
                unix: Optional[str] = None, mode: Optional[int] = None,
                options: ServerOptions = ServerOptions()) -> WSGIServer:
    """A server for `application` on a new listening socket (a TCP address,
    or a Unix socket path); serve_forever() runs it in this process."""
    return WSGIServer(application, create_listener(bind, unix, mode), options)


def serve(application: Callable[..., Any],
          bind: Optional[tuple[str, int]] = None,
          unix: Optional[str] = None, mode: Optional[int] = None,
          threads: int = 8, workers: int = 0, max_body: Optional[int] = None,
          timeout: float = 60.0, graceful_timeout: float = 30.0,
          spool_memory: int = 1 << 20,
          limits: Optional[StreamLimits] = None) -> int:
    """Serves `application` until SIGTERM or SIGINT (call from the main
    thread), then returns 0 once the requests in flight are done.

    threads: requests served at once per process; workers: 0 serves in
    this process, N > 0 forks N processes that share the socket and are
    restarted when they die; max_body: the largest request body in bytes;
    timeout: seconds any one read or write may wait; graceful_timeout:
    seconds the requests in flight get at a stop; spool_memory: bytes of
    an unread request body kept in memory (beyond them, a temporary file).
    """
    limits = limits or SERVER_LIMITS
    if max_body is not None:
        limits = dataclasses.replace(limits, max_body_length=max_body)
    options = ServerOptions(
        threads=threads, workers=workers, graceful_timeout=graceful_timeout,
        handler=HandlerOptions(limits=limits, spool_memory=spool_memory,
                               timeout=timeout))
    listener = create_listener(bind, unix, mode)
    try:
        address = listener.getsockname()
        if isinstance(address, tuple):
            address = ("[%s]:%d" if ":" in address[0] else "%s:%d") % (
                address[0], address[1])
        log.info("listening on %s (%d threads, %s)", address, threads,
                 "%d workers" % workers if workers else "one process")
        if workers:
            return WorkerSupervisor(
                lambda: WSGIServer(application, listener, options), workers,
                graceful_timeout).run()
        server = WSGIServer(application, listener, options)
        server.install_signal_handlers()
        server.serve_forever()
        log.info("stopped")
        return 0
    finally:
        # Workers never come back here; this is the serving process or the
        # supervisor.
        listener.close()
        if unix is not None:
            _remove_socket(unix)


def _remove_socket(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass
