"""The listening socket, the bounded pool of threads that serves it, and
the supervisor of pre-forked worker processes."""

from __future__ import annotations

import errno
import logging
import os
import select
import selectors
import signal
import socket
import stat
import threading
import time
from typing import Any, Callable, Optional

from zedvarn.settings import Settings, WSGISettings
from zedvarn.wsgi.handler import ConnectionHandler

log = logging.getLogger("zedvarn.wsgi")

# How often the accept loop looks at its flags when nothing happens.
_POLL_SECONDS = 0.5
# A worker that dies within this time after its start is restarted only
# after this time, so that a broken application does not fork in a loop.
_RESTART_DELAY = 1.0


def create_listener(settings: Settings) -> socket.socket:
    """A listening socket on the settings' Unix socket path `unix` (with
    its permission bits `mode`), or else on their TCP address `bind`,
    backlog socket.SOMAXCONN. A stale socket file at `unix` is replaced;
    any other file there is an error."""
    unix, mode = settings.unix, settings.mode
    if unix is not None:
        try:
            if stat.S_ISSOCK(os.lstat(unix).st_mode):
                os.unlink(unix)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(unix)
            if mode is not None:
                os.chmod(unix, mode)
            listener.listen(socket.SOMAXCONN)
        except BaseException:
            listener.close()
            raise
        return listener
    host, port = settings.bind
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return socket.create_server((host, port), family=family,
                                backlog=socket.SOMAXCONN, reuse_port=False)


class _AcceptWait:
    """Waits until the listening socket has a connection or the wake-up
    socket has a byte. On Linux each thread has an epoll set of its own
    with the listener added EPOLLEXCLUSIVE, so that a connection wakes one
    waiting thread of all processes, not every one of them."""

    def __init__(self, listener: socket.socket,
                 wake: socket.socket) -> None:
        self._listener_fd = listener.fileno()
        if hasattr(select, "epoll") and hasattr(select, "EPOLLEXCLUSIVE"):
            self._epoll: Optional[select.epoll] = select.epoll()
            self._epoll.register(self._listener_fd,
                                 select.EPOLLIN | select.EPOLLEXCLUSIVE)
            self._epoll.register(wake.fileno(), select.EPOLLIN)
            self._selector = None
        else:
            self._epoll = None
            self._selector = selectors.DefaultSelector()
            self._selector.register(listener, selectors.EVENT_READ)
            self._selector.register(wake, selectors.EVENT_READ)

    def wait(self, timeout: float) -> bool:
        """True when the listener may have a connection."""
        if self._epoll is not None:
            return any(fd == self._listener_fd
                       for fd, _ in self._epoll.poll(timeout))
        return any(key.fd == self._listener_fd
                   for key, _ in self._selector.select(timeout))

    def close(self) -> None:
        if self._epoll is not None:
            self._epoll.close()
        else:
            self._selector.close()


class WSGIServer:
    """Serves a listening socket with a fixed pool of threads, each of
    which accepts a connection and serves it. A connection is accepted
    only when a thread is free for it, so the rest wait in the kernel's
    backlog, and no request can add a thread.

    serve_forever() runs until shutdown() (which may be called from any
    thread or a signal handler), then lets the requests in flight finish
    for at most settings.graceful_timeout seconds.
    """

    def __init__(self, application: Callable[..., Any],
                 listener: socket.socket,
                 settings: WSGISettings = WSGISettings()) -> None:
        self.listener = listener
        self.settings = settings
        self.handler = ConnectionHandler(
            application, settings, multithread=settings.threads > 1,
            multiprocess=settings.workers > 1)
        self._stopping = False
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_write.setblocking(False)
        self._threads: list[threading.Thread] = []
        self.parent_pid: Optional[int] = None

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

    def serve_forever(self) -> None:
        self.listener.setblocking(False)
        for index in range(self.settings.threads):
            thread = threading.Thread(target=self._work, daemon=True,
                                      name="zedvarn-wsgi-%d" % index)
            thread.start()
            self._threads.append(thread)
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self._wake_read, selectors.EVENT_READ)
                while not self._stopping:
                    selector.select(_POLL_SECONDS)
                    if (self.parent_pid is not None
                            and os.getppid() != self.parent_pid):
                        log.warning("supervisor gone; worker %d stops",
                                    os.getpid())
                        self.shutdown()
        finally:
            self.shutdown()
            self._finish()

    def _work(self) -> None:
        waiter = _AcceptWait(self.listener, self._wake_read)
        try:
            while not self._stopping:
                if not waiter.wait(_POLL_SECONDS) or self._stopping:
                    continue
                try:
                    connection, address = self.listener.accept()
                except (BlockingIOError, InterruptedError,
                        ConnectionAbortedError):
                    continue
                except OSError as error:
                    # Out of descriptors or memory: wait, the requests in
                    # flight give them back.
                    log.error("accept failed: %s", error)
                    time.sleep(0.1 if error.errno in (
                        errno.EMFILE, errno.ENFILE, errno.ENOBUFS,
                        errno.ENOMEM) else 0.01)
                    continue
                self._serve(connection, address)
        finally:
            waiter.close()

    def _serve(self, connection: socket.socket, address: Any) -> None:
        try:
            connection.setblocking(True)
            if connection.family != socket.AF_UNIX:
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY,
                                      1)
            self.handler.handle(connection, address)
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
        self.listener.close()
        self._wake_read.close()
        self._wake_write.close()


class WorkerSupervisor:
    """Runs settings.workers forked processes that share the listening
    socket, each serving it with a WSGIServer, and restarts any that dies.
    SIGTERM and SIGINT are passed on to the workers, which stop gracefully
    within settings.graceful_timeout."""

    def __init__(self, make_server: Callable[[], WSGIServer],
                 settings: Settings) -> None:
        self._make_server = make_server
        self._workers = settings.workers
        self._graceful_timeout = settings.graceful_timeout
        self._stopping = False
        self._children: dict[int, float] = {}
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_write.setblocking(False)

    def _wake(self, *_: Any) -> None:
        try:
            self._wake_write.send(b"x")
        except OSError:
            pass

    def _stop(self, *_: Any) -> None:
        self._stopping = True
        self._wake()

    def run(self) -> int:
        signal.signal(signal.SIGTERM, self._stop)
        signal.signal(signal.SIGINT, self._stop)
        signal.signal(signal.SIGCHLD, self._wake)
        for _ in range(self._workers):
            self._spawn()
        pending: list[float] = []
        while not self._stopping:
            self._reap(pending)
            now = time.monotonic()
            due = [t for t in pending if t <= now]
            pending = [t for t in pending if t > now]
            for _ in due:
                self._spawn()
            timeout = _POLL_SECONDS
            if pending:
                timeout = min(timeout, max(min(pending) - now, 0))
            readable = selectors.DefaultSelector()
            readable.register(self._wake_read, selectors.EVENT_READ)
            if readable.select(timeout):
                self._wake_read.recv(4096)
            readable.close()
        self._stop_children()
        return 0

    def _spawn(self) -> None:
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                self._wake_read.close()
                self._wake_write.close()
                server = self._make_server()
                server.parent_pid = os.getppid()
                server.install_signal_handlers()
                server.serve_forever()
                status = 0
            except BaseException:
                log.exception("worker %d failed", os.getpid())
            finally:
                logging.shutdown()
                os._exit(status)
        self._children[pid] = time.monotonic()
        log.info("worker %d started", pid)

    def _reap(self, pending: list[float]) -> None:
        while self._children:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            started = self._children.pop(pid, None)
            if started is None:
                continue
            log.warning("worker %d ended (%s); starting another", pid,
                        _describe(status))
            if time.monotonic() - started < _RESTART_DELAY:
                pending.append(time.monotonic() + _RESTART_DELAY)
            else:
                pending.append(0.0)

    def _stop_children(self) -> None:
        for pid in self._children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + self._graceful_timeout + 5.0
        while self._children and time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                time.sleep(0.05)
            else:
                self._children.pop(pid, None)
        for pid in self._children:
            log.warning("worker %d did not stop; killed", pid)
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        self._children = {}


def _describe(status: int) -> str:
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    return "exit status %d" % os.waitstatus_to_exitcode(status)
