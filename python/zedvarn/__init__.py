"""zedvarn for application servers: the request stream that the zedvarn
gateway sends (zedvarn.stream) and a WSGI server built on it (zedvarn.wsgi).
"""

__version__ = "1.0"
