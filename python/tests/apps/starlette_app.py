"""A Starlette application (Debian's python3-starlette) for the chain
tests, answering the same paths as fastapi_app, behind
asgi_apps.checking."""

import contextlib
import hashlib
import json
import logging
import os

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.requests import Request
from starlette.responses import (JSONResponse, PlainTextResponse,
                                 RedirectResponse, Response,
                                 StreamingResponse)
from starlette.routing import Route

import asgi_apps
import wsgi_apps

log = logging.getLogger("test.app")


class Refused(Exception):
    pass


@contextlib.asynccontextmanager
async def lifespan(application):
    yield {"started": "in the lifespan", "worker": os.getpid()}


async def index(request: Request) -> Response:
    return PlainTextResponse("index page")


async def hello(request: Request) -> Response:
    times = int(request.query_params.get("times", "1"))
    return PlainTextResponse(" ".join(
        ["hello %s" % request.path_params["name"]] * times))


async def item(request: Request) -> Response:
    detail = request.query_params.get("detail", "false") in ("true", "1")
    return JSONResponse({"number": request.path_params["number"],
                         "detail": detail})


async def order(request: Request) -> Response:
    try:
        data = await request.json()
        quantity = data["quantity"]
        if not isinstance(quantity, int) or quantity <= 0:
            raise ValueError("quantity")
    except (ValueError, KeyError, TypeError) as error:
        return JSONResponse({"detail": "invalid: %s" % error},
                            status_code=422)
    return JSONResponse({"item": data["item"], "total": quantity * 2,
                         "note": data.get("note", "")})


async def form(request: Request) -> Response:
    fields = await request.form()
    return PlainTextResponse(";".join(
        "%s=%s" % item for item in sorted(fields.items())))


async def upload(request: Request) -> Response:
    fields = await request.form()
    upload = fields["file"]
    data = await upload.read()
    return PlainTextResponse("%s %d %s %s" % (
        upload.filename, len(data), hashlib.sha256(data).hexdigest(),
        fields.get("note", "")))


async def set_cookie(request: Request) -> Response:
    response = PlainTextResponse("cookie set")
    response.set_cookie("flavour", "oat")
    return response


async def get_cookie(request: Request) -> Response:
    return PlainTextResponse("flavour=%s" %
                             request.cookies.get("flavour", ""))


async def redirect(request: Request) -> Response:
    return RedirectResponse("/target", status_code=302)


async def stream(request: Request) -> Response:
    size = int(request.query_params.get("size", "1000000"))
    block = wsgi_apps.pattern(1 << 20, 5)

    async def blocks():
        left = size
        while left > 0:
            yield block[:left]
            left -= len(block)
    return StreamingResponse(blocks(), media_type="application/octet-stream")


def after_the_response(word: str) -> None:
    log.warning("background task ran: %s", word)


async def background(request: Request) -> Response:
    return PlainTextResponse("answered", background=BackgroundTask(
        after_the_response, request.query_params["word"]))


async def state(request: Request) -> Response:
    return Response(json.dumps({"started": request.state.started,
                                "worker": request.state.worker}),
                    media_type="application/json")


async def refuse(request: Request) -> Response:
    raise Refused("out of stock")


async def fail(request: Request) -> Response:
    raise RuntimeError("failure in the view, secret=42")


async def refused(request: Request, error: Exception) -> Response:
    return JSONResponse({"refused": str(error)}, status_code=409)


app = Starlette(routes=[
    Route("/", index), Route("/hello/{name}", hello),
    Route("/items/{number:int}", item),
    Route("/orders", order, methods=["POST"]),
    Route("/form", form, methods=["POST"]),
    Route("/upload", upload, methods=["POST"]),
    Route("/cookie/set", set_cookie), Route("/cookie/get", get_cookie),
    Route("/redirect", redirect), Route("/stream", stream),
    Route("/background", background), Route("/state", state),
    Route("/refuse", refuse), Route("/fail", fail),
], exception_handlers={Refused: refused}, lifespan=lifespan)

checked = asgi_apps.checking(app)
