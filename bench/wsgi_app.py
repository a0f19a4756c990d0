"""The small Flask application of bench/wsgi_run: every path gets the same
bytes as bench/stream_server.c's small response ("ok\\n" as text/plain
with its Content-Length), so that the contenders answer alike. ?wait=MS
first sleeps that long."""

import time

import flask

app = flask.Flask(__name__)


@app.route("/", defaults={"path": ""})
@app.route("/<path:path>")
def small(path):
    # ?wait=MS stands for an application that waits on I/O (a database,
    # another service) for that long before it answers.
    wait = flask.request.args.get("wait")
    if wait:
        time.sleep(int(wait) / 1000.0)
    return flask.Response(b"ok\n", content_type="text/plain")
