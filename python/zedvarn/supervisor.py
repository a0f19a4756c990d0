"""The supervisor of pre-forked worker processes that share one listening
socket: it starts them, restarts one that dies, and stops them all at
SIGTERM or SIGINT. What a worker runs is the caller's (a WSGI server's
pool of threads, an event loop)."""

from __future__ import annotations

import logging
import os
import selectors
import signal
import socket
import time
from typing import Any, Callable

from zedvarn.settings import Settings

log = logging.getLogger("zedvarn.supervisor")

# How often the supervisor looks at its flags when nothing happens.
_POLL_SECONDS = 0.5
# A worker that dies within this time after its start is restarted only
# after this time, so that a broken application does not fork in a loop.
RESTART_DELAY = 1.0

# What a worker process runs: run_worker(supervisor_gone) serves until
# SIGTERM or SIGINT, which it handles itself, or until the descriptor
# supervisor_gone becomes readable, which it does when the supervisor has
# died; an exception ends the worker with status 1, StartupFailed with
# STARTUP_FAILED.
RunWorker = Callable[[int], None]

# The exit status of a worker whose application did not start.
STARTUP_FAILED = 78


class StartupFailed(Exception):
    """Raised by run_worker when the application cannot start in the
    worker (an ASGI application's startup failed), once it has said why:
    every worker would fail alike, so the supervisor stops the others and
    run() returns 1 instead of starting another."""


class WorkerSupervisor:
    """Runs settings.workers forked processes, each run_worker(), and
    restarts any that dies. SIGTERM and SIGINT are passed on to the
    workers, which stop gracefully within settings.graceful_timeout; one
    that does not is killed a few seconds later."""

    def __init__(self, run_worker: RunWorker, settings: Settings) -> None:
        self._run_worker = run_worker
        self._workers = settings.workers
        self._graceful_timeout = settings.graceful_timeout
        self._stopping = False
        self._startup_failed = False
        self._children: dict[int, float] = {}
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_write.setblocking(False)
        # Only the supervisor holds the writing end: when it dies, for any
        # reason, the workers' reading end sees the end of the pipe.
        self._gone_read, self._gone_write = os.pipe()

    def _wake(self, *_: Any) -> None:
        try:
            self._wake_write.send(b"x")
        except OSError:
            pass

    def _stop(self, *_: Any) -> None:
        self._stopping = True
        self._wake()

    def run(self) -> int:
        """Runs until SIGTERM or SIGINT, then stops the workers; returns 0,
        or 1 when a worker's application did not start. Call from the main
        thread."""
        signal.signal(signal.SIGTERM, self._stop)
        signal.signal(signal.SIGINT, self._stop)
        signal.signal(signal.SIGCHLD, self._wake)
        try:
            self._supervise()
            self._stop_children()
        finally:
            os.close(self._gone_read)
            os.close(self._gone_write)
            self._wake_read.close()
            self._wake_write.close()
        return 1 if self._startup_failed else 0

    def _supervise(self) -> None:
        for _ in range(self._workers):
            self._spawn()
        pending: list[float] = []
        with selectors.DefaultSelector() as selector:
            selector.register(self._wake_read, selectors.EVENT_READ)
            while not self._stopping:
                self._reap(pending)
                if self._stopping:
                    break
                now = time.monotonic()
                due = [t for t in pending if t <= now]
                pending = [t for t in pending if t > now]
                for _ in due:
                    self._spawn()
                timeout = _POLL_SECONDS
                if pending:
                    timeout = min(timeout, max(min(pending) - now, 0))
                if selector.select(timeout):
                    self._wake_read.recv(4096)

    def _spawn(self) -> None:
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                self._wake_read.close()
                self._wake_write.close()
                os.close(self._gone_write)
                self._run_worker(self._gone_read)
                status = 0
            except StartupFailed:
                status = STARTUP_FAILED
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
            if (os.WIFEXITED(status) and
                    os.WEXITSTATUS(status) == STARTUP_FAILED):
                log.error("worker %d: the application did not start; "
                          "stopping", pid)
                self._startup_failed = True
                self._stopping = True
                return
            log.warning("worker %d ended (%s); starting another", pid,
                        _describe(status))
            if time.monotonic() - started < RESTART_DELAY:
                pending.append(time.monotonic() + RESTART_DELAY)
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
