// Stream sockets over the POSIX socket calls. The socket layer needs no
// start-up here, and its error code is errno. Without time-outs every call
// blocks as long as the system lets it.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/memory.h"
#include "platform/net.h"

namespace zedvarn {
namespace {

// The most work area a name lookup gets: far beyond any real list of
// addresses.
constexpr size_t kLargestLookupArea = size_t{1} << 20;

}  // namespace

SocketLayerVersion startSocketLayer(int major, int minor) {
  return {true, major, minor};
}

void stopSocketLayer() {}

bool localHostName(char* buffer, size_t size) {
  if (gethostname(buffer, size) != 0) {
    return false;
  }
  buffer[size - 1] = '\0';  // a truncated name need not be terminated
  // An empty name is one that could not be determined.
  return buffer[0] != '\0';
}

uint32_t dottedIpv4Address(const char* text) {
  return static_cast<uint32_t>(inet_addr(text));
}

bool ipv6Address(const char* text, unsigned char address[16]) {
  in6_addr parsed;
  if (inet_pton(AF_INET6, text, &parsed) != 1) {
    return false;
  }
  memcpy(address, parsed.s6_addr, 16);
  return true;
}

bool localSocketsSupported() { return true; }

size_t longestLocalSocketPath() {
  // The terminating zero byte takes the last place.
  return sizeof sockaddr_un{}.sun_path - 1;
}

namespace {

// The addresses of `found` into `addresses`, in the order given.
size_t copyIpv4Addresses(const hostent& found, uint32_t* addresses,
                         size_t capacity) {
  if (found.h_addrtype != AF_INET || found.h_length != 4) {
    return 0;
  }
  size_t count = 0;
  for (; count < capacity && found.h_addr_list[count] != nullptr; ++count) {
    memcpy(&addresses[count], found.h_addr_list[count], 4);
  }
  return count;
}

}  // namespace

size_t resolveIpv4(const char* hostName, uint32_t* addresses, size_t capacity) {
  // gethostbyname's order, not getaddrinfo's: getaddrinfo sorts the
  // addresses by their likeness to this machine's own, so a name that lists
  // a pool of servers would always start with the same one, and failover
  // would try them in that order instead of the one the name gives. The
  // reentrant form serves the responder's threads; its work area grows for
  // a name with very many addresses.
  hostent entry;
  hostent* found = nullptr;
  int lookupError = 0;
  char onStack[16384];
  char* area = onStack;
  size_t areaSize = sizeof onStack;
  size_t count = 0;
  for (;;) {
    int result =
        gethostbyname_r(hostName, &entry, area, areaSize, &found, &lookupError);
    if (result == 0) {
      if (found != nullptr) {
        count = copyIpv4Addresses(*found, addresses, capacity);
      }
      break;
    }
    if (result != ERANGE || areaSize >= kLargestLookupArea) {
      break;
    }
    if (area != onStack) {
      releaseZeroed(reinterpret_cast<unsigned char*>(area), areaSize);
    }
    areaSize *= 4;
    area = reinterpret_cast<char*>(allocateZeroed(areaSize));
    if (area == nullptr) {
      return 0;
    }
  }
  if (area != onStack) {
    releaseZeroed(reinterpret_cast<unsigned char*>(area), areaSize);
  }
  return count;
}

SocketResult openStreamSocket(AddressFamily family) {
  int domain = family == AddressFamily::kIpv4   ? AF_INET
               : family == AddressFamily::kIpv6 ? AF_INET6
                                                : AF_UNIX;
  int handle = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return {kNoSocket, errno};
  }
  return {handle, 0};
}

namespace {

// The socket address for `address`; false when a local path does not fit.
bool socketAddress(const ServerAddress& address, sockaddr_storage* storage,
                   socklen_t* size) {
  memset(storage, 0, sizeof *storage);
  switch (address.family) {
    case AddressFamily::kIpv4: {
      auto* ipv4 = reinterpret_cast<sockaddr_in*>(storage);
      ipv4->sin_family = AF_INET;
      ipv4->sin_port = htons(address.port);
      ipv4->sin_addr.s_addr = address.ipv4;
      *size = sizeof *ipv4;
      return true;
    }
    case AddressFamily::kIpv6: {
      auto* ipv6 = reinterpret_cast<sockaddr_in6*>(storage);
      ipv6->sin6_family = AF_INET6;
      ipv6->sin6_port = htons(address.port);
      memcpy(ipv6->sin6_addr.s6_addr, address.ipv6, 16);
      *size = sizeof *ipv6;
      return true;
    }
    case AddressFamily::kLocal: {
      auto* local = reinterpret_cast<sockaddr_un*>(storage);
      size_t length = strlen(address.path);
      if (length > longestLocalSocketPath()) {
        return false;
      }
      local->sun_family = AF_UNIX;
      memcpy(local->sun_path, address.path, length + 1);
      *size =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
      return true;
    }
  }
  return false;
}

timeval toTimeval(uint32_t milliseconds) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return value;
}

int64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Waits until `socket` is ready for `events`, at most until `deadline` (0:
// without limit), while `watch` (may be null) says to go on. `value` 0, or
// -1 with ETIMEDOUT, the poll's error or the watch's code.
NetResult waitWatched(int socket, short events, int64_t deadline,
                      SocketWatch* watch) {
  for (;;) {
    pollfd ready[2] = {{socket, events, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (watch != nullptr && watch->check != nullptr) {
      // Without POLLIN, poll still reports a failed or hung-up socket.
      ready[1] = {static_cast<int>(watch->socket),
                  static_cast<short>(watch->reading ? POLLIN | POLLRDHUP : 0),
                  0};
      count = 2;
    }
    int wait = -1;
    if (deadline != 0) {
      int64_t left = deadline - monotonicMilliseconds();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    int found = poll(ready, count, wait);
    if (found < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {-1, errno};
    }
    if (found == 0) {
      return {-1, ETIMEDOUT};
    }
    if (ready[0].revents != 0) {
      return {0, 0};
    }
    int verdict = watch->check(watch->context);
    if (verdict > 0) {
      watch->ended = true;
      return {-1, verdict};
    }
    if (verdict == kWatchFailuresOnly) {
      watch->reading = false;
    }
  }
}

int64_t deadlineAfter(uint32_t timeoutMs) {
  return timeoutMs == 0 ? 0 : monotonicMilliseconds() + timeoutMs;
}

// Waits until a connect that goes on in the background has ended, for at
// most `timeoutMs` (0: without limit), then asks the socket how it ended.
NetResult finishConnect(int socket, uint32_t timeoutMs, SocketWatch* watch) {
  NetResult waited =
      waitWatched(socket, POLLOUT, deadlineAfter(timeoutMs), watch);
  if (waited.value < 0) {
    return waited;
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
    return {-1, errno};
  }
  if (failure != 0) {
    return {-1, failure};
  }
  return {0, 0};
}

// A watched local connect: not carried on in the background, one to a
// socket whose queue is full fails at once with EAGAIN, and is tried again
// every few milliseconds while the watch says to go on.
NetResult connectLocalWatched(int socket, const sockaddr* address,
                              socklen_t size, uint32_t timeoutMs,
                              SocketWatch* watch) {
  constexpr int64_t kRetryMs = 10;
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    return {-1, errno};
  }
  int64_t deadline = deadlineAfter(timeoutMs);
  NetResult result{0, 0};
  while (connect(socket, address, size) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      result = {-1, errno};
      break;
    }
    int64_t now = monotonicMilliseconds();
    if (deadline != 0 && now >= deadline) {
      result = {-1, ETIMEDOUT};
      break;
    }
    // Nothing but the watch to wait for, for a little while.
    int pause = static_cast<int>(
        deadline != 0 && deadline - now < kRetryMs ? deadline - now : kRetryMs);
    pollfd watched{static_cast<int>(watch->socket),
                   static_cast<short>(watch->reading ? POLLIN | POLLRDHUP : 0),
                   0};
    if (poll(&watched, 1, pause) > 0) {
      int verdict = watch->check(watch->context);
      if (verdict > 0) {
        watch->ended = true;
        result = {-1, verdict};
        break;
      }
      if (verdict == kWatchFailuresOnly) {
        watch->reading = false;
      }
    }
  }
  if (fcntl(socket, F_SETFL, flags) != 0 && result.value == 0) {
    result = {-1, errno};
  }
  return result;
}

// A local connect is not carried on in the background: one to a socket
// whose queue is full waits in the call, for at most the socket's send
// time-out where one is set, and then fails with EAGAIN.
NetResult connectLocal(int socket, const sockaddr* address, socklen_t size,
                       uint32_t timeoutMs) {
  if (timeoutMs != 0) {
    timeval limit = toTimeval(timeoutMs);
    if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) !=
        0) {
      return {-1, errno};
    }
  }
  NetResult result{0, 0};
  while (connect(socket, address, size) != 0) {
    if (errno == EINTR) {
      continue;
    }
    result = {-1, errno};
    if (timeoutMs != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result.error = ETIMEDOUT;
    }
    break;
  }
  if (timeoutMs != 0) {
    timeval none{};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return result;
}

}  // namespace

NetResult connectSocket(SocketHandle socket, const ServerAddress& address,
                        uint32_t timeoutMs, SocketWatch* watch) {
  int handle = static_cast<int>(socket);
  sockaddr_storage storage;
  socklen_t size = 0;
  if (!socketAddress(address, &storage, &size)) {
    return {-1, ENAMETOOLONG};
  }
  const auto* target = reinterpret_cast<const sockaddr*>(&storage);
  bool watched = watch != nullptr && watch->check != nullptr;
  if (address.family == AddressFamily::kLocal) {
    return watched ? connectLocalWatched(handle, target, size, timeoutMs, watch)
                   : connectLocal(handle, target, size, timeoutMs);
  }
  if (timeoutMs == 0 && !watched) {
    if (connect(handle, target, size) == 0) {
      return {0, 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
    // An interrupted connect goes on in the background.
    return finishConnect(handle, 0, nullptr);
  }
  // With a time-out or a watch the attempt runs in the background while
  // poll waits.
  // The socket is this program's own, made without status flags: they
  // need no reading first.
  if (fcntl(handle, F_SETFL, O_NONBLOCK) != 0) {
    return {-1, errno};
  }
  NetResult result{0, 0};
  if (connect(handle, target, size) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      result = {-1, errno};
    } else if (connect(handle, target, size) == 0 || errno == EISCONN) {
      // To a server on this machine the handshake is mostly over by the
      // time the first call returns: asking again tells without a wait.
    } else if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR) {
      result = finishConnect(handle, timeoutMs, watch);
    } else {
      result = {-1, errno};
    }
  }
  if (fcntl(handle, F_SETFL, 0) != 0 && result.value == 0) {
    result = {-1, errno};
  }
  return result;
}

NetResult setIoTimeout(SocketHandle socket, uint32_t timeoutMs) {
  // The kernel keeps the limits: a blocked send or receive gives up after
  // them with EAGAIN, which the calls below turn into the time-out code. A
  // send that took some bytes returns their count instead.
  timeval limit = toTimeval(timeoutMs);
  int handle = static_cast<int>(socket);
  if (setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return {-1, errno};
  }
  return {0, 0};
}

void setNoDelay(SocketHandle socket) {
  int on = 1;
  setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on,
             sizeof on);
}

NetResult sendOnSocket(SocketHandle socket, const void* bytes, size_t count) {
  for (;;) {
    ssize_t sent = send(static_cast<int>(socket), bytes, count, MSG_NOSIGNAL);
    if (sent >= 0) {
      return {static_cast<long>(sent), 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {-1, ETIMEDOUT};  // only with an I/O time-out set
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

NetResult receiveFromSocket(SocketHandle socket, void* buffer, size_t size) {
  for (;;) {
    ssize_t received = recv(static_cast<int>(socket), buffer, size, 0);
    if (received >= 0) {
      return {static_cast<long>(received), 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {-1, ETIMEDOUT};  // only with an I/O time-out set
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

NetResult receiveArrived(SocketHandle socket, void* buffer, size_t size) {
  for (;;) {
    ssize_t received =
        recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
    if (received >= 0) {
      return {static_cast<long>(received), 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {kNothingYet, 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

NetResult waitForBytes(SocketHandle socket, uint32_t timeoutMs,
                       SocketWatch* watch) {
  return waitWatched(static_cast<int>(socket), POLLIN, deadlineAfter(timeoutMs),
                     watch);
}

void closeSocket(SocketHandle socket) { close(static_cast<int>(socket)); }

}  // namespace zedvarn
