"""The supervisor of pre-forked worker processes that share one listening
socket: it starts them, restarts one that dies, replaces them all at SIGHUP
and one at a time when one asks for it (after --max-requests) without
dropping a request, answers the metrics on their own socket, and stops them
all at SIGTERM or SIGINT. What a worker runs is the caller's (a WSGI
server's pool of threads, an event loop)."""

from __future__ import annotations

import dataclasses
import logging
import os
import selectors
import signal
import socket
import time
from typing import Any, Callable, Optional

from zedvarn.metrics import WorkerCounts
from zedvarn.settings import Settings

log = logging.getLogger("zedvarn.supervisor")

# How often the supervisor looks at its flags when nothing happens.
_POLL_SECONDS = 0.5
# A worker that dies within this time after its start is restarted only
# after this time, so that a broken application does not fork in a loop;
# a replacement that failed to start is tried again after it too.
RESTART_DELAY = 1.0
# Beyond the graceful time-out, a worker told to stop gets this long to
# end by itself before it is killed.
STOP_MARGIN = 5.0

# What a worker tells its supervisor, one byte each.
_READY = b"R"
_REPLACE_ME = b"M"


class Worker:
    """What a worker process has of its supervisor. `slot` is a number
    from 0 to slots - 1 that no other running worker has (for its rows of
    a metrics board); `supervisor_gone` a descriptor that becomes readable
    once the supervisor has died. ready() says that it serves (until it
    does, the workers it replaces go on); replace_me() asks for another
    in its place, which the supervisor starts before it tells this one to
    stop."""

    def __init__(self, slot: int, supervisor_gone: int, channel: int) -> None:
        self.slot = slot
        self.supervisor_gone = supervisor_gone
        self._channel = channel

    def ready(self) -> None:
        self._tell(_READY)

    def replace_me(self) -> None:
        self._tell(_REPLACE_ME)

    def _tell(self, message: bytes) -> None:
        try:
            os.write(self._channel, message)
        except OSError:
            pass        # the supervisor is gone; supervisor_gone says so


# What a worker process runs: run_worker(worker) serves until SIGTERM or
# SIGINT, which it handles itself (until it sets its handlers, either ends
# it at once), or until worker.supervisor_gone becomes readable, and
# returns the process's exit status (None is 0); an exception ends the
# worker with status 1, StartupFailed with STARTUP_FAILED. SIGHUP is
# ignored in a worker. A supervisor made with handshake=False calls
# run_worker(supervisor_gone) instead, with the descriptor alone, and takes
# a worker as serving once it is forked.
RunWorker = Callable[[Any], Optional[int]]

# What the supervisor handles and a new worker handles otherwise.
_STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}

# The exit status of a worker whose application did not start.
STARTUP_FAILED = 78


class StartupFailed(Exception):
    """Raised by run_worker when the application cannot start in the
    worker (an ASGI application's startup failed), once it has said why.
    Among the first workers, every one would fail alike: the supervisor
    stops the others and run() returns 1 instead of starting another.
    Later, at a reload or in place of a worker that ended, it is a worker
    that ended before it was ready: a reload is given up, a replacement
    tried again after RESTART_DELAY."""


@dataclasses.dataclass
class _Process:
    pid: int
    slot: int
    channel: int            # the reading end of its pipe; -1 once closed
    started: float
    ready: bool = False
    # When it was told to stop: the time it is killed at.
    kill_at: Optional[float] = None
    # Killed for not being ready within the start time-out.
    overdue: bool = False


def slots_for(workers: int) -> int:
    """The slots of a supervisor of `workers` workers: room for the
    workers, those that start in their place at a reload or a
    replacement, and those still finishing their requests after a few
    reloads in a row."""
    return 4 * workers + 4


class WorkerSupervisor:
    """Runs settings.workers forked processes, each run_worker(), and
    restarts any that dies.

    SIGHUP replaces them all: on_reload() runs first (to reopen a log),
    then one new worker starts, and once it is ready the others; once all
    are ready, the old ones are told to stop (SIGTERM) and finish their
    requests within settings.graceful_timeout. The listening socket stays
    open throughout, and some worker always takes its connections. When a
    new worker ends before it is ready, or is not ready within
    settings.start_timeout (it is killed then), the reload is given up and
    the old ones go on; until the new ones take over, the old ones are
    restarted and replaced as ever. A worker that asks for its replacement
    gets one in the same way, one worker at a time.

    SIGTERM and SIGINT stop the workers gracefully within
    settings.graceful_timeout; one that does not stop is killed a few
    seconds later. on_started() runs once the first workers are all ready;
    on_ended(slot) once a worker has ended. `metrics`, a
    zedvarn.metrics.MetricsEndpoint, is answered here; `counts` is kept
    up to date for it.

    With `handshake` False, run_worker gets the descriptor
    supervisor_gone, as it did before workers told when they serve: a new
    worker counts as ready at once, so a reload retires the old workers as
    soon as the new ones are forked (the listening socket's queue holds
    what comes meanwhile), and an application that cannot start is
    noticed only as a worker that ends."""

    def __init__(self, run_worker: RunWorker, settings: Settings, *,
                 counts: Optional[WorkerCounts] = None,
                 metrics: Any = None,
                 on_started: Optional[Callable[[], None]] = None,
                 on_reload: Optional[Callable[[], None]] = None,
                 on_ended: Optional[Callable[[int], None]] = None,
                 handshake: bool = False) -> None:
        self._run_worker = run_worker
        self._handshake = handshake
        self._workers = settings.workers
        self._graceful_timeout = settings.graceful_timeout
        self._start_timeout = settings.start_timeout
        self.counts = counts if counts is not None else WorkerCounts()
        self._metrics = metrics
        self._on_started = on_started
        self._on_reload = on_reload
        self._on_ended = on_ended
        self._free_slots = set(range(slots_for(self._workers)))
        self._processes: dict[int, _Process] = {}
        # The workers that serve, and those of a reload (or the start)
        # that are starting to take their place; None without one.
        self._serving: list[int] = []
        self._coming: Optional[list[int]] = None
        self._started = False
        # Times at which to start a worker in place of one that died: of
        # the serving workers, and of those coming that had been ready.
        self._restarts: list[float] = []
        self._coming_restarts: list[float] = []
        # Workers that asked for their replacement, and when it may start;
        # the one starting now and the worker it replaces.
        self._asked: list[tuple[float, int]] = []
        self._replacement: Optional[tuple[int, int]] = None
        self._stopping = False
        self._reload_asked = False
        self._status = 0
        self._selector: Optional[selectors.BaseSelector] = None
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

    def _hang_up(self, *_: Any) -> None:
        self._reload_asked = True
        self._wake()

    def run(self) -> int:
        """Runs until SIGTERM or SIGINT, then stops the workers; returns 0,
        2 when the first workers could not start, or 1 when a worker's
        application did not start (StartupFailed). Call from the main
        thread of a process that has no other thread."""
        signal.signal(signal.SIGTERM, self._stop)
        signal.signal(signal.SIGINT, self._stop)
        signal.signal(signal.SIGHUP, self._hang_up)
        signal.signal(signal.SIGCHLD, self._wake)
        try:
            with selectors.DefaultSelector() as selector:
                self._selector = selector
                selector.register(self._wake_read, selectors.EVENT_READ)
                if self._metrics is not None:
                    self._metrics.attach(selector)
                self._coming = []
                self._supervise()
        finally:
            self._selector = None
            for process in self._processes.values():
                self._close_channel(process)
            os.close(self._gone_read)
            os.close(self._gone_write)
            self._wake_read.close()
            self._wake_write.close()
        return self._status

    def _supervise(self) -> None:
        while True:
            self._reap()
            now = time.monotonic()
            if self._stopping:
                self._stop_all(now)
                if not self._processes:
                    return
            else:
                if self._reload_asked:
                    self._reload_asked = False
                    self._reload(now)
                self._start_due(now)
                self._end_unready(now)
            self._kill_overdue(now)
            events = self._selector.select(self._timeout(now))
            for key, _ in events:
                if key.fileobj is self._wake_read:
                    try:
                        self._wake_read.recv(4096)
                    except OSError:
                        pass
                elif key.data is self._metrics:
                    self._metrics.ready(key.fileobj)
                else:
                    self._hear(key.data)
            if self._metrics is not None:
                self._metrics.expire()

    def _timeout(self, now: float) -> float:
        timeout = _POLL_SECONDS
        # What was due has been tried; what failed for want of a slot
        # waits for a worker's end, which wakes the loop.
        dues = [due for due in self._restarts + self._coming_restarts + [
            due for due, _ in self._asked] + [
                process.kill_at for process in self._processes.values()
                if process.kill_at is not None] + [
                process.started + self._start_timeout
                for process in self._processes.values()
                if not process.ready] if due > now]
        if dues:
            timeout = min(timeout, max(min(dues) - now, 0.0))
        if self._metrics is not None:
            due = self._metrics.timeout()
            if due is not None:
                timeout = min(timeout, due)
        return timeout

    # Starting workers.

    def _spawn(self, now: float) -> Optional[_Process]:
        """A new worker, or None when there is no slot (all are taken by
        workers still finishing) or no process could be made."""
        if not self._free_slots:
            return None
        slot = min(self._free_slots)
        channel_read, channel_write = os.pipe()
        # A stop that comes while the new process still has the
        # supervisor's handlers would be lost there: it waits until the
        # worker has its own.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, _STOP_SIGNALS)
        try:
            pid = os.fork()
        except OSError as error:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            log.error("cannot start a worker: %s", error)
            os.close(channel_read)
            os.close(channel_write)
            return None
        if pid == 0:
            os.close(channel_read)
            self._become_worker(Worker(slot, self._gone_read, channel_write),
                                mask)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        os.close(channel_write)
        os.set_blocking(channel_read, False)
        self._free_slots.discard(slot)
        process = _Process(pid, slot, channel_read, now,
                           ready=not self._handshake)
        self._processes[pid] = process
        self._selector.register(channel_read, selectors.EVENT_READ, process)
        self.counts.started += 1
        self.counts.running += 1
        log.info("worker %d started", pid)
        return process

    def _become_worker(self, worker: Worker, mask: Any) -> None:
        status = 1
        try:
            # Until the worker sets its own handlers, a stop ends it at
            # once: it has nothing to finish yet. One that came since the
            # fork is delivered now.
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            # The supervisor's own descriptors are not the worker's.
            if self._metrics is not None:
                self._metrics.close_in_child()
            self._selector.close()
            for process in self._processes.values():
                self._close_channel(process)
            self._wake_read.close()
            self._wake_write.close()
            os.close(self._gone_write)
            if self._handshake:
                status = self._run_worker(worker) or 0
            else:
                status = self._run_worker(worker.supervisor_gone) or 0
        except StartupFailed:
            status = STARTUP_FAILED
        except BaseException:
            log.exception("worker %d failed", os.getpid())
        finally:
            logging.shutdown()
            os._exit(status)

    def _restart_due(self, dues: list[float], into: list[int],
                     now: float) -> None:
        """Starts a worker for each restart of `dues` that is due, adding
        it to `into`, until a start fails for want of a slot."""
        for due in sorted(dues):
            if due > now:
                break
            process = self._spawn(now)
            if process is None:
                break
            dues.remove(due)
            into.append(process.pid)
            self.counts.restarted += 1

    def _start_due(self, now: float) -> None:
        coming = self._coming
        if coming is not None:
            self._restart_due(self._coming_restarts, coming, now)
            # The first alone, so that an application that cannot start
            # fails once; the others once it is ready.
            wanted = self._workers - len(self._coming_restarts)
            if not coming or (len(coming) < wanted and all(
                    self._processes[pid].ready for pid in coming)):
                while len(coming) < wanted:
                    process = self._spawn(now)
                    if process is None:
                        break
                    coming.append(process.pid)
                    if len(coming) == 1:
                        break
            if len(coming) == self._workers and all(
                    self._processes[pid].ready for pid in coming):
                self._generation_ready(now)
                return
        # The serving workers are restarted and replaced while new ones
        # start to take their place.
        self._restart_due(self._restarts, self._serving, now)
        if self._replacement is None and self._asked:
            self._asked.sort()
            due, old = self._asked[0]
            if due <= now:
                if old not in self._serving:
                    self._asked.pop(0)
                    return
                process = self._spawn(now)
                if process is not None:
                    self._asked.pop(0)
                    self._replacement = (process.pid, old)
                    log.info("worker %d replaces worker %d", process.pid,
                             old)

    def _generation_ready(self, now: float) -> None:
        old, self._serving = self._serving, self._coming
        self._coming = None
        self._coming_restarts = []
        # Restarts and replacements asked for were of the old workers.
        self._restarts = []
        self._asked = []
        if self._replacement is not None:
            self._retire(self._replacement[0], now)
            self._replacement = None
        for pid in old:
            self._retire(pid, now)
        if not self._started:
            self._started = True
            if self._on_started is not None:
                self._on_started()
        elif old:
            log.info("reloaded: workers %s replace workers %s",
                     " ".join(map(str, self._serving)),
                     " ".join(map(str, old)))

    def _reload(self, now: float) -> None:
        log.info("reloading: new workers replace the running ones")
        if self._on_reload is not None:
            try:
                self._on_reload()
            except Exception:
                log.exception("reload")
        # What was starting is of the code before this reload. Restarts
        # and replacements due stay due until the new workers take over:
        # the reload may be given up.
        for pid in self._coming or []:
            self._retire(pid, now)
        self._coming_restarts = []
        if self._replacement is not None:
            new, old = self._replacement
            self._replacement = None
            self._retire(new, now)
            self._asked.append((0.0, old))
        self._coming = []

    # Hearing from workers, and their ends.

    def _hear(self, process: _Process) -> None:
        try:
            messages = os.read(process.channel, 64)
        except BlockingIOError:
            return
        except OSError:
            messages = b""
        if not messages:
            self._close_channel(process)
            return
        if _READY in messages and not process.ready:
            process.ready = True
            if (self._replacement is not None and
                    self._replacement[0] == process.pid):
                new, old = self._replacement
                self._replacement = None
                log.info("worker %d serves in place of worker %d", new, old)
                if old in self._serving:
                    self._serving[self._serving.index(old)] = new
                    self._retire(old, time.monotonic())
                else:
                    self._serving.append(new)
        if (_REPLACE_ME in messages and process.pid in self._serving and
                process.kill_at is None and
                all(pid != process.pid for _, pid in self._asked) and
                (self._replacement is None or
                 self._replacement[1] != process.pid)):
            self._asked.append((0.0, process.pid))

    def _close_channel(self, process: _Process) -> None:
        if process.channel < 0:
            return
        if self._selector is not None:
            try:
                self._selector.unregister(process.channel)
            except (KeyError, ValueError):
                pass
        os.close(process.channel)
        process.channel = -1

    def _reap(self) -> None:
        while self._processes:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            process = self._processes.pop(pid, None)
            if process is None:
                continue
            # What it said before it ended counts: that it was ready.
            if process.channel >= 0:
                self._hear(process)
            self._close_channel(process)
            self._free_slots.add(process.slot)
            self.counts.running -= 1
            if self._on_ended is not None:
                self._on_ended(process.slot)
            if (os.WIFEXITED(status) and
                    os.WEXITSTATUS(status) == STARTUP_FAILED and
                    not self._stopping and not self._started):
                # At the start every worker would fail alike. Later (a
                # reload, a worker started in place of one) it is a worker
                # that ended before it was ready: the running ones go on.
                log.error("worker %d: the application did not start; "
                          "stopping", pid)
                self._status = 1
                self._stopping = True
                continue
            self._ended(process, _describe(status))

    def _ended(self, process: _Process, how: str) -> None:
        pid = process.pid
        now = time.monotonic()
        if process.kill_at is not None or self._stopping:
            log.info("worker %d stopped (%s)", pid, how)
            return
        if self._coming is not None and pid in self._coming:
            self._coming.remove(pid)
            if process.ready:
                # It served: another takes its place, as of a serving one.
                log.warning("worker %d ended (%s); starting another", pid,
                            how)
                self._coming_restarts.append(
                    self._restart_time(process, now))
                return
            for other in self._coming:
                self._retire(other, now)
            self._coming = None
            self._coming_restarts = []
            if not self._started:
                log.error("worker %d ended before it was ready (%s); "
                          "stopping", pid, how)
                self._status = 2
                self._stopping = True
            else:
                log.error("worker %d ended before it was ready (%s); the "
                          "reload is given up and the running workers go "
                          "on", pid, how)
            return
        if self._replacement is not None and self._replacement[0] == pid:
            old = self._replacement[1]
            self._replacement = None
            log.error("worker %d ended before it was ready (%s); worker %d "
                      "goes on until another replaces it", pid, how, old)
            self._asked.append((now + RESTART_DELAY, old))
            return
        if pid not in self._serving:
            log.warning("worker %d ended (%s)", pid, how)
            return
        self._serving.remove(pid)
        self._asked = [(due, asked) for due, asked in self._asked
                       if asked != pid]
        if self._replacement is not None and self._replacement[1] == pid:
            # The worker starting in its place takes it.
            log.warning("worker %d ended (%s) while its replacement "
                        "started", pid, how)
            return
        log.warning("worker %d ended (%s); starting another", pid, how)
        self._restarts.append(self._restart_time(process, now))

    def _restart_time(self, process: _Process, now: float) -> float:
        """When to start a worker in place of `process`, which ended."""
        if now - process.started < RESTART_DELAY:
            return now + RESTART_DELAY
        return 0.0

    # Stopping workers.

    def _retire(self, pid: int, now: float) -> None:
        """Tells the worker to stop once its requests are done."""
        process = self._processes.get(pid)
        if pid in self._serving:
            self._serving.remove(pid)
        if process is None or process.kill_at is not None:
            return
        process.kill_at = now + self._graceful_timeout + STOP_MARGIN
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def _stop_all(self, now: float) -> None:
        self._coming = None
        self._coming_restarts = []
        self._replacement = None
        self._asked = []
        self._restarts = []
        for pid in list(self._processes):
            self._retire(pid, now)

    def _end_unready(self, now: float) -> None:
        """Kills the workers that are not ready within the start time-out
        (an import that hangs): each ends as one that could not start."""
        for process in self._processes.values():
            if (not process.ready and not process.overdue and
                    process.kill_at is None and
                    now - process.started >= self._start_timeout):
                process.overdue = True
                log.error("worker %d was not ready within %g s of its "
                          "start; killed", process.pid, self._start_timeout)
                try:
                    os.kill(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def _kill_overdue(self, now: float) -> None:
        for process in self._processes.values():
            if process.kill_at is not None and process.kill_at <= now:
                log.warning("worker %d did not stop; killed", process.pid)
                process.kill_at = float("inf")
                try:
                    os.kill(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def _describe(status: int) -> str:
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    return "exit status %d" % os.waitstatus_to_exitcode(status)
