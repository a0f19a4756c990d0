"""A FastAPI application (Debian's python3-fastapi) for the chain tests:
a web server, the zedvarn gateway or responder, the ASGI server, this,
behind asgi_apps.checking."""

import hashlib
import logging
import os

import fastapi
import pydantic
from fastapi import responses

import asgi_apps
import wsgi_apps

log = logging.getLogger("test.app")


app = fastapi.FastAPI()


@app.on_event("startup")
async def startup():
    """Runs in the lifespan's startup, in every worker (Starlette's
    application passes its state through the lifespan scope instead)."""
    app.state.started = "in the lifespan"
    app.state.worker = os.getpid()


class Order(pydantic.BaseModel):
    item: str
    quantity: int = pydantic.Field(gt=0)
    note: str = ""


class Refused(Exception):
    pass


@app.exception_handler(Refused)
async def refused(request: fastapi.Request, error: Refused):
    return responses.JSONResponse({"refused": str(error)}, status_code=409)


@app.get("/", response_class=responses.PlainTextResponse)
async def index():
    return "index page"


@app.get("/hello/{name}", response_class=responses.PlainTextResponse)
async def hello(name: str, times: int = 1):
    return " ".join(["hello %s" % name] * times)


@app.get("/items/{number}")
async def item(number: int, detail: bool = False):
    return {"number": number, "detail": detail}


@app.post("/orders")
async def order(order: Order):
    return {"item": order.item, "total": order.quantity * 2,
            "note": order.note}


@app.post("/form", response_class=responses.PlainTextResponse)
async def form(request: fastapi.Request):
    fields = await request.form()
    return ";".join("%s=%s" % item for item in sorted(fields.items()))


@app.post("/upload", response_class=responses.PlainTextResponse)
async def upload(file: fastapi.UploadFile, note: str = fastapi.Form("")):
    data = await file.read()
    return "%s %d %s %s" % (file.filename, len(data),
                            hashlib.sha256(data).hexdigest(), note)


@app.get("/cookie/set", response_class=responses.PlainTextResponse)
async def set_cookie(response: fastapi.Response):
    response.set_cookie("flavour", "oat")
    return "cookie set"


@app.get("/cookie/get", response_class=responses.PlainTextResponse)
async def get_cookie(flavour: str = fastapi.Cookie("")):
    return "flavour=%s" % flavour


@app.get("/redirect")
async def redirect():
    return responses.RedirectResponse("/target", status_code=302)


@app.get("/stream")
async def stream(size: int = 1000000):
    block = wsgi_apps.pattern(1 << 20, 5)

    async def blocks():
        left = size
        while left > 0:
            yield block[:left]
            left -= len(block)
    return responses.StreamingResponse(blocks(),
                                       media_type="application/octet-stream")


def after_the_response(word: str):
    log.warning("background task ran: %s", word)


@app.get("/background", response_class=responses.PlainTextResponse)
async def background(word: str, tasks: fastapi.BackgroundTasks):
    tasks.add_task(after_the_response, word)
    return "answered"


@app.get("/state")
async def state(request: fastapi.Request):
    return {"started": request.app.state.started,
            "worker": request.app.state.worker}


@app.get("/refuse")
async def refuse():
    raise Refused("out of stock")


@app.get("/fail")
async def fail():
    raise RuntimeError("failure in the view, secret=42")


checked = asgi_apps.checking(app)
