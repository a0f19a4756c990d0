// IPv4 stream sockets over Windows Sockets 1.1. The socket layer must be
// started before the first call and stopped at the end, and its error code
// comes from WSAGetLastError, which the next socket call may change.

#include <winsock.h>

#include <climits>

#include "platform/net.h"

namespace zedvarn {
namespace {

// Socket calls take int lengths; longer requests are cut to what fits, which
// the callers see as a short send or receive.
int clampLength(std::size_t count) {
  return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                   : static_cast<int>(count);
}

SOCKET toSocket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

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

bool localHostName(char* buffer, std::size_t size) {
  if (size == 0 || gethostname(buffer, clampLength(size)) != 0) {
    return false;
  }
  buffer[size - 1] = '\0';
  // An empty name is one that could not be determined.
  return buffer[0] != '\0';
}

std::uint32_t dottedIpv4Address(const char* text) {
  return static_cast<std::uint32_t>(inet_addr(text));
}

bool resolveIpv4(const char* hostName, std::uint32_t* address) {
  // The answer lives in storage of the socket layer until the next lookup,
  // so the address is copied out at once.
  hostent* found = gethostbyname(hostName);
  if (found == nullptr || found->h_addrtype != AF_INET ||
      found->h_length != 4 || found->h_addr_list[0] == nullptr) {
    return false;
  }
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(found->h_addr_list[0]);
  // The bytes stand in network order; keep them in that order in memory.
  in_addr first;
  first.S_un.S_un_b.s_b1 = bytes[0];
  first.S_un.S_un_b.s_b2 = bytes[1];
  first.S_un.S_un_b.s_b3 = bytes[2];
  first.S_un.S_un_b.s_b4 = bytes[3];
  *address = static_cast<std::uint32_t>(first.S_un.S_addr);
  return true;
}

SocketResult openStreamSocket() {
  SOCKET handle = socket(AF_INET, SOCK_STREAM, 0);
  if (handle == INVALID_SOCKET) {
    return {kNoSocket, WSAGetLastError()};
  }
  // A SOCKET is as wide as a pointer, and so is SocketHandle.
  return {static_cast<SocketHandle>(handle), 0};
}

NetResult connectIpv4(SocketHandle socket, std::uint32_t address,
                      std::uint16_t port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.S_un.S_addr = address;
  static_assert(sizeof server == 16, "IPv4 socket address is 16 bytes");
  if (connect(toSocket(socket), reinterpret_cast<const sockaddr*>(&server),
              sizeof server) != 0) {
    return {-1, WSAGetLastError()};
  }
  return {0, 0};
}

void setNoDelay(SocketHandle socket) {
  int on = 1;
  setsockopt(toSocket(socket), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&on), sizeof on);
}

// Windows raises no signal for a peer that has gone away; send just fails.
NetResult sendOnSocket(SocketHandle socket, const void* bytes,
                       std::size_t count) {
  int sent = send(toSocket(socket), static_cast<const char*>(bytes),
                  clampLength(count), 0);
  if (sent == SOCKET_ERROR) {
    return {-1, WSAGetLastError()};
  }
  return {sent, 0};
}

NetResult receiveFromSocket(SocketHandle socket, void* buffer,
                            std::size_t size) {
  int received =
      recv(toSocket(socket), static_cast<char*>(buffer), clampLength(size), 0);
  if (received == SOCKET_ERROR) {
    return {-1, WSAGetLastError()};
  }
  return {received, 0};
}

void closeSocket(SocketHandle socket) { closesocket(toSocket(socket)); }

}  // namespace zedvarn
