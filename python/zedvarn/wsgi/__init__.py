"""A WSGI server (PEP 3333) for the zedvarn gateway: each connection
carries one request stream, and the CGI response goes back on it.

Command line: python3 -m zedvarn.wsgi MODULE:APP [options] (see --help).
In a program:

    from zedvarn.wsgi import serve
    serve(application, bind=("127.0.0.1", 9000), workers=4)

or, to keep control of the loop, make_server() and serve_forever(). The
settings, their defaults and their checks are WSGISettings
(zedvarn.settings).
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional

from zedvarn.listener import Listener
from zedvarn.settings import SERVER_LIMITS, SettingError, WSGISettings
from zedvarn.stream import StreamLimits
from zedvarn.supervisor import WorkerSupervisor
from zedvarn.wsgi.handler import ConnectionHandler
from zedvarn.wsgi.response import (ApplicationError, ConnectionLost,
                                   FileWrapper, Response)
from zedvarn.wsgi.server import WSGIServer

__all__ = ["ApplicationError", "ConnectionHandler", "ConnectionLost",
           "FileWrapper", "Listener", "Response", "SERVER_LIMITS",
           "SettingError", "StreamLimits", "WSGIServer", "WSGISettings",
           "WorkerSupervisor", "make_server", "serve"]

log = logging.getLogger("zedvarn.wsgi")


def _chosen(settings: Optional[WSGISettings],
            changes: dict[str, Any]) -> WSGISettings:
    if settings is None:
        settings = WSGISettings()
    elif not isinstance(settings, WSGISettings):
        raise TypeError("settings must be WSGISettings, not %s" %
                        type(settings).__name__)
    return settings.replace(**changes)


def make_server(application: Callable[..., Any],
                settings: Optional[WSGISettings] = None,
                **changes: Any) -> WSGIServer:
    """A server for `application` on a new listening socket; the settings
    are as for serve(). serve_forever() runs it in this process, whatever
    the setting workers; server_close() closes the socket (and removes a
    Unix socket file that is still its own)."""
    settings = _chosen(settings, changes)
    return WSGIServer(application, Listener(settings), settings)


def serve(application: Callable[..., Any],
          settings: Optional[WSGISettings] = None, **changes: Any) -> int:
    """Serves `application` until SIGTERM or SIGINT (call from the main
    thread), then returns 0 once the requests in flight are done.

    The settings are `settings` (by default WSGISettings()) with `changes`
    by keyword, as serve(app, bind=("127.0.0.1", 9000), workers=4): each
    field of WSGISettings, its meaning in the field's help text (and in
    python3 -m zedvarn.wsgi --help). A name that is not a setting is a
    TypeError, a value that a setting does not take a SettingError; either
    comes before anything listens. A Unix socket on which a server listens
    is an OSError (EADDRINUSE).
    """
    settings = _chosen(settings, changes)
    listener = Listener(settings)
    try:
        log.info("listening on %s (%s, %d thread%s each)",
                 listener.address(), "%d workers" % settings.workers
                 if settings.workers else "one process", settings.threads,
                 "" if settings.threads == 1 else "s")
        if settings.workers:
            def run_worker(supervisor_gone: int) -> None:
                server = WSGIServer(application, listener.socket, settings)
                server.install_signal_handlers()
                server.serve_forever(supervisor_gone)
            return WorkerSupervisor(run_worker, settings).run()
        server = WSGIServer(application, listener.socket, settings)
        server.install_signal_handlers()
        server.serve_forever()
        log.info("stopped")
        return 0
    finally:
        # Workers never come back here; this is the serving process or the
        # supervisor.
        listener.close()
