"""A WSGI server (PEP 3333) for the zedvarn gateway: each connection
carries one request stream, and the CGI response goes back on it.

Command line: python3 -m zedvarn.wsgi MODULE:APP [options] (see --help).
In a program:

    from zedvarn.wsgi import serve
    serve(application, bind=("127.0.0.1", 9000), workers=4)
    serve("myapp:app", workers=4)   # each worker imports it: see serve()

or, to keep control of the loop, make_server() and serve_forever(). The
settings, their defaults and their checks are WSGISettings
(zedvarn.settings).
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional, Union

from zedvarn.listener import Listener
from zedvarn.loading import load_application
from zedvarn.operations import Operations, OperationsError, serve_listening
from zedvarn.settings import SERVER_LIMITS, SettingError, WSGISettings
from zedvarn.stream import StreamLimits
from zedvarn.supervisor import Worker, WorkerSupervisor
from zedvarn.wsgi.handler import REQUEST_ID_KEY, ConnectionHandler
from zedvarn.wsgi.response import (ApplicationError, ConnectionLost,
                                   FileWrapper, Response)
from zedvarn.wsgi.server import METRICS_PREFIX, WSGIServer

__all__ = ["ApplicationError", "ConnectionHandler", "ConnectionLost",
           "FileWrapper", "Listener", "OperationsError", "REQUEST_ID_KEY",
           "Response", "SERVER_LIMITS", "SettingError", "StreamLimits",
           "WSGIServer", "WSGISettings", "WorkerSupervisor", "make_server",
           "serve"]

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


def serve(application: Union[Callable[..., Any], str],
          settings: Optional[WSGISettings] = None, **changes: Any) -> int:
    """Serves `application` until SIGTERM or SIGINT (call from the main
    thread), then returns 0 once the requests in flight are done.

    `application` is the WSGI callable, or its name "MODULE:APP" (as on
    the command line), which each worker process imports when it starts:
    then a reload (SIGHUP) runs the code as it is at that time, and an
    application that cannot be imported by the first worker ends serve()
    with 2. A callable is the same in every worker, reloads included.

    The settings are `settings` (by default WSGISettings()) with `changes`
    by keyword, as serve(app, bind=("127.0.0.1", 9000), workers=4): each
    field of WSGISettings, its meaning in the field's help text (and in
    python3 -m zedvarn.wsgi --help). A name that is not a setting is a
    TypeError, a value that a setting does not take a SettingError; either
    comes before anything listens. A Unix socket on which a server listens
    is an OSError (EADDRINUSE); an access log or a metrics socket that
    cannot be opened an OperationsError, an OSError that says which.
    """
    settings = _chosen(settings, changes)
    if isinstance(application, str) and not settings.workers:
        application = load_application(application)
    return serve_listening(
        settings, METRICS_PREFIX, settings.threads,
        lambda listener, operations: _serve(application, settings, listener,
                                            operations))


def _serve(application: Union[Callable[..., Any], str],
           settings: WSGISettings, listener: Listener,
           operations: Operations) -> int:
    def announce() -> None:
        log.info("listening on %s (%s, %d thread%s each)",
                 listener.address(), "%d workers" % settings.workers
                 if settings.workers else "one process", settings.threads,
                 "" if settings.threads == 1 else "s")
        if operations.endpoint is not None:
            log.info("metrics on %s", operations.endpoint.address())

    if not settings.workers:
        server = WSGIServer(application, listener.socket, settings,
                            operations=operations)
        operations.counts.running = operations.counts.started = 1
        server.install_signal_handlers()
        announce()
        server.serve_forever()
        log.info("stopped")
        return 0

    def run_worker(worker: Worker) -> int:
        loaded = application
        if isinstance(loaded, str):
            try:
                loaded = load_application(loaded)
            except Exception as error:
                log.critical("cannot load %s", application, exc_info=error)
                return 2
        server = WSGIServer(loaded, listener.socket, settings,
                            operations=operations, worker=worker)
        server.install_signal_handlers()
        server.serve_forever()
        return 0

    return WorkerSupervisor(
        run_worker, settings, counts=operations.counts,
        metrics=operations.endpoint, on_started=announce,
        on_reload=operations.reopen_logs, on_ended=operations.ended,
        handshake=True).run()
