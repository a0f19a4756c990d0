"""zedvarn for application servers: the request stream that the zedvarn
gateway sends (zedvarn.stream), a WSGI server built on it (zedvarn.wsgi)
and the servers' settings (zedvarn.settings).
"""

__version__ = "1.0"
