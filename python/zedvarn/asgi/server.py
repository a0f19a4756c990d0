"""The ASGI server of one process: an event loop that runs the
application's lifespan, accepts connections from a shared listening socket
and serves each one's request as a task of its own, as many at once as
arrive, counting them in the process's row of the metrics board."""

from __future__ import annotations

import asyncio
import errno
import functools
import logging
import os
import random
import select
import selectors
import signal
import socket
import threading
from typing import Any, Callable, Optional, Union

from zedvarn.asgi.connection import ConnectionLost, GatewayConnection
from zedvarn.asgi.cycle import RequestCycle
from zedvarn.asgi.lifespan import Lifespan
from zedvarn.asgi.scope import REQUEST_ID_KEY, ScopeMaker, logged_request
from zedvarn.cgi import id_header, too_busy
from zedvarn.listener import Listener
from zedvarn.metrics import MetricsEndpoint
from zedvarn.operations import Operations
from zedvarn.settings import ASGISettings
from zedvarn.supervisor import STOP_MARGIN, StartupFailed, Worker

log = logging.getLogger("zedvarn.asgi")

# The prefix of the ASGI server's metric families.
METRICS_PREFIX = "zedvarn_asgi_"
# How often scrapes of the metrics socket that stall are looked for, when
# the loop serves it.
_SCRAPE_CHECK_SECONDS = 1.0

# Connections accepted at one readiness of the listener, before the loop
# turns to the others.
_ACCEPT_BURST = 16
# How long accepting pauses when the process is out of descriptors or
# memory: the requests in flight give them back.
_ACCEPT_PAUSE = 0.1
_RESOURCE_ERRORS = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)

# The exit status of a process that a stop signal ended by force: its
# event loop had not finished within the graceful time-out and the margin.
FORCED_STOP_STATUS = 3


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


class _LoopSelector:
    """What a MetricsEndpoint registers its sockets with, on an event
    loop: a readable socket calls the endpoint's ready()."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop

    def register(self, fileobj: socket.socket, events: int,
                 data: MetricsEndpoint) -> None:
        self._loop.add_reader(fileobj, data.ready, fileobj)

    def unregister(self, fileobj: socket.socket) -> None:
        if not self._loop.is_closed():
            self._loop.remove_reader(fileobj)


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
    lifespan's shutdown.

    Every request gets its id (zedvarn.request_id in the scope, and in
    every log line about it). `operations` are the metrics board, the
    access log and the metrics endpoint that serve() made for all the
    workers; without them the server makes its own from the settings, and
    serves the metrics itself (and opens the access log anew at SIGHUP).
    A request beyond settings.max_in_flight in flight across the board is
    answered at once with 503. `worker` is the worker process's place
    (zedvarn.supervisor) when the server runs in one: it counts in the row
    of the worker's slot, tells the supervisor once its lifespan's startup
    is complete, and asks for its replacement after settings.max_requests
    (and up to max_requests_jitter more) requests. `ready()`, when given,
    is called once the startup is complete, just before the first
    connection is accepted.

    Outside a worker, a stop signal also starts a watchdog: should the
    loop not have finished within the graceful time-out and STOP_MARGIN
    (an application that blocks it, as time.sleep() does), the watchdog
    ends the process with FORCED_STOP_STATUS, as a supervisor would kill
    its worker."""

    def __init__(self, application: Callable[..., Any],
                 listener: Union[socket.socket, Listener],
                 settings: ASGISettings = ASGISettings(), *,
                 operations: Optional[Operations] = None,
                 worker: Optional[Worker] = None,
                 ready: Optional[Callable[[], None]] = None) -> None:
        self._owned = listener if isinstance(listener, Listener) else None
        self.listener = (listener.socket if isinstance(listener, Listener)
                         else listener)
        self.application = application
        self.settings = settings
        self._owned_operations: Optional[Operations] = None
        if operations is None:
            operations = Operations(settings, METRICS_PREFIX, self.listener,
                                    1, 1)
            operations.counts.running = operations.counts.started = 1
            self._owned_operations = operations
        self.operations = operations
        self._worker = worker
        self._ready = ready
        # Set once serve() is over; the watchdog waits for it.
        self._finished = threading.Event()
        self._watchdog: Optional[threading.Thread] = None
        # The stop signals' handlers from before serve().
        self._previous_handlers: dict[int, Any] = {}
        # The event loop is the row's one writer.
        self._row = operations.rows(worker.slot if worker is not None
                                    else 0)[0]
        self._board = operations.board
        self._max_in_flight = settings.max_in_flight if self._board else 0
        self._access_log = operations.access_log
        self._echo = settings.echo_request_id
        self._request_limit = 0
        if worker is not None and settings.max_requests:
            self._request_limit = settings.max_requests + random.randint(
                0, settings.max_requests_jitter)
        self._served = 0
        self._replacement_asked = False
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
        failed. A worker's descriptor is its own by default."""
        if supervisor_gone is None and self._worker is not None:
            supervisor_gone = self._worker.supervisor_gone
        selector = _selector(self.listener.fileno())
        if self._worker is None:
            # Handlers of the interpreter's own, not the loop's: they run
            # even while the application blocks the loop. Set before the
            # runner, which then leaves SIGINT alone.
            for number in (signal.SIGTERM, signal.SIGINT):
                self._previous_handlers[number] = signal.signal(
                    number, self._stop_signal)
        try:
            with asyncio.Runner(
                    loop_factory=lambda: asyncio.SelectorEventLoop(selector)
            ) as runner:
                return runner.run(self._serve(supervisor_gone))
        finally:
            self._finished.set()
            for number, handler in self._previous_handlers.items():
                signal.signal(number, handler)
            self._previous_handlers.clear()

    def shutdown(self) -> None:
        """Stops accepting; serve() returns once the requests in flight are
        done. Call it in the loop's thread."""
        if self._stopped is not None and not self._stopped.done():
            self._stopped.set_result(None)

    async def _serve(self, supervisor_gone: Optional[int]) -> int:
        loop = self._loop = asyncio.get_running_loop()
        self._stopped = loop.create_future()
        if self._worker is None:
            loop.add_signal_handler(signal.SIGHUP,
                                    self.operations.reopen_logs)
            if self._watchdog is not None:
                # A stop signal came before the loop ran.
                self.shutdown()
        else:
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
        if self._ready is not None:
            self._ready()
        self._start_accepting()
        # The supervisor answers the metrics of its workers.
        endpoint = None
        if self._worker is not None:
            self._worker.ready()
        else:
            endpoint = self.operations.endpoint
        if endpoint is not None:
            endpoint.attach(_LoopSelector(loop))
            self._expire_scrapes(endpoint)
        await self._stopped
        self._stop_accepting()
        await self._finish()
        await self._lifespan.shutdown(self.settings.graceful_timeout)
        return 0

    def _stop_signal(self, number: int, frame: Any) -> None:
        if self._watchdog is None:
            seconds = self.settings.graceful_timeout + STOP_MARGIN
            self._watchdog = threading.Thread(
                target=self._watch, args=(seconds,), daemon=True,
                name="zedvarn-asgi-watchdog")
            self._watchdog.start()
        loop = self._loop
        if loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(self.shutdown)

    def _watch(self, seconds: float) -> None:
        if self._finished.wait(seconds):
            return
        log.critical("the event loop did not finish within %.0f s of the "
                     "stop signal; ending the process", seconds)
        # The loop's thread is stuck but may yet change the set; then the
        # connections end in a close, not a reset.
        try:
            connections = list(self._connections)
        except RuntimeError:
            connections = []
        for connection in connections:
            connection.reset_at_exit()
        os._exit(FORCED_STOP_STATUS)

    def _expire_scrapes(self, endpoint: MetricsEndpoint) -> None:
        endpoint.expire()
        self._loop.call_later(_SCRAPE_CHECK_SECONDS, self._expire_scrapes,
                              endpoint)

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
        row = self._row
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
            if row is not None:
                row.accepted()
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
                self._start_request, self._closed, self._refused)
        except OSError as error:
            log.error("accepted connection unusable: %s", error)
            sock.close()
            return
        self._connections.add(connection)

    def _start_request(self, connection: GatewayConnection) -> None:
        scope = self._scopes.scope(connection.head)
        row = self._row
        if row is not None:
            row.begin()
            if (self._max_in_flight and
                    self._board.in_flight() > self._max_in_flight):
                row.shed()
                task = self._loop.create_task(self._shed(
                    connection, scope[REQUEST_ID_KEY]))
                connection.task = task
                self._tasks.add(task)
                task.add_done_callback(self._task_done)
                return
        cycle = RequestCycle(connection, scope, self.settings.spool_memory,
                             self._echo)
        task = self._loop.create_task(cycle.run(self.application))
        connection.task = task
        self._tasks.add(task)
        task.add_done_callback(functools.partial(self._request_done, cycle))

    def _request_done(self, cycle: RequestCycle, task: asyncio.Task) -> None:
        self._account(cycle.connection, cycle.scope[REQUEST_ID_KEY],
                      cycle.status, cycle.sent_bytes, cycle.raised)
        if self._request_limit:
            self._served += 1
            if (self._served >= self._request_limit and
                    not self._replacement_asked):
                self._replacement_asked = True
                log.info("worker %d served %d requests; asking for its "
                         "replacement", os.getpid(), self._served)
                self._worker.replace_me()
        self._task_done(task)

    def _account(self, connection: GatewayConnection, identity: str,
                 status: int, sent: int, raised: bool,
                 begun: bool = True) -> None:
        """Counts a request that ended, and writes its access log line;
        `begun` as for BoardRow.finish()."""
        seconds = self._loop.time() - connection.accepted
        if self._row is not None:
            self._row.finish(status, seconds, raised, begun)
        if self._access_log is not None:
            if connection.head is None:
                method, path = "-", "-"
            else:
                method, path = logged_request(connection.head)
            self._access_log.write(identity, method, path, status, sent,
                                   seconds)

    def _refused(self, connection: GatewayConnection, identity: str,
                 status: int, sent: int) -> None:
        self._account(connection, identity, status, sent, False,
                      begun=False)

    async def _shed(self, connection: GatewayConnection,
                    identity: str) -> None:
        """Answers 503 at once, then reads the rest of the body off the
        socket (the gateway reads the answer only once it has sent the
        whole request) without keeping it."""
        answer = too_busy(self._max_in_flight,
                          id_header(identity if self._echo else None))
        sent = 0
        try:
            await connection.write(answer)
            sent = len(answer)
            while (connection.body_left and connection.failure is None and
                   not connection.closed):
                if connection.take_body() is None:
                    await connection.wait_for_body()
        except ConnectionLost as error:
            log.info("%s %s: went away while refused as too busy (%s)",
                     identity, connection.peer, error)
        finally:
            connection.close()
            connection.release()
            self._account(connection, identity, 503 if sent else 0, sent,
                          False, begun=False)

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
        if self._owned_operations is not None:
            self._owned_operations.close()
        if self._owned is not None:
            self._owned.close()
        else:
            self.listener.close()
