"""What the operations settings make for a server, once, in the process
that starts it and before any worker is forked: the metrics board that the
workers count in, the access log they write, and the metrics endpoint that
the supervisor (or the one serving process) answers."""

from __future__ import annotations

import logging
import socket
from typing import Any, Callable, Optional

from zedvarn.access_log import AccessLog
from zedvarn.metrics import (BoardRow, MetricsBoard, MetricsEndpoint,
                             WorkerCounts, listen_queue, render)
from zedvarn.listener import Listener
from zedvarn.settings import Settings
from zedvarn.supervisor import slots_for

log = logging.getLogger("zedvarn.operations")


class OperationsError(OSError):
    """The access log or the metrics socket cannot be opened; str() says
    which, where and why."""

    def __init__(self, what: str, error: OSError) -> None:
        super().__init__(error.errno, error.strerror)
        self.what = what

    def __str__(self) -> str:
        return "%s: %s" % (self.what, self.strerror)


class Operations:
    """The board has `slots` slots of `rows_per_slot` rows (a worker's
    threads, each with its row) when settings.metrics or
    settings.max_in_flight needs one; the exposition names its families
    `prefix` and its name, and reports the queue of `listener`.

    Raises OperationsError when the access log or the metrics socket
    cannot be opened."""

    def __init__(self, settings: Settings, prefix: str,
                 listener: socket.socket, rows_per_slot: int,
                 slots: int) -> None:
        self._prefix = prefix
        self._listener = listener
        self.rows_per_slot = rows_per_slot
        self.counts = WorkerCounts()
        self.board: Optional[MetricsBoard] = None
        if settings.metrics is not None or settings.max_in_flight:
            self.board = MetricsBoard(slots * rows_per_slot)
        self.access_log: Optional[AccessLog] = None
        self.endpoint: Optional[MetricsEndpoint] = None
        # A server whose settings have no access log holds False.
        if settings.access_log:
            try:
                self.access_log = AccessLog(settings.access_log,
                                            settings.access_log_format)
            except OSError as error:
                raise OperationsError("cannot open the access log %s" %
                                      settings.access_log, error) from None
        if settings.metrics is not None:
            try:
                self.endpoint = MetricsEndpoint(settings.metrics,
                                                self.exposition)
            except OSError as error:
                self.close()
                raise OperationsError("cannot listen on %s for --metrics" %
                                      settings.metrics, error) from None

    def rows(self, slot: int) -> list[Optional[BoardRow]]:
        """The rows of the worker in `slot`, one a thread (None each
        without a board)."""
        if self.board is None:
            return [None] * self.rows_per_slot
        first = slot * self.rows_per_slot
        return [self.board.row(first + index)
                for index in range(self.rows_per_slot)]

    def ended(self, slot: int) -> None:
        """The worker in `slot` has ended: none of its requests is in
        flight any longer."""
        if self.board is not None:
            self.board.clear_in_flight(slot * self.rows_per_slot,
                                       self.rows_per_slot)

    def exposition(self, openmetrics: bool) -> bytes:
        return render(self._prefix, self.board.totals(), self.counts,
                      listen_queue(self._listener), openmetrics)

    def reopen_logs(self) -> None:
        """Opens the access log anew (after a rotation); a failure is
        logged and the file held kept."""
        if self.access_log is None:
            return
        try:
            self.access_log.reopen()
        except OSError as error:
            log.error("cannot reopen the access log %s: %s",
                      self.access_log.path, error)

    def close(self) -> None:
        if self.endpoint is not None:
            self.endpoint.close()
            self.endpoint = None
        if self.access_log is not None:
            self.access_log.close()
            self.access_log = None


def serve_listening(settings: Settings, prefix: str, rows_per_slot: int,
                    serve: Callable[[Listener, Operations], Any]) -> Any:
    """Opens the server's listening socket and its operations (metrics
    names beginning with `prefix`, `rows_per_slot` board rows for each
    worker), returns serve(listener, operations) and closes both after.
    Workers never come back here: this is the serving process or the
    supervisor."""
    listener = Listener(settings)
    try:
        operations = Operations(
            settings, prefix, listener.socket, rows_per_slot,
            slots_for(settings.workers) if settings.workers else 1)
        try:
            return serve(listener, operations)
        finally:
            operations.close()
    finally:
        listener.close()
