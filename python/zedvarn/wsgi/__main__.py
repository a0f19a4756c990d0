"""python3 -m zedvarn.wsgi MODULE:APP: serves a WSGI application to the
zedvarn gateway."""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import sys
from typing import Any, Callable, Optional

from zedvarn.wsgi import serve


def load_application(spec: str) -> Callable[..., Any]:
    """The object named by "MODULE:APP" (APP may be dotted; without it,
    "application"); the current directory is searched first."""
    module_name, _, attribute = spec.partition(":")
    if not module_name:
        raise ValueError("no module in %r" % spec)
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    target: Any = importlib.import_module(module_name)
    for part in (attribute or "application").split("."):
        target = getattr(target, part)
    if not callable(target):
        raise TypeError("%s is not callable" % spec)
    return target


def parse_address(text: str) -> tuple[str, int]:
    """HOST:PORT, with an IPv6 host in brackets ([::1]:9000)."""
    host, separator, port = text.rpartition(":")
    if not separator or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host or "127.0.0.1", int(port)


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m zedvarn.wsgi",
        description="Serves a WSGI application to the zedvarn gateway.")
    parser.add_argument("application", metavar="MODULE:APP",
                        help="the WSGI callable, e.g. myapp:app")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--bind", type=parse_address, metavar="HOST:PORT",
                       default=None,
                       help="TCP address to listen on (127.0.0.1:8000)")
    where.add_argument("--unix", metavar="PATH",
                       help="Unix socket to listen on instead")
    parser.add_argument("--mode", type=lambda text: int(text, 8),
                        metavar="0660",
                        help="permission bits of the --unix socket")
    parser.add_argument("--threads", type=_positive, default=8,
                        help="requests served at once per process (8)")
    parser.add_argument("--workers", type=_count, default=0,
                        help="pre-forked worker processes; 0 serves in "
                        "this process (0)")
    parser.add_argument("--max-body", type=_count, default=1 << 30,
                        metavar="BYTES",
                        help="largest request body (1073741824)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        metavar="SECONDS",
                        help="longest wait of one read or write (60)")
    parser.add_argument("--graceful-timeout", type=float, default=30.0,
                        metavar="SECONDS",
                        help="time the requests in flight get at a stop (30)")
    parser.add_argument("--spool-memory", type=_count, default=1 << 20,
                        metavar="BYTES",
                        help="unread request body kept in memory before a "
                        "temporary file is used (1048576)")
    parser.add_argument("--log-level", default="info",
                        choices=["debug", "info", "warning", "error"],
                        help="info logs one line per request (info)")
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    parser = build_parser()
    options = parser.parse_args(argv)
    if options.mode is not None and options.unix is None:
        parser.error("--mode needs --unix")
    logging.basicConfig(
        level=getattr(logging, options.log_level.upper()),
        format="%(asctime)s [%(process)d] %(levelname)s %(name)s: "
        "%(message)s")
    try:
        application = load_application(options.application)
    except Exception as error:
        logging.getLogger("zedvarn.wsgi").critical(
            "cannot load %s", options.application, exc_info=error)
        return 2
    try:
        return serve(application, bind=options.bind, unix=options.unix,
                     mode=options.mode, threads=options.threads,
                     workers=options.workers, max_body=options.max_body,
                     timeout=options.timeout,
                     graceful_timeout=options.graceful_timeout,
                     spool_memory=options.spool_memory)
    except OSError as error:
        where = options.unix or "%s:%d" % (options.bind or ("127.0.0.1",
                                                            8000))
        logging.getLogger("zedvarn.wsgi").critical("cannot listen on %s: %s",
                                                   where, error)
        return 2


if __name__ == "__main__":
    sys.exit(main())
