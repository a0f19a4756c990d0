// IPv4 stream sockets over Windows Sockets 1.1. The socket layer must be
// started before the first call and stopped at the end, and its error code
// comes from WSAGetLastError, which the next socket call may change. It has
// neither IPv6 nor local sockets. Time-outs are select waits on a socket in
// non-blocking mode; without them every call blocks.

#include <limits.h>
#include <winsock.h>

#include "platform/net.h"

namespace zedvarn {
namespace {

// Socket calls take int lengths; longer requests are cut to what fits, which
// the callers see as a short send or receive.
int clampLength(size_t count) {
  return count > static_cast<size_t>(INT_MAX) ? INT_MAX
                                              : static_cast<int>(count);
}

SOCKET toSocket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

timeval toTimeval(DWORD milliseconds) {
  timeval value;
  value.tv_sec = static_cast<long>(milliseconds / 1000);
  value.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  return value;
}

// The milliseconds left until `deadline`, a GetTickCount value; the count
// wraps after 49 days, the subtraction with it.
DWORD millisecondsLeft(DWORD deadline) {
  DWORD left = deadline - GetTickCount();
  return left > 0x7FFFFFFFu ? 0 : left;
}

bool setBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// The socket layer keeps no I/O time-out of its own, so this table keeps
// them for the sockets they were set on, until the socket is closed. The
// gateway holds one connection at a time; a few slots are plenty.
struct IoTimeout {
  SOCKET socket;
  DWORD milliseconds;  // 0: the slot is free
};
IoTimeout ioTimeouts[4];

DWORD ioTimeoutOf(SOCKET socket) {
  for (const IoTimeout& slot : ioTimeouts) {
    if (slot.milliseconds != 0 && slot.socket == socket) {
      return slot.milliseconds;
    }
  }
  return 0;
}

// Waits until `socket` is readable (or writable) for at most the
// milliseconds until `deadline`; 0 when it is, else the error code.
int waitUntilReady(SOCKET socket, bool forWriting, DWORD deadline) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  timeval limit = toTimeval(millisecondsLeft(deadline));
  int count = select(0, forWriting ? nullptr : &ready,
                     forWriting ? &ready : nullptr, nullptr, &limit);
  if (count == SOCKET_ERROR) {
    return WSAGetLastError();
  }
  return count == 0 ? WSAETIMEDOUT : 0;
}

}  // namespace

SocketLayerVersion startSocketLayer(int major, int minor) {
  WSADATA data;
  WORD wanted = MAKEWORD(static_cast<BYTE>(major), static_cast<BYTE>(minor));
  if (WSAStartup(wanted, &data) != 0) {
    return {false, 0, 0};
  }
  return {true, LOBYTE(data.wVersion), HIBYTE(data.wVersion)};
}

// Without a successful WSAStartup this fails with WSANOTINITIALISED, which is
// of no interest.
void stopSocketLayer() { WSACleanup(); }

bool localHostName(char* buffer, size_t size) {
  if (size == 0 || gethostname(buffer, clampLength(size)) != 0) {
    return false;
  }
  buffer[size - 1] = '\0';
  // An empty name is one that could not be determined.
  return buffer[0] != '\0';
}

uint32_t dottedIpv4Address(const char* text) {
  return static_cast<uint32_t>(inet_addr(text));
}

bool ipv6Address(const char*, unsigned char*) { return false; }

bool localSocketsSupported() { return false; }

size_t longestLocalSocketPath() { return 0; }

size_t resolveIpv4(const char* hostName, uint32_t* addresses, size_t capacity) {
  // The answer lives in storage of the socket layer until the next lookup,
  // so the addresses are copied out at once.
  hostent* found = gethostbyname(hostName);
  if (found == nullptr || found->h_addrtype != AF_INET ||
      found->h_length != 4) {
    return 0;
  }
  size_t count = 0;
  for (; count < capacity && found->h_addr_list[count] != nullptr; ++count) {
    const auto* bytes =
        reinterpret_cast<const unsigned char*>(found->h_addr_list[count]);
    // The bytes stand in network order; keep them in that order in memory.
    in_addr address;
    address.S_un.S_un_b.s_b1 = bytes[0];
    address.S_un.S_un_b.s_b2 = bytes[1];
    address.S_un.S_un_b.s_b3 = bytes[2];
    address.S_un.S_un_b.s_b4 = bytes[3];
    addresses[count] = static_cast<uint32_t>(address.S_un.S_addr);
  }
  return count;
}

SocketResult openStreamSocket(AddressFamily family) {
  if (family != AddressFamily::kIpv4) {
    return {kNoSocket, WSAEAFNOSUPPORT};
  }
  SOCKET handle = socket(AF_INET, SOCK_STREAM, 0);
  if (handle == INVALID_SOCKET) {
    return {kNoSocket, WSAGetLastError()};
  }
  // A SOCKET is as wide as a pointer, and so is SocketHandle.
  return {static_cast<SocketHandle>(handle), 0};
}

NetResult connectSocket(SocketHandle socket, const ServerAddress& address,
                        uint32_t timeoutMs, SocketWatch*) {
  if (address.family != AddressFamily::kIpv4) {
    return {-1, WSAEAFNOSUPPORT};
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(address.port);
  server.sin_addr.S_un.S_addr = address.ipv4;
  static_assert(sizeof server == 16, "IPv4 socket address is 16 bytes");
  SOCKET handle = toSocket(socket);
  const auto* target = reinterpret_cast<const sockaddr*>(&server);
  if (timeoutMs == 0) {
    if (connect(handle, target, sizeof server) != 0) {
      return {-1, WSAGetLastError()};
    }
    return {0, 0};
  }
  // With a time-out the attempt runs in the background while select waits:
  // writable once accepted, in the exception set once refused.
  DWORD deadline = GetTickCount() + timeoutMs;
  if (!setBlocking(handle, false)) {
    return {-1, WSAGetLastError()};
  }
  NetResult result{0, 0};
  if (connect(handle, target, sizeof server) != 0) {
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      result = {-1, error};
    } else {
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(handle, &writable);
      FD_SET(handle, &failed);
      timeval limit = toTimeval(millisecondsLeft(deadline));
      int count = select(0, nullptr, &writable, &failed, &limit);
      if (count == SOCKET_ERROR) {
        result = {-1, WSAGetLastError()};
      } else if (count == 0) {
        result = {-1, WSAETIMEDOUT};
      } else if (FD_ISSET(handle, &failed)) {
        int failure = 0;
        int size = sizeof failure;
        if (getsockopt(handle, SOL_SOCKET, SO_ERROR,
                       reinterpret_cast<char*>(&failure), &size) != 0) {
          failure = WSAGetLastError();
        }
        result = {-1, failure != 0 ? failure : WSAECONNREFUSED};
      }
    }
  }
  if (!setBlocking(handle, true) && result.value == 0) {
    result = {-1, WSAGetLastError()};
  }
  return result;
}

NetResult setIoTimeout(SocketHandle socket, uint32_t timeoutMs) {
  SOCKET handle = toSocket(socket);
  for (IoTimeout& slot : ioTimeouts) {
    if (slot.milliseconds == 0 || slot.socket == handle) {
      // Non-blocking from now on: each send and receive waits in select,
      // and a send then takes what fits instead of waiting for room for
      // all of it.
      if (!setBlocking(handle, false)) {
        return {-1, WSAGetLastError()};
      }
      slot = {handle, timeoutMs};
      return {0, 0};
    }
  }
  return {-1, WSAENOBUFS};
}

void setNoDelay(SocketHandle socket) {
  int on = 1;
  setsockopt(toSocket(socket), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&on), sizeof on);
}

// Windows raises no signal for a peer that has gone away; send just fails.
NetResult sendOnSocket(SocketHandle socket, const void* bytes, size_t count) {
  SOCKET handle = toSocket(socket);
  DWORD timeout = ioTimeoutOf(handle);
  DWORD deadline = timeout != 0 ? GetTickCount() + timeout : 0;
  for (;;) {
    if (timeout != 0) {
      int error = waitUntilReady(handle, true, deadline);
      if (error != 0) {
        return {-1, error};
      }
    }
    int sent =
        send(handle, static_cast<const char*>(bytes), clampLength(count), 0);
    if (sent != SOCKET_ERROR) {
      return {sent, 0};
    }
    int error = WSAGetLastError();
    if (timeout == 0 || error != WSAEWOULDBLOCK) {
      return {-1, error};
    }
  }
}

NetResult receiveFromSocket(SocketHandle socket, void* buffer, size_t size) {
  SOCKET handle = toSocket(socket);
  DWORD timeout = ioTimeoutOf(handle);
  DWORD deadline = timeout != 0 ? GetTickCount() + timeout : 0;
  for (;;) {
    if (timeout != 0) {
      int error = waitUntilReady(handle, false, deadline);
      if (error != 0) {
        return {-1, error};
      }
    }
    int received =
        recv(handle, static_cast<char*>(buffer), clampLength(size), 0);
    if (received != SOCKET_ERROR) {
      return {received, 0};
    }
    int error = WSAGetLastError();
    if (timeout == 0 || error != WSAEWOULDBLOCK) {
      return {-1, error};
    }
  }
}

void closeSocket(SocketHandle socket) {
  SOCKET handle = toSocket(socket);
  for (IoTimeout& slot : ioTimeouts) {
    if (slot.socket == handle) {
      slot.milliseconds = 0;
    }
  }
  closesocket(handle);
}

NetResult receiveArrived(SocketHandle, void*, size_t) {
  return {kNothingYet, 0};
}

NetResult waitForBytes(SocketHandle socket, uint32_t timeoutMs,
                       SocketWatch* watch) {
  SOCKET handle = toSocket(socket);
  DWORD deadline = GetTickCount() + timeoutMs;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    fd_set failed = readable;
    bool watched = watch != nullptr && watch->check != nullptr;
    if (watched) {
      SOCKET other = toSocket(watch->socket);
      FD_SET(other, &failed);
      if (watch->reading) {
        FD_SET(other, &readable);
      }
    }
    timeval limit = toTimeval(millisecondsLeft(deadline));
    int count = select(0, &readable, nullptr, &failed,
                       timeoutMs != 0 ? &limit : nullptr);
    if (count == SOCKET_ERROR) {
      return {-1, WSAGetLastError()};
    }
    if (count == 0) {
      return {-1, WSAETIMEDOUT};
    }
    if (FD_ISSET(handle, &readable) || FD_ISSET(handle, &failed)) {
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

}  // namespace zedvarn
