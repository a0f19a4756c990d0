"""The WSGI server of one process: a fixed pool of threads that accept
connections from a shared listening socket and serve them."""

from __future__ import annotations

import errno
import logging
import os
import selectors
import signal
import socket
import threading
import time
from typing import Any, Callable, Optional, Union

from zedvarn.listener import AcceptWait, Listener
from zedvarn.settings import WSGISettings
from zedvarn.wsgi.connection import inherits_time_limits, set_time_limits
from zedvarn.wsgi.handler import ConnectionHandler

log = logging.getLogger("zedvarn.wsgi")

# How often a waiting thread looks at the stop flag when nothing happens.
_POLL_SECONDS = 0.5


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
    """

    def __init__(self, application: Callable[..., Any],
                 listener: Union[socket.socket, Listener],
                 settings: WSGISettings = WSGISettings()) -> None:
        self._owned = listener if isinstance(listener, Listener) else None
        self.listener = (listener.socket if isinstance(listener, Listener)
                         else listener)
        self.settings = settings
        self.handler = ConnectionHandler(
            application, settings, multithread=settings.threads > 1,
            multiprocess=settings.workers > 1)
        self._stopping = False
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_write.setblocking(False)
        self._threads: list[threading.Thread] = []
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
        """SIGTERM and SIGINT stop the server gracefully (main thread only)."""
        for number in (signal.SIGTERM, signal.SIGINT):
            signal.signal(number, lambda *_: self.shutdown())

    def serve_forever(self, supervisor_gone: Optional[int] = None) -> None:
        """Serves until shutdown(), or until the descriptor
        `supervisor_gone` (a worker's, see zedvarn.supervisor) becomes
        readable."""
        self.listener.setblocking(False)
        set_time_limits(self.listener, self.settings)
        for index in range(self.settings.threads):
            thread = threading.Thread(target=self._work, daemon=True,
                                      name="zedvarn-wsgi-%d" % index)
            thread.start()
            self._threads.append(thread)
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self._wake_read, selectors.EVENT_READ)
                if supervisor_gone is not None:
                    selector.register(supervisor_gone, selectors.EVENT_READ)
                while not self._stopping:
                    for key, _ in selector.select():
                        if key.fd == supervisor_gone:
                            log.warning("supervisor gone; worker %d stops",
                                        os.getpid())
                            self.shutdown()
        finally:
            self.shutdown()
            self._finish()

    def _work(self) -> None:
        waiter = AcceptWait(self.listener, self._wake_read)
        # socket.accept() less what it does per connection besides the
        # system call: turning the family and type into enums (microseconds
        # a request) and a time-out check that a non-blocking listener
        # never needs.
        accept = self.listener._accept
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
                self._serve(fd, address, time.monotonic())
        finally:
            waiter.close()

    def _serve(self, fd: int, address: Any, accepted: float) -> None:
        try:
            connection = socket.socket(self._family, self._kind, 0, fd)
        except OSError as error:
            log.error("accepted connection unusable: %s", error)
            os.close(fd)
            return
        try:
            if self._inherited is None:
                self._inherited = inherits_time_limits(connection,
                                                       self.settings)
            if not self._inherited:
                set_time_limits(connection, self.settings)
            self.handler.handle(connection, address, accepted)
        except Exception:
            log.exception("connection handler failed")
            connection.close()

    def _finish(self) -> None:
        deadline = time.monotonic() + self.settings.graceful_timeout
        for thread in self._threads:
            thread.join(max(deadline - time.monotonic(), 0))
        busy = sum(thread.is_alive() for thread in self._threads)
        if busy:
            log.warning("%d requests still running after %.0f s; stopping "
                        "anyway", busy, self.settings.graceful_timeout)
        self._threads = []

    def server_close(self) -> None:
        if self._owned is not None:
            self._owned.close()
        else:
            self.listener.close()
        self._wake_read.close()
        self._wake_write.close()
