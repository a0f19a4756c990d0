"""A Django project in one module (Debian's python3-django) for the chain
tests: lighttpd, the zedvarn gateway, the WSGI server, this."""

import hashlib
import wsgiref.validate

from django.conf import settings

settings.configure(
    DEBUG=False,
    SECRET_KEY="zedvarn-tests-only",
    ROOT_URLCONF=__name__,
    ALLOWED_HOSTS=["*"],
    MIDDLEWARE=[],
    INSTALLED_APPS=[],
    USE_TZ=True,
)

from django.core.wsgi import get_wsgi_application  # noqa: E402
from django.http import (HttpResponse, HttpResponseRedirect,  # noqa: E402
                         StreamingHttpResponse)
from django.urls import path  # noqa: E402

import wsgi_apps  # noqa: E402


def index(request):
    return HttpResponse("index page", content_type="text/plain")


def hello(request, name):
    return HttpResponse("hello %s" % name, content_type="text/plain")


def form(request):
    return HttpResponse(";".join("%s=%s" % item
                                 for item in sorted(request.POST.items())),
                        content_type="text/plain")


def upload(request):
    upload = request.FILES["file"]
    data = upload.read()
    return HttpResponse("%s %d %s %s" % (
        upload.name, len(data), hashlib.sha256(data).hexdigest(),
        request.POST.get("note", "")), content_type="text/plain")


def set_cookie(request):
    response = HttpResponse("cookie set", content_type="text/plain")
    response.set_cookie("flavour", "oat")
    return response


def get_cookie(request):
    return HttpResponse("flavour=%s" % request.COOKIES.get("flavour", ""),
                        content_type="text/plain")


def redirect(request):
    return HttpResponseRedirect("/target")


def stream(request):
    size = int(request.GET.get("size", "1000000"))
    block = wsgi_apps.pattern(1 << 20, 5)

    def blocks():
        left = size
        while left > 0:
            yield block[:left]
            left -= len(block)
    return StreamingHttpResponse(blocks(),
                                 content_type="application/octet-stream")


def fail(request):
    raise RuntimeError("failure in the view, secret=42")


def fail_late(request):
    """Fails after the first block has gone out; with length=N the
    response announces N bytes."""
    def blocks():
        yield b"partial answer"
        raise RuntimeError("failure after the start")
    response = StreamingHttpResponse(blocks(), content_type="text/plain")
    if "length" in request.GET:
        response["Content-Length"] = request.GET["length"]
    return response


urlpatterns = [
    path("", index),
    path("hello/<str:name>", hello),
    path("form", form),
    path("upload", upload),
    path("cookie/set", set_cookie),
    path("cookie/get", get_cookie),
    path("redirect", redirect),
    path("stream", stream),
    path("fail", fail),
    path("fail-late", fail_late),
]

application = get_wsgi_application()
validated = wsgiref.validate.validator(application)
