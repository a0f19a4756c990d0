"""What the servers' commands (python3 -m zedvarn.wsgi, python3 -m
zedvarn.asgi) share: the application named MODULE:APP, and a run from the
command line to the server's exit status."""

from __future__ import annotations

import argparse
import logging
from typing import Any, Callable, Optional

from zedvarn.loading import load_application
from zedvarn.operations import OperationsError
from zedvarn.settings import Settings

__all__ = ["build_parser", "load_application", "run"]

LOG_FORMAT = "%(asctime)s [%(process)d] %(levelname)s %(name)s: %(message)s"


def build_parser(program: str, description: str, application_help: str,
                 settings: type[Settings]) -> argparse.ArgumentParser:
    """The command line: MODULE:APP, a flag for each setting of
    `settings`, and --log-level."""
    parser = argparse.ArgumentParser(prog=program, description=description)
    parser.add_argument("application", metavar="MODULE:APP",
                        help=application_help)
    settings.add_arguments(parser)
    parser.add_argument("--log-level", default="info",
                        choices=["debug", "info", "warning", "error"],
                        help="the least level of message logged "
                        "(%(default)s)")
    return parser


def run(parser: argparse.ArgumentParser, settings_type: type[Settings],
        serve: Callable[[Any, Any], int], logger: str,
        argv: Optional[list[str]] = None) -> int:
    """Parses `argv` and runs serve(application, settings); returns its
    status, or 2 when the application cannot be loaded, the server cannot
    listen or its access log or metrics socket cannot be opened, which
    `logger` says. With workers, `application` is the name MODULE:APP,
    which each worker imports, so that a reload runs the code as it is
    then; without, the application itself, imported here."""
    arguments = parser.parse_args(argv)
    settings = settings_type.from_arguments(parser, arguments)
    logging.basicConfig(level=getattr(logging, arguments.log_level.upper()),
                        format=LOG_FORMAT)
    application: Any = arguments.application
    if not getattr(settings, "workers", 0):
        try:
            application = load_application(arguments.application)
        except Exception as error:
            logging.getLogger(logger).critical(
                "cannot load %s", arguments.application, exc_info=error)
            return 2
    try:
        return serve(application, settings)
    except OperationsError as error:
        logging.getLogger(logger).critical("%s", error)
        return 2
    except OSError as error:
        where = (settings.unix if settings.unix is not None
                 else "%s:%d" % settings.bind)
        logging.getLogger(logger).critical("cannot listen on %s: %s", where,
                                           error)
        return 2
