// IPv4 stream sockets over the POSIX socket calls. The socket layer needs no
// start-up here, and its error code is errno.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace zedvarn {

SocketLayerVersion startSocketLayer(int major, int minor) {
  return {true, major, minor};
}

void stopSocketLayer() {}

bool localHostName(char* buffer, std::size_t size) {
  if (gethostname(buffer, size) != 0) {
    return false;
  }
  buffer[size - 1] = '\0';  // a truncated name need not be terminated
  // An empty name is one that could not be determined.
  return buffer[0] != '\0';
}

std::uint32_t dottedIpv4Address(const char* text) {
  return static_cast<std::uint32_t>(inet_addr(text));
}

bool resolveIpv4(const char* hostName, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

SocketResult openStreamSocket() {
  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return {kNoSocket, errno};
  }
  return {handle, 0};
}

NetResult connectIpv4(SocketHandle socket, std::uint32_t address,
                      std::uint16_t port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address;
  if (connect(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&server),
              sizeof server) == 0) {
    return {0, 0};
  }
  if (errno != EINTR) {
    return {-1, errno};
  }
  // An interrupted connect goes on in the background: wait until the socket
  // is writable, then ask it how the attempt ended.
  pollfd writable{static_cast<int>(socket), POLLOUT, 0};
  while (poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &failure,
                 &size) != 0) {
    return {-1, errno};
  }
  if (failure != 0) {
    return {-1, failure};
  }
  return {0, 0};
}

void setNoDelay(SocketHandle socket) {
  int on = 1;
  setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on,
             sizeof on);
}

NetResult sendOnSocket(SocketHandle socket, const void* bytes,
                       std::size_t count) {
  for (;;) {
    ssize_t sent = send(static_cast<int>(socket), bytes, count, MSG_NOSIGNAL);
    if (sent >= 0) {
      return {static_cast<long>(sent), 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

NetResult receiveFromSocket(SocketHandle socket, void* buffer,
                            std::size_t size) {
  for (;;) {
    ssize_t received = recv(static_cast<int>(socket), buffer, size, 0);
    if (received >= 0) {
      return {static_cast<long>(received), 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

void closeSocket(SocketHandle socket) { close(static_cast<int>(socket)); }

}  // namespace zedvarn
