"""An ASGI 3 server for the zedvarn gateway: each connection carries one
request stream, whose request runs through the application as an HTTP
scope, and the CGI response goes back on it. Each worker process runs one
event loop, with as many requests in flight as arrive.

Command line: python3 -m zedvarn.asgi MODULE:APP [options] (see --help).
In a program:

    from zedvarn.asgi import serve
    serve(application, bind=("127.0.0.1", 9000), workers=4)

The settings, their defaults and their checks are ASGISettings
(zedvarn.settings). A gateway carries plain HTTP requests only: no
WebSocket scope ever reaches the application.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional, Union

from zedvarn.asgi.connection import ConnectionLost
from zedvarn.asgi.response import ApplicationError
from zedvarn.asgi.scope import REQUEST_ID_KEY
from zedvarn.asgi.server import METRICS_PREFIX, ASGIServer
from zedvarn.listener import Listener
from zedvarn.loading import load_application
from zedvarn.operations import Operations, OperationsError, serve_listening
from zedvarn.settings import ASGISettings, SettingError
from zedvarn.supervisor import StartupFailed, Worker, WorkerSupervisor

__all__ = ["ASGIServer", "ASGISettings", "ApplicationError",
           "ConnectionLost", "OperationsError", "REQUEST_ID_KEY",
           "SettingError", "serve"]

log = logging.getLogger("zedvarn.asgi")


def _chosen(settings: Optional[ASGISettings],
            changes: dict[str, Any]) -> ASGISettings:
    if settings is None:
        settings = ASGISettings()
    elif not isinstance(settings, ASGISettings):
        raise TypeError("settings must be ASGISettings, not %s" %
                        type(settings).__name__)
    return settings.replace(**changes)


def serve(application: Union[Callable[..., Any], str],
          settings: Optional[ASGISettings] = None, **changes: Any) -> int:
    """Serves `application` until SIGTERM or SIGINT (call from the main
    thread), then returns 0 once the requests in flight are done; 1 when
    the application's startup failed (its message is logged), 2 when the
    first workers could not load it. Without workers, an event loop that
    the application blocks past the graceful time-out and a margin after
    the signal ends the process with exit status 3 (FORCED_STOP_STATUS).
    `application` may be its name, MODULE:APP, which each worker then
    imports: SIGHUP replaces every worker with one that runs the code as
    it is then (and whose lifespan starts anew) without dropping a
    request, or, when the new workers cannot load or start it, leaves the
    running ones as they are. SIGHUP also opens the access log anew.

    The settings are `settings` (by default ASGISettings()) with `changes`
    by keyword, as serve(app, bind=("127.0.0.1", 9000), workers=4): each
    field of ASGISettings, its meaning in the field's help text (and in
    python3 -m zedvarn.asgi --help). A name that is not a setting is a
    TypeError, a value that a setting does not take a SettingError; either
    comes before anything listens. A Unix socket on which a server listens
    is an OSError (EADDRINUSE); an access log or a metrics socket that
    cannot be opened an OperationsError, an OSError that says which.
    """
    settings = _chosen(settings, changes)
    if isinstance(application, str) and not settings.workers:
        application = load_application(application)
    # One row a worker: its event loop is the one thread that counts.
    return serve_listening(
        settings, METRICS_PREFIX, 1,
        lambda listener, operations: _serve(application, settings, listener,
                                            operations))


def _serve(application: Union[Callable[..., Any], str],
           settings: ASGISettings, listener: Listener,
           operations: Operations) -> int:
    def announce() -> None:
        log.info("listening on %s (%s)", listener.address(),
                 "%d workers" % settings.workers if settings.workers
                 else "one process")
        if operations.endpoint is not None:
            log.info("metrics on %s", operations.endpoint.address())

    if settings.workers:
        def run_worker(worker: Worker) -> int:
            loaded = application
            if isinstance(loaded, str):
                try:
                    loaded = load_application(loaded)
                except Exception as error:
                    log.critical("cannot load %s", application,
                                 exc_info=error)
                    return 2
            server = ASGIServer(loaded, listener.socket, settings,
                                operations=operations, worker=worker)
            if server.serve():
                raise StartupFailed()
            return 0
        # Listening is announced once the first workers serve: one that
        # cannot load or start the application ends the server before.
        return WorkerSupervisor(
            run_worker, settings, counts=operations.counts,
            metrics=operations.endpoint, on_started=announce,
            on_reload=operations.reopen_logs, on_ended=operations.ended,
            handshake=True).run()
    # As with workers, listening is announced once the startup is
    # complete: a startup that fails ends the server before.
    operations.counts.running = operations.counts.started = 1
    status = ASGIServer(application, listener.socket, settings,
                        operations=operations, ready=announce).serve()
    log.info("stopped" if status == 0 else
             "stopped: the application did not start")
    return status
