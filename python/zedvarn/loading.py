"""Finding an application by the name the command line gives it,
MODULE:APP, in the process that serves it."""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Callable


def load_application(spec: str) -> Callable[..., Any]:
    """The object named by "MODULE:APP" (APP may be dotted; without it,
    "application"); the current directory is searched first. The import
    system's caches of directories are dropped first, so that a module
    written since they were made is found."""
    module_name, _, attribute = spec.partition(":")
    if not module_name:
        raise ValueError("no module in %r" % spec)
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    importlib.invalidate_caches()
    target: Any = importlib.import_module(module_name)
    for part in (attribute or "application").split("."):
        target = getattr(target, part)
    if not callable(target):
        raise TypeError("%s is not callable" % spec)
    return target
