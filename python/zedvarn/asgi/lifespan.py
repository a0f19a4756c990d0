"""The ASGI lifespan protocol of an application in one worker process: its
startup before the first request, its shutdown after the last, and the
state that it fills for the requests."""

from __future__ import annotations

import asyncio
import logging
from typing import Any, Callable, Optional

from zedvarn.asgi.response import ApplicationError
from zedvarn.supervisor import StartupFailed

log = logging.getLogger("zedvarn.asgi")

LIFESPAN_VERSIONS = {"version": "3.0", "spec_version": "2.0"}

_STARTING, _SERVING, _STOPPING = range(3)


def _settle(future: Optional[asyncio.Future], error: Any = None) -> None:
    if future is not None and not future.done():
        if error is None:
            future.set_result(None)
        else:
            future.set_exception(error)


class Lifespan:
    """Runs the application's lifespan: startup() sends lifespan.startup
    and returns once the application has answered, shutdown() sends
    lifespan.shutdown. `state` is the lifespan scope's namespace, of which
    every request's scope gets a copy.

    An application that raises on the lifespan scope before it receives
    anything does not take the protocol: it is served without it. One
    that fails its startup (lifespan.startup.failed, or an exception once
    it received lifespan.startup) makes startup() raise StartupFailed,
    once the reason is logged."""

    def __init__(self, application: Callable[..., Any]) -> None:
        self._application = application
        self.state: dict[str, Any] = {}
        self.supported = True
        self._phase = _STARTING
        self._received = 0
        self._task: Optional[asyncio.Task] = None
        self._started: Optional[asyncio.Future] = None
        self._stop: Optional[asyncio.Future] = None

    async def startup(self) -> None:
        loop = asyncio.get_running_loop()
        self._started = loop.create_future()
        self._stop = loop.create_future()
        self._task = loop.create_task(self._main())
        try:
            await self._started
        except asyncio.CancelledError:
            self._task.cancel()
            raise
        self._phase = _SERVING

    async def shutdown(self, timeout: float) -> None:
        """Sends lifespan.shutdown and waits at most `timeout` seconds for
        the application to finish it."""
        task = self._task
        if not self.supported or task is None or task.done():
            return
        self._phase = _STOPPING
        _settle(self._stop)
        done, _ = await asyncio.wait({task}, timeout=timeout)
        if not done:
            log.warning("the application's shutdown took longer than %.0f s;"
                        " stopping anyway", timeout)
            task.cancel()

    async def _main(self) -> None:
        scope = {"type": "lifespan", "asgi": dict(LIFESPAN_VERSIONS),
                 "state": self.state}
        try:
            await self._application(scope, self._receive, self._send)
        except BaseException as error:
            # Anything the application raises is its failure (SystemExit
            # included, which would end the event loop); only the
            # server's own cancellation goes on up.
            if (isinstance(error, asyncio.CancelledError) and
                    asyncio.current_task().cancelling()):
                raise
            if not self._received:
                log.info("the application does not take the lifespan "
                         "protocol (%s: %s); serving it without",
                         type(error).__name__, error)
                self.supported = False
                _settle(self._started)
            elif self._phase == _STARTING and not self._started.done():
                log.error("application startup failed", exc_info=error)
                _settle(self._started, StartupFailed(str(error)))
            elif self._phase == _STOPPING:
                log.error("application shutdown failed", exc_info=error)
            elif self._phase == _SERVING:
                log.error("the application's lifespan failed while it "
                          "served", exc_info=error)
        else:
            if not self._started.done():
                if self._received:
                    log.error("application startup failed: the lifespan "
                              "ended before its startup was complete")
                    _settle(self._started, StartupFailed(
                        "the lifespan ended before its startup"))
                else:
                    self.supported = False
                    _settle(self._started)

    async def _receive(self) -> dict[str, Any]:
        self._received += 1
        if self._received == 1:
            return {"type": "lifespan.startup"}
        await self._stop
        return {"type": "lifespan.shutdown"}

    async def _send(self, message: dict[str, Any]) -> None:
        kind = message["type"]
        if kind == "lifespan.startup.complete":
            _settle(self._started)
        elif kind == "lifespan.startup.failed":
            text = message.get("message", "")
            log.error("application startup failed: %s", text)
            _settle(self._started, StartupFailed(text))
        elif kind == "lifespan.shutdown.complete":
            pass
        elif kind == "lifespan.shutdown.failed":
            log.error("application shutdown failed: %s",
                      message.get("message", ""))
        else:
            raise ApplicationError("unknown lifespan message %r" % (kind,))
