"""The settings of the application servers, each written once: its name,
default, help text, check and command-line parser. The command line,
serve() and the servers all read them from here."""

from __future__ import annotations

import argparse
import dataclasses
import difflib
import math
import os
import threading
from typing import Any, Callable, Optional, Self

from zedvarn.stream import StreamLimits

# The servers' own limits of a request stream: an environment of a few
# thousand variables of modest size is far beyond any web server's request;
# the body limit is the setting max_body.
SERVER_LIMITS = StreamLimits(max_keys=4096, max_name_length=4096,
                             max_value_length=1 << 20,
                             max_body_length=1 << 30,
                             max_head_length=4 << 20)

# The host of --bind and of a HOST:PORT without a host.
LOOPBACK = "127.0.0.1"

# The seconds of the Retry-After header of a request refused beyond
# max_in_flight: a client that tries again soon finds room again soon.
RETRY_AFTER = 1

# The fewest worker processes by default: on a machine of one CPU a second
# process still serves while the first waits.
MIN_DEFAULT_WORKERS = 2


def default_workers() -> int:
    """The worker processes when the setting is not given: one per CPU that
    this process may run on, at least MIN_DEFAULT_WORKERS."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(cpus, MIN_DEFAULT_WORKERS)


class SettingError(ValueError):
    """A value that a setting does not take: `name` is the setting, and
    `problem` says what is wrong; `needs`, when set, is another setting
    that this one has no meaning without."""

    def __init__(self, name: str, problem: str,
                 needs: Optional[str] = None) -> None:
        self.name = name
        self.problem = problem
        self.needs = needs
        super().__init__(self.describe(str))

    def describe(self, spell: Callable[[str], str]) -> str:
        """The message, each setting's name spelled by `spell` (as the
        keyword of serve(), or as the command-line flag)."""
        problem = self.problem
        if self.needs is not None:
            problem += " " + spell(self.needs)
        return "%s: %s" % (spell(self.name), problem)


def flag(name: str) -> str:
    """The command-line flag of a setting: graceful_timeout is
    --graceful-timeout."""
    return "--" + name.replace("_", "-")


# Parsers of the command line's text: each returns the value or raises
# ValueError saying what was expected.

def parse_address(text: str) -> tuple[str, int]:
    """HOST:PORT, with an IPv6 host in brackets ([::1]:9000); no host is
    LOOPBACK."""
    host, separator, port = text.rpartition(":")
    if not separator or not port.isdigit() or int(port) > 65535:
        raise ValueError("expected HOST:PORT, got %r" % text)
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host or LOOPBACK, int(port)


class _UnixBind(str):
    """The path of --bind unix:PATH, which is --unix PATH."""


def parse_bind(text: str) -> Any:
    """HOST:PORT as parse_address() reads it, or unix:PATH (a _UnixBind),
    the way gunicorn's --bind is written for a Unix socket."""
    if text.startswith("unix:"):
        if not text[len("unix:"):]:
            raise ValueError("expected a socket path after unix:")
        return _UnixBind(text[len("unix:"):])
    try:
        return parse_address(text)
    except ValueError:
        raise ValueError("expected HOST:PORT or unix:PATH, got %r" %
                         text) from None


def parse_metrics_address(text: str) -> tuple[str, Any]:
    """("unix", PATH) of "unix:PATH", else ("tcp", (host, port)) of
    HOST:PORT as parse_address() reads it."""
    if text.startswith("unix:"):
        if not text[len("unix:"):]:
            raise ValueError("expected a socket path after unix:")
        return "unix", text[len("unix:"):]
    try:
        return "tcp", parse_address(text)
    except ValueError:
        raise ValueError("expected HOST:PORT or unix:PATH, got %r" %
                         text) from None


def _parse_integer(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError("expected a whole number, got %r" % text) from None


def _parse_seconds(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError("expected seconds, got %r" % text) from None


def _parse_mode(text: str) -> int:
    try:
        return int(text, 8)
    except ValueError:
        raise ValueError("expected octal permission bits such as 0660, "
                         "got %r" % text) from None


def switch(text: str) -> bool:
    """The parser of a flag that takes no value: given, it is on."""
    return True


# Checks of a value, from the command line or from a program alike: each
# returns the value to keep or raises ValueError saying what is wrong.

def _count(least: int) -> Callable[[Any], int]:
    def check(value: Any) -> int:
        if type(value) is bool or not isinstance(value, int):
            raise ValueError("must be a whole number, not %r" % (value,))
        if value < least and least == 0:
            raise ValueError("must not be negative, not %d" % value)
        if value < least:
            raise ValueError("must be at least %d, not %d" % (least, value))
        return value
    return check


def _seconds(above_zero: bool) -> Callable[[Any], float]:
    # A socket's time-out and a thread's join take no more than
    # threading.TIMEOUT_MAX.
    def check(value: Any) -> float:
        if type(value) is bool or not isinstance(value, (int, float)):
            raise ValueError("must be a number of seconds, not %r" %
                             (value,))
        if not math.isfinite(value):
            raise ValueError("must be a finite number of seconds, not %r" %
                             value)
        if value > threading.TIMEOUT_MAX:
            raise ValueError("must be at most %d seconds, not %r" %
                             (threading.TIMEOUT_MAX, value))
        if above_zero and value <= 0:
            raise ValueError("must be above 0, not %r" % value)
        if value < 0:
            raise ValueError("must not be negative, not %r" % value)
        return float(value)
    return check


def _address(value: Any) -> tuple[str, int]:
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise ValueError("must be (host, port), not %r" % (value,))
    host, port = value
    if not isinstance(host, str):
        raise ValueError("host must be str, not %r" % (host,))
    if type(port) is bool or not isinstance(port, int) or not (
            0 <= port <= 65535):
        raise ValueError("port must be 0 to 65535, not %r" % (port,))
    return host, port


def _path(value: Any) -> Any:
    if not isinstance(value, (str, os.PathLike)) or not os.fspath(value):
        raise ValueError("must be a socket path, not %r" % (value,))
    return value


def _mode(value: Any) -> int:
    if type(value) is bool or not isinstance(value, int):
        raise ValueError("must be permission bits, not %r" % (value,))
    if not 0 <= value <= 0o7777:
        raise ValueError("must be permission bits from 0 to 0o7777, not %s"
                         % oct(value))
    return value


def _metrics_address(value: Any) -> str:
    if not isinstance(value, str):
        raise ValueError("must be 'HOST:PORT' or 'unix:PATH', not %r" %
                         (value,))
    parse_metrics_address(value)
    return value


def _log_path(value: Any) -> Optional[str]:
    # True, as this setting was once a switch, is standard error.
    if value is True:
        return "-"
    if value is False or value is None:
        return None
    if not isinstance(value, (str, os.PathLike)) or not os.fspath(value):
        raise ValueError("must be a file path or '-', not %r" % (value,))
    return os.fspath(value)


def _one_of(*choices: str) -> Callable[[Any], str]:
    def check(value: Any) -> str:
        if value not in choices:
            raise ValueError("must be %s, not %r" % (
                " or ".join(choices), value))
        return value
    return check


def _limits(value: Any) -> StreamLimits:
    if not isinstance(value, StreamLimits):
        raise ValueError("must be a zedvarn.stream.StreamLimits, not %r" %
                         (value,))
    return value


def _flag(value: Any) -> bool:
    if type(value) is not bool:
        raise ValueError("must be True or False, not %r" % (value,))
    return value


def _optional(check: Callable[[Any], Any]) -> Callable[[Any], Any]:
    return lambda value: None if value is None else check(value)


@dataclasses.dataclass(frozen=True)
class Option:
    """What a setting is besides its name and default: the help text, the
    check of a value, and its form on the command line."""

    help: str
    check: Callable[[Any], Any]
    # The value of the command line's text; None leaves the setting off
    # the command line.
    parse: Optional[Callable[[str], Any]] = None
    metavar: Optional[str] = None
    # The default as --help shows it, when it is not the default itself.
    shown: Optional[str] = None
    # The setting that this one replaces when set; the command line takes
    # one of the two.
    instead_of: Optional[str] = None
    # The setting without which this one means nothing: this one given (not
    # at its default) needs that one given.
    needs: Optional[str] = None
    # The value of the flag given alone, when it may be.
    bare: Optional[str] = None


def _setting(default: Any, help: str, check: Callable[[Any], Any],
             **option: Any) -> Any:
    return dataclasses.field(default=default, metadata={
        "option": Option(help, check, **option)})


def _shown(default: Any) -> Optional[str]:
    if default is None:
        return None
    if isinstance(default, tuple):
        host, port = default
        return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
    if isinstance(default, float):
        return "%g" % default
    return str(default)


@dataclasses.dataclass(frozen=True, kw_only=True)
class Settings:
    """What every application server of this package runs with: where it
    listens, its worker processes, its time limits and the limits of a
    request stream. Every value is checked when the object is made
    (SettingError); replace() makes a changed copy."""

    bind: tuple[str, int] = _setting(
        (LOOPBACK, 8000), "TCP address to listen on (unix:PATH is --unix "
        "PATH)", _address, parse=parse_bind, metavar="HOST:PORT")
    unix: Optional[str] = _setting(
        None, "Unix socket to listen on instead", _optional(_path),
        parse=str, metavar="PATH", instead_of="bind")
    mode: Optional[int] = _setting(
        None, "permission bits of the --unix socket", _optional(_mode),
        parse=_parse_mode, metavar="0660", needs="unix")
    # None is default_workers(), resolved when the object is made.
    workers: Optional[int] = _setting(
        None, "pre-forked worker processes; 0 serves in this process",
        _optional(_count(0)), parse=_parse_integer,
        shown="CPUs, at least %d" % MIN_DEFAULT_WORKERS)
    # None keeps the body limit of `limits`.
    max_body: Optional[int] = _setting(
        None, "largest request body", _optional(_count(0)),
        parse=_parse_integer, metavar="BYTES",
        shown=str(SERVER_LIMITS.max_body_length))
    timeout: float = _setting(
        60.0, "longest time a read or write may go without progress",
        _seconds(True), parse=_parse_seconds, metavar="SECONDS")
    header_timeout: float = _setting(
        10.0, "longest time the head of a request stream (everything before "
        "the body) may take to arrive", _seconds(True),
        parse=_parse_seconds, metavar="SECONDS")
    min_body_rate: int = _setting(
        500, "slowest request body taken: waiting for it may take "
        "--header-timeout seconds and one more second per BYTES received; "
        "0 sets no rate", _count(0), parse=_parse_integer, metavar="BYTES")
    graceful_timeout: float = _setting(
        30.0, "time the requests in flight get at a stop, a reload or a "
        "worker's replacement", _seconds(False),
        parse=_parse_seconds, metavar="SECONDS")
    start_timeout: float = _setting(
        60.0, "longest time a new worker may take to import the application "
        "and serve; one that takes longer is ended as one that could not "
        "start", _seconds(True), parse=_parse_seconds, metavar="SECONDS")
    spool_memory: int = _setting(
        1 << 20, "unread request body kept in memory before a temporary "
        "file is used; 0 keeps none", _count(0), parse=_parse_integer,
        metavar="BYTES")
    access_log: Optional[str] = _setting(
        None, "append one line per request to this file ('-', or the flag "
        "alone: standard error); reopened at SIGHUP", _log_path, parse=str,
        metavar="PATH", shown="off", bare="-")
    access_log_format: str = _setting(
        "text", "the form of the access log's lines: text, or one JSON "
        "object a line", _one_of("text", "json"), parse=str,
        metavar="text|json", needs="access_log")
    echo_request_id: bool = _setting(
        False, "send each request's id back in an X-Request-ID header",
        _flag, parse=switch, shown="off")
    metrics: Optional[str] = _setting(
        None, "answer GET /metrics (Prometheus, OpenMetrics) on this "
        "socket of its own, for all the workers", _optional(_metrics_address),
        parse=str, metavar="HOST:PORT|unix:PATH", shown="off")
    max_in_flight: int = _setting(
        0, "answer a request beyond N in flight (across the workers) at "
        "once with 503 and Retry-After: %d; 0 sets no limit" % RETRY_AFTER,
        _count(0), parse=_parse_integer, metavar="N")
    max_requests: int = _setting(
        0, "replace a worker, gracefully and one at a time, after about N "
        "requests; 0 never", _count(0), parse=_parse_integer, metavar="N")
    max_requests_jitter: int = _setting(
        0, "add a random 0 to J to each worker's --max-requests, so that "
        "the workers are not replaced together", _count(0),
        parse=_parse_integer, metavar="J", needs="max_requests")
    limits: StreamLimits = _setting(
        SERVER_LIMITS, "the largest request stream read; max_body, when "
        "set, replaces its max_body_length", _limits)

    def __post_init__(self) -> None:
        if self.workers is None:
            object.__setattr__(self, "workers", default_workers())
        fields = dataclasses.fields(self)
        for field in fields:
            value = getattr(self, field.name)
            try:
                checked = field.metadata["option"].check(value)
            except ValueError as error:
                raise SettingError(field.name, str(error)) from None
            if checked is not value:
                object.__setattr__(self, field.name, checked)
        defaults = {field.name: field.default for field in fields}
        for field in fields:
            needs = field.metadata["option"].needs
            if (needs is not None and getattr(self, field.name) !=
                    field.default and getattr(self, needs) == defaults[needs]):
                raise SettingError(field.name, "needs", needs=needs)
        if self.max_requests and not self.workers:
            raise SettingError("max_requests", "replaces worker processes, "
                               "and there are none: needs 1 or more of",
                               needs="workers")

    @property
    def stream_limits(self) -> StreamLimits:
        """`limits` with max_body, when set, as its max_body_length."""
        if self.max_body is None:
            return self.limits
        return dataclasses.replace(self.limits,
                                   max_body_length=self.max_body)

    def replace(self, **changes: Any) -> Self:
        """A copy with `changes`, by setting name; a name that is not a
        setting is a TypeError that says so."""
        names = [field.name for field in dataclasses.fields(self)]
        for name in changes:
            if name not in names:
                close = difflib.get_close_matches(name, names, 1)
                raise TypeError("%r is not a setting%s; the settings are %s"
                                % (name, " (did you mean %r?)" % close[0]
                                   if close else "", ", ".join(names)))
        return dataclasses.replace(self, **changes)

    @classmethod
    def add_arguments(cls, parser: argparse.ArgumentParser) -> None:
        """Adds a flag to `parser` for each setting that the command line
        takes, its default in the help text. A flag that is not given
        leaves its setting out of parse_args()' result."""
        fields = [field for field in dataclasses.fields(cls)
                  if field.metadata["option"].parse is not None]
        exclusive = set()
        for field in fields:
            instead_of = field.metadata["option"].instead_of
            if instead_of is not None:
                exclusive |= {field.name, instead_of}
        # One group is all the settings need so far.
        group = parser.add_mutually_exclusive_group() if exclusive else None
        for field in fields:
            option = field.metadata["option"]
            shown = option.shown or _shown(field.default)
            target = group if field.name in exclusive else parser
            if option.parse is switch:
                target.add_argument(
                    flag(field.name), dest=field.name, action="store_true",
                    default=argparse.SUPPRESS,
                    help="%s (%s)" % (option.help, shown))
                continue
            bare = {} if option.bare is None else {
                "nargs": "?", "const": option.bare}
            target.add_argument(
                flag(field.name), dest=field.name, **bare,
                type=_command_line_type(option.parse),
                metavar=option.metavar, default=argparse.SUPPRESS,
                help=option.help if shown is None else "%s (%s)" % (
                    option.help, shown))

    @classmethod
    def from_arguments(cls, parser: argparse.ArgumentParser,
                       arguments: argparse.Namespace) -> Self:
        """The settings of parse_args()' `arguments`; a value that a
        setting does not take ends the program through parser.error()."""
        values = {field.name: getattr(arguments, field.name)
                  for field in dataclasses.fields(cls)
                  if hasattr(arguments, field.name)}
        if isinstance(values.get("bind"), _UnixBind):
            values["unix"] = str(values.pop("bind"))
        try:
            return cls(**values)
        except SettingError as error:
            parser.error("argument " + error.describe(flag))


def _command_line_type(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    # argparse shows an ArgumentTypeError's own text, but only the name of
    # the parser for a ValueError.
    def convert(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return convert


@dataclasses.dataclass(frozen=True, kw_only=True)
class WSGISettings(Settings):
    """The WSGI server's settings: those of every server, and the pool of
    threads that serves a process's connections (an event loop has no such
    pool)."""

    threads: int = _setting(
        1, "requests served at once per process; more suit an application "
        "that waits on I/O", _count(1), parse=_parse_integer)


@dataclasses.dataclass(frozen=True, kw_only=True)
class ASGISettings(Settings):
    """The ASGI server's settings: those of every server. A process runs
    its requests on one event loop, as many at once as arrive, so there is
    no pool of threads to size."""
