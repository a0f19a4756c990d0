"""The WSGI server of one process: a fixed pool of threads that accept
connections from a shared listening socket and serve them, each counting
in a row of its own of the metrics board."""

from __future__ import annotations

import errno
import logging
import os
import random
import selectors
import signal
import socket
import threading
import time
from typing import Any, Callable, Optional, Union

from zedvarn.cgi import reset_on_close
from zedvarn.listener import AcceptWait, Listener
from zedvarn.metrics import BoardRow
from zedvarn.operations import Operations
from zedvarn.settings import WSGISettings
from zedvarn.supervisor import Worker
from zedvarn.wsgi.connection import inherits_time_limits, set_time_limits
from zedvarn.wsgi.handler import ConnectionHandler

log = logging.getLogger("zedvarn.wsgi")

# How often a waiting thread looks at the stop flag when nothing happens.
_POLL_SECONDS = 0.5

# The prefix of the WSGI server's metric families.
METRICS_PREFIX = "zedvarn_wsgi_"


class WSGIServer:
    """Serves a listening socket with a fixed pool of settings.threads
    threads, each of which accepts a connection and serves it. A
    connection is accepted only when a thread is free for it, so the rest
    wait in the kernel's backlog, and no request can add a thread.

    `listener` is a socket or a zedvarn.listener.Listener, which
    server_close() then closes (removing its Unix socket file if it is
    still its own). serve_forever() runs until shutdown() (which may be
    called from any thread or a signal handler), then lets the requests in
    flight finish for at most settings.graceful_timeout seconds.

    `operations` are the metrics board, the access log and the metrics
    endpoint that serve() made for all the workers; without them the
    server makes its own from the settings, and serves the metrics itself.
    `worker` is the worker process's place (zedvarn.supervisor) when the
    server runs in one: it counts in the rows of the worker's slot, tells
    the supervisor once it serves, and asks for its replacement after
    settings.max_requests (and up to max_requests_jitter more) requests.
    """

    def __init__(self, application: Callable[..., Any],
                 listener: Union[socket.socket, Listener],
                 settings: WSGISettings = WSGISettings(), *,
                 operations: Optional[Operations] = None,
                 worker: Optional[Worker] = None) -> None:
        self._owned = listener if isinstance(listener, Listener) else None
        self.listener = (listener.socket if isinstance(listener, Listener)
                         else listener)
        self.settings = settings
        self._owned_operations: Optional[Operations] = None
        if operations is None:
            operations = Operations(settings, METRICS_PREFIX, self.listener,
                                    settings.threads, 1)
            operations.counts.running = operations.counts.started = 1
            self._owned_operations = operations
        self.operations = operations
        self._worker = worker
        self._rows: list[Optional[BoardRow]] = operations.rows(
            worker.slot if worker is not None else 0)
        self.handler = ConnectionHandler(
            application, settings, multithread=settings.threads > 1,
            multiprocess=settings.workers > 1, board=operations.board,
            access_log=operations.access_log)
        self._request_limit = 0
        if worker is not None and settings.max_requests:
            self._request_limit = settings.max_requests + random.randint(
                0, settings.max_requests_jitter)
        self._served = 0
        self._replacement_asked = False
        self._stopping = False
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_write.setblocking(False)
        self._threads: list[threading.Thread] = []
        # The connection each thread serves, by its index; None between
        # connections.
        self._serving: list[Optional[socket.socket]] = [
            None] * settings.threads
        # Whether accepted sockets come with the listener's time-outs;
        # None until the first connection shows it.
        self._inherited: Optional[bool] = None
        self._family = int(self.listener.family)
        self._kind = int(self.listener.type)

    @property
    def server_address(self) -> Any:
        return self.listener.getsockname()

    def shutdown(self) -> None:
        """Stops accepting; serve_forever() returns once the requests in
        flight are done. Safe in a signal handler: it takes no lock."""
        self._stopping = True
        try:
            self._wake_write.send(b"x")
        except OSError:
            pass

    def install_signal_handlers(self) -> None:
        """SIGTERM and SIGINT stop the server gracefully; outside a worker
        process, SIGHUP opens the access log anew (main thread only)."""
        for number in (signal.SIGTERM, signal.SIGINT):
            signal.signal(number, lambda *_: self.shutdown())
        if self._worker is None:
            signal.signal(signal.SIGHUP,
                          lambda *_: self.operations.reopen_logs())

    def serve_forever(self, supervisor_gone: Optional[int] = None) -> None:
        """Serves until shutdown(), or until the descriptor
        `supervisor_gone` (by default the worker's, see zedvarn.supervisor)
        becomes readable."""
        if supervisor_gone is None and self._worker is not None:
            supervisor_gone = self._worker.supervisor_gone
        # The supervisor answers the metrics of its workers.
        endpoint = (self.operations.endpoint if self._worker is None
                    else None)
        self.listener.setblocking(False)
        set_time_limits(self.listener, self.settings)
        # Said before any thread can answer a request: a worker that has
        # answered one is one that was ready.
        if self._worker is not None:
            self._worker.ready()
        for index in range(self.settings.threads):
            thread = threading.Thread(target=self._work, args=(index,),
                                      daemon=True,
                                      name="zedvarn-wsgi-%d" % index)
            thread.start()
            self._threads.append(thread)
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self._wake_read, selectors.EVENT_READ)
                if supervisor_gone is not None:
                    selector.register(supervisor_gone, selectors.EVENT_READ)
                if endpoint is not None:
                    endpoint.attach(selector)
                while not self._stopping:
                    events = selector.select(
                        None if endpoint is None else endpoint.timeout())
                    for key, _ in events:
                        if key.fd == supervisor_gone:
                            log.warning("supervisor gone; worker %d stops",
                                        os.getpid())
                            self.shutdown()
                        elif endpoint is not None and key.data is endpoint:
                            endpoint.ready(key.fileobj)
                    if endpoint is not None:
                        endpoint.expire()
        finally:
            self.shutdown()
            self._finish()

    def _work(self, index: int) -> None:
        waiter = AcceptWait(self.listener, self._wake_read)
        # socket.accept() less what it does per connection besides the
        # system call: turning the family and type into enums (microseconds
        # a request) and a time-out check that a non-blocking listener
        # never needs.
        accept = self.listener._accept
        row = self._rows[index]
        try:
            while not self._stopping:
                # A busy server finds the next connection waiting: accept
                # first, and wait only when there is none.
                try:
                    fd, address = accept()
                except BlockingIOError:
                    waiter.wait(_POLL_SECONDS)
                    continue
                except (InterruptedError, ConnectionAbortedError):
                    continue
                except OSError as error:
                    # Out of descriptors or memory: wait, the requests in
                    # flight give them back.
                    log.error("accept failed: %s", error)
                    time.sleep(0.1 if error.errno in (
                        errno.EMFILE, errno.ENFILE, errno.ENOBUFS,
                        errno.ENOMEM) else 0.01)
                    continue
                if row is not None:
                    row.accepted()
                self._serve(index, fd, address, time.monotonic(), row)
        finally:
            waiter.close()

    def _serve(self, index: int, fd: int, address: Any, accepted: float,
               row: Optional[BoardRow]) -> None:
        try:
            connection = socket.socket(self._family, self._kind, 0, fd)
        except OSError as error:
            log.error("accepted connection unusable: %s", error)
            os.close(fd)
            return
        self._serving[index] = connection
        try:
            if self._inherited is None:
                self._inherited = inherits_time_limits(connection,
                                                       self.settings)
            if not self._inherited:
                set_time_limits(connection, self.settings)
            self.handler.handle(connection, address, accepted, row)
        except Exception:
            log.exception("connection handler failed")
            connection.close()
        finally:
            self._serving[index] = None
        if self._request_limit:
            # Threads may miss each other's counts: about the limit.
            self._served += 1
            if (self._served >= self._request_limit and
                    not self._replacement_asked):
                self._replacement_asked = True
                log.info("worker %d served %d requests; asking for its "
                         "replacement", os.getpid(), self._served)
                self._worker.replace_me()

    def _finish(self) -> None:
        """Lets the requests in flight finish within the graceful time-out.
        A thread cannot be stopped: the connections of those still busy
        end in a reset once they are closed, at the latest by the end of
        the process, so that the gateway does not take a response cut
        short for a whole one."""
        deadline = time.monotonic() + self.settings.graceful_timeout
        for thread in self._threads:
            thread.join(max(deadline - time.monotonic(), 0))
        busy = 0
        for index, thread in enumerate(self._threads):
            if thread.is_alive():
                busy += 1
                connection = self._serving[index]
                if connection is not None:
                    reset_on_close(connection)
        if busy:
            log.warning("%d requests still running after %.0f s; stopping "
                        "anyway", busy, self.settings.graceful_timeout)
        self._threads = []

    def server_close(self) -> None:
        if self._owned_operations is not None:
            self._owned_operations.close()
        if self._owned is not None:
            self._owned.close()
        else:
            self.listener.close()
        self._wake_read.close()
        self._wake_write.close()
