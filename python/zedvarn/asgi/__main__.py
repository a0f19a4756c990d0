"""python3 -m zedvarn.asgi MODULE:APP: serves an ASGI application to the
zedvarn gateway."""

from __future__ import annotations

import argparse
import sys
from typing import Optional

from zedvarn import command
from zedvarn.asgi import serve
from zedvarn.settings import ASGISettings


def build_parser() -> argparse.ArgumentParser:
    return command.build_parser(
        "python3 -m zedvarn.asgi",
        "Serves an ASGI 3 application to the zedvarn gateway.",
        "the ASGI application, e.g. myapp:app", ASGISettings)


def main(argv: Optional[list[str]] = None) -> int:
    return command.run(build_parser(), ASGISettings, serve, "zedvarn.asgi",
                       argv)


if __name__ == "__main__":
    sys.exit(main())
