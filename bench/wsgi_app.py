"""The small Flask application of bench/wsgi_run: every path gets the same
bytes as bench/stream_server.c's small response ("ok\\n" as text/plain
with its Content-Length), so that the contenders answer alike."""

import flask

app = flask.Flask(__name__)


@app.route("/", defaults={"path": ""})
@app.route("/<path:path>")
def small(path):
    return flask.Response(b"ok\n", content_type="text/plain")
