"""python3 -m zedvarn.wsgi MODULE:APP: serves a WSGI application to the
zedvarn gateway."""

from __future__ import annotations

import argparse
import logging
import sys
from typing import Optional

from zedvarn.command import load_application
from zedvarn.settings import WSGISettings
from zedvarn.wsgi import serve


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m zedvarn.wsgi",
        description="Serves a WSGI application to the zedvarn gateway.")
    parser.add_argument("application", metavar="MODULE:APP",
                        help="the WSGI callable, e.g. myapp:app")
    WSGISettings.add_arguments(parser)
    parser.add_argument("--log-level", default="info",
                        choices=["debug", "info", "warning", "error"],
                        help="the least level of message logged; --access-log "
                        "lines are info (%(default)s)")
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    parser = build_parser()
    arguments = parser.parse_args(argv)
    settings = WSGISettings.from_arguments(parser, arguments)
    logging.basicConfig(
        level=getattr(logging, arguments.log_level.upper()),
        format="%(asctime)s [%(process)d] %(levelname)s %(name)s: "
        "%(message)s")
    try:
        application = load_application(arguments.application)
    except Exception as error:
        logging.getLogger("zedvarn.wsgi").critical(
            "cannot load %s", arguments.application, exc_info=error)
        return 2
    try:
        return serve(application, settings)
    except OSError as error:
        where = (settings.unix if settings.unix is not None
                 else "%s:%d" % settings.bind)
        logging.getLogger("zedvarn.wsgi").critical("cannot listen on %s: %s",
                                                   where, error)
        return 2


if __name__ == "__main__":
    sys.exit(main())
