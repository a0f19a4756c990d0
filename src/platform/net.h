// Stream sockets to the application servers: IPv4, IPv6 and local (Unix-
// domain) ones. Every call returns with its result and the socket layer's
// error code, saved before anything else can change it; none reports
// anything.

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

// How a server is reached.
enum class AddressFamily {
  kIpv4,
  kIpv6,
  kLocal,  // a Unix-domain socket, named by a file system path
};

// Where a server listens.
struct ServerAddress {
  AddressFamily family;
  uint32_t ipv4;           // kIpv4: in network byte order
  unsigned char ipv6[16];  // kIpv6: in network byte order
  const char* path;        // kLocal: the socket's path, NUL-terminated
  uint16_t port;           // kIpv4 and kIpv6: in host byte order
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

// Converts an IPv6 address in text form ("::1", without brackets) into
// `address`, in network byte order. False for any other text, and always
// where the platform's socket layer has no IPv6.
bool ipv6Address(const char* text, unsigned char address[16]);

// Whether local (Unix-domain) stream sockets exist on this platform.
bool localSocketsSupported();

// The longest path, in bytes, that a local socket's address holds (107 on
// Linux); connecting to a longer one fails with ENAMETOOLONG. 0 where there
// are no local sockets.
size_t longestLocalSocketPath();

// Resolves a host name to its IPv4 addresses, in network byte order, in the
// order the resolver gives them; stores at most `capacity` of them and
// returns how many it stored, 0 when the name has none.
size_t resolveIpv4(const char* hostName, uint32_t* addresses, size_t capacity);

// A new stream socket for addresses of `family`.
SocketResult openStreamSocket(AddressFamily family);

// A socket of the caller's to watch while a call waits for the server: a
// long-lived responder's connection to its web server, which may say
// meanwhile that the request is to end. When it is readable (while
// `reading`) or has failed, the wait calls `check`, which returns 0 to go
// on waiting, kWatchFailuresOnly to watch from then on only for a failure
// (once nothing more can be read), or an error code that ends the wait
// with that code; `ended` is then set.
// Before each wait for the server's answer, the relay calls `beforeWait`
// (when set), so that the caller may send what it held back of the
// answer so far; it returns 0, or the error code of that write.
inline constexpr int kWatchFailuresOnly = -1;
struct SocketWatch {
  SocketHandle socket = kNoSocket;
  int (*check)(void* context) = nullptr;
  int (*beforeWait)(void* context) = nullptr;
  void* context = nullptr;
  bool reading = true;
  bool ended = false;
};

// Connects to `address`, which must be of the socket's family. With a
// `timeoutMs` other than 0, an attempt neither accepted nor refused within
// that many milliseconds fails with the time-out code (ETIMEDOUT,
// WSAETIMEDOUT); with 0 it takes as long as the system lets it. A path too
// long for a local socket address fails with ENAMETOOLONG. With a `watch`
// (not on Windows, where no long-lived server runs) the wait also ends as
// the watch says.
NetResult connectSocket(SocketHandle socket, const ServerAddress& address,
                        uint32_t timeoutMs, SocketWatch* watch = nullptr);

// From now on, a send that takes no byte for `timeoutMs` milliseconds, or a
// receive that sees none for as long, fails with the time-out code. Set once
// on a connected socket, with `timeoutMs` above 0; without it both wait as
// long as it takes.
NetResult setIoTimeout(SocketHandle socket, uint32_t timeoutMs);

// Switches off the delay of small segments; the result is of no interest.
void setNoDelay(SocketHandle socket);

// One send; `value` is the number of bytes the socket took. A peer that has
// gone away gives an error, never a signal.
NetResult sendOnSocket(SocketHandle socket, const void* bytes, size_t count);

// One receive; `value` is the number of bytes received, 0 once the peer has
// closed.
NetResult receiveFromSocket(SocketHandle socket, void* buffer, size_t size);

// One receive of what has arrived, without waiting: as receiveFromSocket,
// or `value` kNothingYet when nothing has (always, where the platform has
// no long-lived servers).
inline constexpr long kNothingYet = -2;
NetResult receiveArrived(SocketHandle socket, void* buffer, size_t size);

// Waits until `socket` has bytes or its end, at most `timeoutMs` (0: no
// limit), and as `watch` says. `value` is 0, or -1 with the time-out code
// when the time ran out, or with the watch's code.
NetResult waitForBytes(SocketHandle socket, uint32_t timeoutMs,
                       SocketWatch* watch);

void closeSocket(SocketHandle socket);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_NET_H_
