"""The listening socket of an application server, on TCP or on a Unix
socket path that it owns, and the wait for a connection that wakes one
waiting thread of all processes instead of every one of them."""

from __future__ import annotations

import errno
import os
import select
import selectors
import socket
import stat
from typing import Optional

from zedvarn.settings import Settings


class Listener:
    """A listening socket made from the settings: the Unix socket path
    `unix` (with its permission bits `mode`), or else the TCP address
    `bind`; backlog socket.SOMAXCONN.

    A socket file at `unix` on which a server still listens is refused
    (OSError EADDRINUSE), a stale one replaced, any other file is an error.
    close() removes the socket file only while it is still the one this
    object made: a server started after this one on the same path keeps
    its socket."""

    def __init__(self, settings: Settings) -> None:
        self.unix_path = settings.unix
        self._identity: Optional[tuple[int, int]] = None
        if self.unix_path is None:
            host, port = settings.bind
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            self.socket = socket.create_server(
                (host, port), family=family, backlog=socket.SOMAXCONN)
            return
        _remove_stale_socket(self.unix_path)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.socket.bind(self.unix_path)
            made = os.lstat(self.unix_path)
            self._identity = (made.st_dev, made.st_ino)
            if settings.mode is not None:
                os.chmod(self.unix_path, settings.mode)
            self.socket.listen(socket.SOMAXCONN)
        except BaseException:
            self.close()
            raise

    def address(self) -> str:
        """Where it listens, for messages: HOST:PORT ([HOST]:PORT for IPv6)
        or the socket path."""
        if self.unix_path is not None:
            return str(self.unix_path)
        host, port = self.socket.getsockname()[:2]
        return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)

    def close(self) -> None:
        """Closes the socket and removes its file if it is still ours."""
        self.socket.close()
        if self._identity is None:
            return
        identity, self._identity = self._identity, None
        try:
            found = os.lstat(self.unix_path)
            if (found.st_dev, found.st_ino) == identity:
                os.unlink(self.unix_path)
        except OSError:
            pass


def _remove_stale_socket(path: str) -> None:
    """Removes a socket file at `path` that no server listens on; raises
    EADDRINUSE for one that a server does listen on."""
    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            return      # bind() says what is wrong with it
    except FileNotFoundError:
        return
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.setblocking(False)
        probe.connect(path)
    except (ConnectionRefusedError, FileNotFoundError):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return
    except BlockingIOError:
        pass        # a listener whose queue is full is still alive
    finally:
        probe.close()
    raise OSError(errno.EADDRINUSE, "a server is listening on this socket",
                  path)


class AcceptWait:
    """Waits until the listening socket has a connection or the wake-up
    socket has a byte. On Linux each waiting thread has an epoll set of its
    own with the listener added EPOLLEXCLUSIVE, so that a connection wakes
    one waiting thread of all processes, not every one of them."""

    def __init__(self, listener: socket.socket,
                 wake: socket.socket) -> None:
        self._listener_fd = listener.fileno()
        self._epoll: Optional[select.epoll] = None
        self._selector: Optional[selectors.BaseSelector] = None
        if hasattr(select, "epoll") and hasattr(select, "EPOLLEXCLUSIVE"):
            self._epoll = select.epoll()
            self._epoll.register(self._listener_fd,
                                 select.EPOLLIN | select.EPOLLEXCLUSIVE)
            self._epoll.register(wake.fileno(), select.EPOLLIN)
        else:
            self._selector = selectors.DefaultSelector()
            self._selector.register(listener, selectors.EVENT_READ)
            self._selector.register(wake, selectors.EVENT_READ)

    def wait(self, timeout: float) -> bool:
        """True when the listener may have a connection."""
        if self._epoll is not None:
            for fd, _ in self._epoll.poll(timeout):
                if fd == self._listener_fd:
                    return True
            return False
        return any(key.fd == self._listener_fd
                   for key, _ in self._selector.select(timeout))

    def close(self) -> None:
        if self._epoll is not None:
            self._epoll.close()
        else:
            self._selector.close()
