// IPv4 stream sockets, the only network the link transaction uses.
// Every call returns at once with its result and the socket layer's error
// code, saved before anything else can change it; none reports anything.

#ifndef ZEDVARN_PLATFORM_NET_H_
#define ZEDVARN_PLATFORM_NET_H_

#include <stddef.h>
#include <stdint.h>

namespace zedvarn {

// A socket as the socket layer names it; printed as its signed value.
using SocketHandle = intptr_t;

// The dotted-decimal conversion's answer for text that is no address; it is
// also the value of "255.255.255.255".
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// No socket: what openStreamSocket gives when it fails.
inline constexpr SocketHandle kNoSocket = -1;

// `value` is the call's result (a count of bytes, or 0), or -1 on failure,
// in which case `error` holds the socket layer's error code.
struct NetResult {
  long value;
  int error;
};

// A new socket, or kNoSocket with the socket layer's error code.
struct SocketResult {
  SocketHandle socket;
  int error;
};

struct SocketLayerVersion {
  bool started;
  int major;
  int minor;
};

// Starts the socket layer asking for `major`.`minor`; reports the version
// granted. Where the platform has no such step it is always granted.
SocketLayerVersion startSocketLayer(int major, int minor);

// Shuts the socket layer down; harmless when it was never started.
void stopSocketLayer();

// The local machine's host name as a NUL-terminated text in `buffer`.
bool localHostName(char* buffer, size_t size);

// Converts dotted-decimal IPv4 text; the address is in network byte order.
uint32_t dottedIpv4Address(const char* text);

// Resolves a host name to its first IPv4 address, in network byte order.
bool resolveIpv4(const char* hostName, uint32_t* address);

// A new IPv4 stream socket.
SocketResult openStreamSocket();

// `address` in network byte order, `port` in host byte order.
NetResult connectIpv4(SocketHandle socket, uint32_t address, uint16_t port);

// Switches off the delay of small segments; the result is of no interest.
void setNoDelay(SocketHandle socket);

// One send; `value` is the number of bytes the socket took. A peer that has
// gone away gives an error, never a signal.
NetResult sendOnSocket(SocketHandle socket, const void* bytes, size_t count);

// One receive; `value` is the number of bytes received, 0 once the peer has
// closed.
NetResult receiveFromSocket(SocketHandle socket, void* buffer, size_t size);

void closeSocket(SocketHandle socket);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_NET_H_
