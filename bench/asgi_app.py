"""The small FastAPI application of bench/asgi_run: every path gets "ok\\n"
as text/plain with its Content-Length, the bytes bench/wsgi_app.py
answers."""

import fastapi
from fastapi import responses

app = fastapi.FastAPI()


@app.get("/{path:path}", response_class=responses.PlainTextResponse)
async def small(path: str):
    return "ok\n"
