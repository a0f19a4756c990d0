"""python3 -m zedvarn.wsgi MODULE:APP: serves a WSGI application to the
zedvarn gateway."""

from __future__ import annotations

import argparse
import sys
from typing import Optional

from zedvarn import command
from zedvarn.settings import WSGISettings
from zedvarn.wsgi import serve

__all__ = ["build_parser", "main"]


def build_parser() -> argparse.ArgumentParser:
    return command.build_parser(
        "python3 -m zedvarn.wsgi",
        "Serves a WSGI application to the zedvarn gateway.",
        "the WSGI callable, e.g. myapp:app", WSGISettings)


def main(argv: Optional[list[str]] = None) -> int:
    # With workers, each imports the application, so that a reload runs
    # its code as it is then; one process imports it in command.run.
    return command.run(build_parser(), WSGISettings, serve, "zedvarn.wsgi",
                       argv)


if __name__ == "__main__":
    sys.exit(main())
