"""The ASGI server of one process: an event loop that runs the
application's lifespan, accepts connections from a shared listening socket
and serves each one's request as a task of its own, as many at once as
arrive."""

from __future__ import annotations

import asyncio
import errno
import logging
import os
import select
import selectors
import signal
import socket
from typing import Any, Callable, Optional, Union

from zedvarn.asgi.connection import GatewayConnection
from zedvarn.asgi.cycle import RequestCycle
from zedvarn.asgi.lifespan import Lifespan
from zedvarn.asgi.scope import ScopeMaker
from zedvarn.listener import Listener
from zedvarn.settings import ASGISettings
from zedvarn.supervisor import StartupFailed

log = logging.getLogger("zedvarn.asgi")

# Connections accepted at one readiness of the listener, before the loop
# turns to the others.
_ACCEPT_BURST = 16
# How long accepting pauses when the process is out of descriptors or
# memory: the requests in flight give them back.
_ACCEPT_PAUSE = 0.1
_RESOURCE_ERRORS = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)


class _ExclusiveSelector(selectors.EpollSelector):
    """An epoll selector that watches the listening socket with
    EPOLLEXCLUSIVE: a connection wakes one waiting worker process, not
    every one of them."""

    def __init__(self, listener_fd: int) -> None:
        super().__init__()
        self._listener_fd = listener_fd

    def register(self, fileobj: Any, events: int,
                 data: Any = None) -> selectors.SelectorKey:
        key = super().register(fileobj, events, data)
        if key.fd == self._listener_fd:
            # EPOLLEXCLUSIVE is given when a descriptor is added, never by
            # a change; the loop only adds and removes the listener.
            self._selector.unregister(key.fd)
            self._selector.register(key.fd,
                                    select.EPOLLIN | select.EPOLLEXCLUSIVE)
        return key


def _selector(listener_fd: int) -> selectors.BaseSelector:
    if hasattr(selectors, "EpollSelector") and hasattr(select,
                                                       "EPOLLEXCLUSIVE"):
        return _ExclusiveSelector(listener_fd)
    return selectors.DefaultSelector()


class ASGIServer:
    """Serves a listening socket with an ASGI 3 application on one event
    loop. `listener` is a socket or a zedvarn.listener.Listener, which
    server_close() then closes.

    serve() runs the loop in this thread (the main thread: it handles
    SIGTERM and SIGINT): the lifespan's startup, then requests until
    shutdown() or a signal, which stops accepting and lets the requests in
    flight finish for at most settings.graceful_timeout seconds, then the
    lifespan's shutdown."""

    def __init__(self, application: Callable[..., Any],
                 listener: Union[socket.socket, Listener],
                 settings: ASGISettings = ASGISettings()) -> None:
        self._owned = listener if isinstance(listener, Listener) else None
        self.listener = (listener.socket if isinstance(listener, Listener)
                         else listener)
        self.application = application
        self.settings = settings
        self._limits = settings.stream_limits
        self._lifespan = Lifespan(application)
        self._scopes = ScopeMaker(self._lifespan.state)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._stopped: Optional[asyncio.Future] = None
        self._idle: Optional[asyncio.Future] = None
        self._connections: set[GatewayConnection] = set()
        self._tasks: set[asyncio.Task] = set()
        self._accepting = False
        self._family = int(self.listener.family)
        self._kind = int(self.listener.type)
        # Whether accepted sockets come with the listener's TCP_NODELAY;
        # None until the first connection shows it.
        self._nodelay_inherited: Optional[bool] = None

    @property
    def server_address(self) -> Any:
        return self.listener.getsockname()

    def serve(self, supervisor_gone: Optional[int] = None) -> int:
        """Serves until shutdown(), SIGTERM or SIGINT, or until the
        descriptor `supervisor_gone` (a worker's, see zedvarn.supervisor)
        becomes readable; returns 0, or 1 when the application's startup
        failed."""
        selector = _selector(self.listener.fileno())
        with asyncio.Runner(
                loop_factory=lambda: asyncio.SelectorEventLoop(selector)
        ) as runner:
            return runner.run(self._serve(supervisor_gone))

    def shutdown(self) -> None:
        """Stops accepting; serve() returns once the requests in flight are
        done. Call it in the loop's thread."""
        if self._stopped is not None and not self._stopped.done():
            self._stopped.set_result(None)

    async def _serve(self, supervisor_gone: Optional[int]) -> int:
        loop = self._loop = asyncio.get_running_loop()
        self._stopped = loop.create_future()
        for number in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(number, self.shutdown)
        if supervisor_gone is not None:
            loop.add_reader(supervisor_gone, self._supervisor_gone,
                            supervisor_gone)
        self.listener.setblocking(False)
        if self._family != socket.AF_UNIX:
            self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY,
                                     1)
        startup = loop.create_task(self._lifespan.startup())
        await asyncio.wait({startup, self._stopped},
                           return_when=asyncio.FIRST_COMPLETED)
        if not startup.done():
            startup.cancel()
            return 0
        if startup.exception() is not None:
            if isinstance(startup.exception(), StartupFailed):
                return 1
            raise startup.exception()
        self._start_accepting()
        await self._stopped
        self._stop_accepting()
        await self._finish()
        await self._lifespan.shutdown(self.settings.graceful_timeout)
        return 0

    def _supervisor_gone(self, descriptor: int) -> None:
        self._loop.remove_reader(descriptor)
        log.warning("supervisor gone; worker %d stops", os.getpid())
        self.shutdown()

    def _start_accepting(self) -> None:
        if not self._accepting and not self._stopped.done():
            self._accepting = True
            self._loop.add_reader(self.listener.fileno(), self._accept)

    def _stop_accepting(self) -> None:
        if self._accepting:
            self._accepting = False
            self._loop.remove_reader(self.listener.fileno())

    def _accept(self) -> None:
        # socket.accept() less its conversions of the family and type into
        # enums, as the WSGI server does.
        accept = self.listener._accept
        for _ in range(_ACCEPT_BURST):
            try:
                fd, address = accept()
            except BlockingIOError:
                return
            except (InterruptedError, ConnectionAbortedError):
                continue
            except OSError as error:
                log.error("accept failed: %s", error)
                if error.errno in _RESOURCE_ERRORS:
                    self._stop_accepting()
                    self._loop.call_later(_ACCEPT_PAUSE,
                                          self._start_accepting)
                return
            self._connect(fd, address)

    def _connect(self, fd: int, address: Any) -> None:
        try:
            sock = socket.socket(self._family, self._kind, 0, fd)
        except OSError as error:
            log.error("accepted connection unusable: %s", error)
            os.close(fd)
            return
        try:
            sock.setblocking(False)
            if self._family != socket.AF_UNIX:
                if self._nodelay_inherited is None:
                    self._nodelay_inherited = bool(sock.getsockopt(
                        socket.IPPROTO_TCP, socket.TCP_NODELAY))
                if not self._nodelay_inherited:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY,
                                    1)
            connection = GatewayConnection(
                self._loop, sock, address, self.settings, self._limits,
                self._start_request, self._closed)
        except OSError as error:
            log.error("accepted connection unusable: %s", error)
            sock.close()
            return
        self._connections.add(connection)

    def _start_request(self, connection: GatewayConnection) -> None:
        cycle = RequestCycle(connection, self._scopes.scope(connection.head),
                             self.settings.spool_memory)
        task = self._loop.create_task(cycle.run(self.application))
        connection.task = task
        self._tasks.add(task)
        task.add_done_callback(self._task_done)

    def _closed(self, connection: GatewayConnection) -> None:
        self._connections.discard(connection)
        self._check_idle()

    def _task_done(self, task: asyncio.Task) -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("request failed", exc_info=task.exception())
        self._check_idle()

    def _check_idle(self) -> None:
        if (self._idle is not None and not self._idle.done()
                and not self._connections and not self._tasks):
            self._idle.set_result(None)

    async def _finish(self) -> None:
        """Lets the connections and requests in flight finish within the
        graceful time-out, then ends the rest."""
        self._idle = self._loop.create_future()
        self._check_idle()
        timeout = self.settings.graceful_timeout
        try:
            await asyncio.wait_for(asyncio.shield(self._idle), timeout)
            return
        except asyncio.TimeoutError:
            pass
        busy = len(self._tasks) + sum(
            1 for connection in self._connections if connection.task is None)
        log.warning("%d requests still running after %.0f s; stopping "
                    "anyway", busy, timeout)
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks, timeout=5.0)
        for connection in list(self._connections):
            connection.abort()

    def server_close(self) -> None:
        if self._owned is not None:
            self._owned.close()
        else:
            self.listener.close()
