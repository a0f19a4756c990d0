"""The application servers' metrics: counts that every worker process adds
to in one block of memory shared with its supervisor, their exposition in
the Prometheus text format and in OpenMetrics, and the small HTTP server
that answers GET /metrics on a socket of its own. The families and their
forms are those of the zedvarn-fcgi responder, under another prefix.

The board is made of rows, each written by one thread alone (a thread of a
worker's pool, or a worker's event loop), so that counting takes no lock
and loses no count: a few additions to shared memory, about a microsecond
a request. Whoever reads sums the rows. A row outlives its writer: a worker
that takes over the rows of one that ended goes on from its counts."""

from __future__ import annotations

import bisect
import dataclasses
import mmap
import selectors
import socket
import struct
import time
from typing import Callable, Optional

from zedvarn.listener import Listener
from zedvarn.settings import Settings, parse_metrics_address

# Upper bounds of the duration buckets, in seconds; then +Inf.
BUCKET_BOUNDS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0,
                 10.0)
# The status labels, by the index that status_index() gives.
STATUS_LABELS = ("1xx", "2xx", "3xx", "4xx", "5xx", "none")
NO_STATUS = 5

# A row's fields, each an unsigned 64-bit count.
_REQUESTS = 0                   # six of them, by status index
_EXCEPTIONS = 6
_SHED = 7
_ACCEPTED = 8
_DURATION_SUM = 9               # microseconds
_BUCKETS = 10                   # len(BUCKET_BOUNDS) + 1 of them
_FIELDS = _BUCKETS + len(BUCKET_BOUNDS) + 1


def status_index(status: int) -> int:
    """The index of STATUS_LABELS of an HTTP status (0: none sent)."""
    if 100 <= status < 600:
        return status // 100 - 1
    return NO_STATUS


class _InFlight:
    """The requests in flight of every row, in the board's memory: a byte
    a row that says whether it has one (most rows have none or one: a
    thread of a worker's pool), and for a row with more (an event loop's)
    how many more, with a byte a row that says whether that count is not 0.
    Summing them costs a count of bytes, and a look at the rows with more."""

    def __init__(self, memory: memoryview, rows: int) -> None:
        # The counts first, at an offset of 8 bytes like the memory's.
        self.more = memory[:rows * 8].cast("Q")
        self.busy = memory[rows * 8:rows * 9]
        self.has_more = memory[rows * 9:rows * 10]
        self.rows = rows

    @staticmethod
    def size(rows: int) -> int:
        return rows * 10

    def total(self) -> int:
        total = self.rows - self.busy.tobytes().count(0)
        has_more = self.has_more.tobytes()
        index = has_more.find(1)
        while index >= 0:
            total += self.more[index]
            index = has_more.find(1, index + 1)
        return total

    def clear(self, first: int, count: int) -> None:
        self.busy[first:first + count] = bytes(count)
        self.has_more[first:first + count] = bytes(count)
        for index in range(first, first + count):
            self.more[index] = 0


class BoardRow:
    """The counts of one thread: only that thread writes them. The thread
    may have many requests in flight at once (an event loop's)."""

    __slots__ = ("_counts", "_base", "_busy", "_more", "_has_more",
                 "_index")

    def __init__(self, counts: memoryview, in_flight: _InFlight,
                 index: int) -> None:
        self._counts = counts
        self._base = index * _FIELDS
        self._busy = in_flight.busy
        self._more = in_flight.more
        self._has_more = in_flight.has_more
        self._index = index

    def accepted(self) -> None:
        """A connection was accepted."""
        self._counts[self._base + _ACCEPTED] += 1

    def begin(self) -> None:
        """A request is in flight from now until finish() or shed()."""
        index = self._index
        if not self._busy[index]:
            self._busy[index] = 1
        else:
            self._more[index] += 1
            self._has_more[index] = 1

    def _end(self) -> None:
        index = self._index
        if self._has_more[index]:
            left = self._more[index] - 1
            self._more[index] = left
            if not left:
                self._has_more[index] = 0
        else:
            self._busy[index] = 0

    def shed(self) -> None:
        """A request begun is refused for the limit of requests in flight;
        it is no longer in flight, and finish(..., begun=False) still
        counts it."""
        index = self._index
        if self._has_more[index]:
            self._end_one_more(index)
        else:
            self._busy[index] = 0
        self._counts[self._base + _SHED] += 1

    def finish(self, status: int, seconds: float, exception: bool,
               begun: bool = True) -> None:
        """A request ended after `seconds` with the answer's `status` (0:
        none sent); `exception` when its application raised one. `begun`:
        whether it is in flight (begin() and no shed()); a stream refused
        before it was a request never was."""
        counts = self._counts
        base = self._base
        counts[base + status_index(status)] += 1
        counts[base + _BUCKETS + bisect.bisect_left(BUCKET_BOUNDS,
                                                    seconds)] += 1
        counts[base + _DURATION_SUM] += int(seconds * 1e6)
        if exception:
            counts[base + _EXCEPTIONS] += 1
        if begun:
            index = self._index
            if self._has_more[index]:
                self._end_one_more(index)
            else:
                self._busy[index] = 0

    def _end_one_more(self, index: int) -> None:
        left = self._more[index] - 1
        self._more[index] = left
        if not left:
            self._has_more[index] = 0


@dataclasses.dataclass
class Totals:
    """The board's rows summed."""

    requests: list[int]             # by status index
    exceptions: int
    shed: int
    accepted: int
    in_flight: int
    duration_buckets: list[int]     # not cumulative; the last is +Inf
    duration_sum: float             # seconds


class MetricsBoard:
    """`rows` rows in memory that the processes forked after it share,
    every count 0. Rows are numbered from 0; a server gives each thread of
    each worker one of them."""

    def __init__(self, rows: int) -> None:
        self.rows = rows
        counts_size = rows * _FIELDS * 8
        # Anonymous and shared: the same pages in every forked process.
        # After the counts, the rows' requests in flight.
        self._memory = mmap.mmap(-1, counts_size + _InFlight.size(rows))
        self._counts = memoryview(self._memory)[:counts_size].cast("Q")
        self._in_flight = _InFlight(memoryview(self._memory)[counts_size:],
                                    rows)

    def row(self, index: int) -> BoardRow:
        if not 0 <= index < self.rows:
            raise IndexError("no row %d of %d" % (index, self.rows))
        return BoardRow(self._counts, self._in_flight, index)

    def in_flight(self) -> int:
        """The requests in flight in all rows: cheap enough for every
        request (a count of a byte a row)."""
        return self._in_flight.total()

    def clear_in_flight(self, first: int, count: int) -> None:
        """Marks rows first..first+count-1 idle: for the rows of a worker
        that ended in the middle of its requests."""
        self._in_flight.clear(first, count)

    def totals(self) -> Totals:
        counts = memoryview(self._counts.tobytes()).cast("Q")

        def field(index: int) -> int:
            return sum(counts[index::_FIELDS])
        return Totals(
            requests=[field(_REQUESTS + index)
                      for index in range(len(STATUS_LABELS))],
            exceptions=field(_EXCEPTIONS), shed=field(_SHED),
            accepted=field(_ACCEPTED), in_flight=self.in_flight(),
            duration_buckets=[field(_BUCKETS + index)
                              for index in range(len(BUCKET_BOUNDS) + 1)],
            duration_sum=field(_DURATION_SUM) / 1e6)


@dataclasses.dataclass
class WorkerCounts:
    """What the supervisor knows of its workers."""

    running: int = 0
    started: int = 0
    restarted: int = 0


# Linux's TCP_INFO of a listening socket: the state, then the queue's
# length and limit in the fields tcpi_unacked and tcpi_sacked.
_TCP_LISTEN = 10
_TCP_INFO_QUEUE = struct.Struct("=II")
_TCP_INFO_QUEUE_OFFSET = 24


def listen_queue(sock: socket.socket) -> Optional[tuple[int, int]]:
    """(connections waiting, the most that may wait) of a listening TCP
    socket, where the kernel tells them; None elsewhere (a Unix socket)."""
    if sock.family not in (socket.AF_INET, socket.AF_INET6) or not hasattr(
            socket, "TCP_INFO"):
        return None
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    except OSError:
        return None
    if len(info) < _TCP_INFO_QUEUE_OFFSET + 8 or info[0] != _TCP_LISTEN:
        return None
    return _TCP_INFO_QUEUE.unpack_from(info, _TCP_INFO_QUEUE_OFFSET)


class _Exposition:
    def __init__(self, prefix: str, openmetrics: bool) -> None:
        self._prefix = prefix
        self._openmetrics = openmetrics
        self._lines: list[str] = []

    def family(self, name: str, kind: str, help: str) -> None:
        # OpenMetrics names a counter's family without the _total of its
        # samples.
        family = self._prefix + name
        if kind == "counter" and self._openmetrics:
            family = family[:-len("_total")]
        self._lines.append("# HELP %s %s\n# TYPE %s %s\n" % (
            family, help, family, kind))

    def sample(self, name: str, value: float, labels: str = "") -> None:
        self._lines.append("%s%s%s %s\n" % (
            self._prefix, name, "{%s}" % labels if labels else "",
            value if isinstance(value, int) else repr(float(value))))

    def histogram(self, name: str, help: str, buckets: list[int],
                  total: float) -> None:
        self.family(name, "histogram", help)
        cumulative = 0
        bounds = ["%g" % bound for bound in BUCKET_BOUNDS] + ["+Inf"]
        for bound, count in zip(bounds, buckets):
            cumulative += count
            self.sample(name + "_bucket", cumulative, 'le="%s"' % bound)
        self.sample(name + "_sum", total)
        self.sample(name + "_count", cumulative)

    def text(self) -> bytes:
        if self._openmetrics:
            self._lines.append("# EOF\n")
        return "".join(self._lines).encode("utf-8")


def render(prefix: str, totals: Totals, workers: WorkerCounts,
           queue: Optional[tuple[int, int]], openmetrics: bool) -> bytes:
    """The whole exposition: Prometheus's text format 0.0.4, or OpenMetrics
    1.0 (counters named without _total in their HELP and TYPE lines, then
    "# EOF"). Every family is `prefix` and its name."""
    out = _Exposition(prefix, openmetrics)
    out.family("requests_total", "counter",
               "Requests by the HTTP status class of the answer (none: "
               "no answer was sent).")
    for label, count in zip(STATUS_LABELS, totals.requests):
        if count or label != "none":
            out.sample("requests_total", count, 'status="%s"' % label)
    out.family("exceptions_total", "counter",
               "Requests whose application raised an exception.")
    out.sample("exceptions_total", totals.exceptions)
    out.family("requests_in_flight", "gauge", "Requests being answered now.")
    out.sample("requests_in_flight", totals.in_flight)
    out.histogram("request_duration_seconds",
                  "Seconds from a request's connection to its end.",
                  totals.duration_buckets, totals.duration_sum)
    out.family("connections_accepted_total", "counter",
               "Connections accepted from the gateway.")
    out.sample("connections_accepted_total", totals.accepted)
    out.family("requests_shed_total", "counter",
               "Requests answered at once with 503, beyond "
               "--max-in-flight.")
    out.sample("requests_shed_total", totals.shed)
    if queue is not None:
        out.family("listen_queue_length", "gauge",
                   "Connections waiting in the listening socket's queue.")
        out.sample("listen_queue_length", queue[0])
        out.family("listen_queue_limit", "gauge",
                   "The length the listening socket's queue may reach.")
        out.sample("listen_queue_limit", queue[1])
    out.family("workers", "gauge", "Worker processes running.")
    out.sample("workers", workers.running)
    out.family("workers_started_total", "counter",
               "Worker processes started.")
    out.sample("workers_started_total", workers.started)
    out.family("workers_restarted_total", "counter",
               "Worker processes started in place of one that ended "
               "unexpectedly.")
    out.sample("workers_restarted_total", workers.restarted)
    return out.text()


TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
OPENMETRICS_TYPE = ("application/openmetrics-text; version=1.0.0; "
                    "charset=utf-8")

# A scrape's request head, and how long it may take to come.
MAX_SCRAPE_HEAD = 8192
SCRAPE_SECONDS = 3.0
# Scrapes read at once; the oldest gives way to a new one beyond them.
MAX_SCRAPES = 16


def _plain(status: str, extra: str = "", body: bytes = b"") -> bytes:
    return ("HTTP/1.1 %s\r\n%sContent-Length: %d\r\nConnection: close\r\n"
            "\r\n" % (status, extra, len(body))).encode("ascii") + body


def answer_scrape(head: bytes, exposition: Callable[[bool], bytes]
                  ) -> bytes:
    """The whole HTTP response to the request `head` (its lines up to the
    empty one): GET or HEAD /metrics, whatever the query, gets
    exposition(openmetrics), OpenMetrics when the Accept header asks for
    application/openmetrics-text; anything else a refusal."""
    lines = head.decode("latin-1").replace("\r\n", "\n").split("\n")
    words = lines[0].split(" ")
    method = words[0]
    path = words[1].split("?", 1)[0] if len(words) > 1 else ""
    if method not in ("GET", "HEAD"):
        return _plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n")
    if path != "/metrics":
        return _plain("404 Not Found", "Content-Type: text/plain\r\n",
                      b"Metrics are at /metrics")
    openmetrics = any(
        line.partition(":")[0].strip().lower() == "accept" and
        "application/openmetrics-text" in line.partition(":")[2].lower()
        for line in lines[1:])
    body = exposition(openmetrics)
    response = _plain("200 OK", "Content-Type: %s\r\n" % (
        OPENMETRICS_TYPE if openmetrics else TEXT_TYPE), body)
    if method == "HEAD":
        return response[:len(response) - len(body)]
    return response


class _Scrape:
    __slots__ = ("sock", "head", "deadline")

    def __init__(self, sock: socket.socket, deadline: float) -> None:
        self.sock = sock
        self.head = b""
        self.deadline = deadline


class MetricsEndpoint:
    """The metrics' own socket (--metrics): "HOST:PORT" (an IPv6 host in
    brackets) or "unix:PATH" (a stale socket file there is replaced, a
    live one refused with EADDRINUSE). It is served from the caller's
    selector, without a thread: attach() registers it, and the caller
    passes every event whose key.data is this object to ready(), and
    calls expire() at least every timeout() seconds. `exposition` makes
    the body (its argument: whether OpenMetrics is asked for). Never the
    request socket: a scraper is not a gateway.

    Opening raises OSError."""

    def __init__(self, address: str,
                 exposition: Callable[[bool], bytes]) -> None:
        kind, where = parse_metrics_address(address)
        if kind == "unix":
            self._listener = Listener(Settings(unix=where))
        else:
            self._listener = Listener(Settings(bind=where))
        self.socket = self._listener.socket
        self.socket.setblocking(False)
        self._exposition = exposition
        self._scrapes: dict[int, _Scrape] = {}
        self._selector: Optional[selectors.BaseSelector] = None

    def address(self) -> str:
        return self._listener.address()

    def attach(self, selector: selectors.BaseSelector) -> None:
        self._selector = selector
        selector.register(self.socket, selectors.EVENT_READ, self)

    def timeout(self) -> Optional[float]:
        """Seconds until the next scrape is due to be dropped; None
        without one."""
        if not self._scrapes:
            return None
        return max(min(scrape.deadline for scrape in
                       self._scrapes.values()) - time.monotonic(), 0.0)

    def ready(self, sock: socket.socket) -> None:
        if sock is self.socket:
            self._accept()
            return
        scrape = self._scrapes.get(sock.fileno())
        if scrape is None:
            return
        try:
            data = sock.recv(MAX_SCRAPE_HEAD)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._drop(scrape)
            return
        scrape.head += data
        end = scrape.head.find(b"\r\n\r\n")
        if end < 0:
            end = scrape.head.find(b"\n\n")
        if end < 0:
            if len(scrape.head) >= MAX_SCRAPE_HEAD:
                self._answer(scrape, _plain(
                    "431 Request Header Fields Too Large"))
            return
        self._answer(scrape, answer_scrape(scrape.head[:end],
                                           self._exposition))

    def expire(self) -> None:
        now = time.monotonic()
        for scrape in list(self._scrapes.values()):
            if scrape.deadline <= now:
                self._drop(scrape)

    def _accept(self) -> None:
        while True:
            try:
                sock, _ = self.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return      # out of descriptors: the scraper tries again
            if len(self._scrapes) >= MAX_SCRAPES:
                self._drop(min(self._scrapes.values(),
                               key=lambda scrape: scrape.deadline))
            sock.setblocking(False)
            scrape = _Scrape(sock, time.monotonic() + SCRAPE_SECONDS)
            self._scrapes[sock.fileno()] = scrape
            self._selector.register(sock, selectors.EVENT_READ, self)

    def _answer(self, scrape: _Scrape, response: bytes) -> None:
        # The answer (a few kilobytes) fits in a new socket's buffer; a
        # scraper that does not read it within a second loses it.
        try:
            scrape.sock.settimeout(1.0)
            scrape.sock.sendall(response)
        except OSError:
            pass
        self._drop(scrape)

    def _drop(self, scrape: _Scrape) -> None:
        self._scrapes.pop(scrape.sock.fileno(), None)
        try:
            self._selector.unregister(scrape.sock)
        except (KeyError, ValueError):
            pass
        scrape.sock.close()

    def close_in_child(self) -> None:
        """Closes the sockets in a forked process, which has no part in
        them, without touching the socket file."""
        for scrape in self._scrapes.values():
            scrape.sock.close()
        self.socket.close()

    def close(self) -> None:
        for scrape in list(self._scrapes.values()):
            self._drop(scrape)
        if self._selector is not None:
            try:
                self._selector.unregister(self.socket)
            except (KeyError, ValueError):
                pass
        self._listener.close()
