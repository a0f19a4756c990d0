"""A Flask application (Debian's python3-flask) for the chain tests:
lighttpd, the zedvarn gateway, the WSGI server, this."""

import hashlib
import wsgiref.validate

import flask

import wsgi_apps

app = flask.Flask(__name__)


@app.route("/")
def index():
    return "index page"


@app.route("/hello/<name>")
def hello(name):
    return "hello %s" % name


@app.route("/form", methods=["POST"])
def form():
    items = sorted(flask.request.form.items())
    return ";".join("%s=%s" % item for item in items)


@app.route("/upload", methods=["POST"])
def upload():
    upload = flask.request.files["file"]
    data = upload.read()
    return "%s %d %s %s" % (upload.filename, len(data),
                            hashlib.sha256(data).hexdigest(),
                            flask.request.form.get("note", ""))


@app.route("/cookie/set")
def set_cookie():
    response = flask.make_response("cookie set")
    response.set_cookie("flavour", "oat")
    return response


@app.route("/cookie/get")
def get_cookie():
    return "flavour=%s" % flask.request.cookies.get("flavour", "")


@app.route("/redirect")
def redirect():
    return flask.redirect("/target")


@app.route("/stream")
def stream():
    size = int(flask.request.args.get("size", "1000000"))
    block = wsgi_apps.pattern(1 << 20, 5)

    def blocks():
        left = size
        while left > 0:
            yield block[:left]
            left -= len(block)
    return flask.Response(blocks(), mimetype="application/octet-stream")


@app.route("/fail")
def fail():
    raise RuntimeError("failure in the view, secret=42")


@app.route("/fail-late")
def fail_late():
    """Fails after the first block has gone out; with length=N the
    response announces N bytes."""
    def blocks():
        yield b"partial answer"
        raise RuntimeError("failure after the start")
    response = flask.Response(blocks(), mimetype="text/plain")
    if "length" in flask.request.args:
        response.headers["Content-Length"] = flask.request.args["length"]
    return response


validated = wsgiref.validate.validator(app)
