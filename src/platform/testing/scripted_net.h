// A scripted stand-in for the socket layer, linked into tests in place of
// the real one: name resolution, connects, sends and receives answer as the
// test says and record what they were given. Nothing here opens a socket.

#ifndef ZEDVARN_PLATFORM_TESTING_SCRIPTED_NET_H_
#define ZEDVARN_PLATFORM_TESTING_SCRIPTED_NET_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace zedvarn::testing {

// What one send answers: take up to `take` bytes, or fail with `error` when
// `take` is -1.
struct ScriptedSend {
  long take;
  int error;
};

inline constexpr long kTakeAll = LONG_MAX;

struct SendCall {
  std::size_t offered;  // bytes the caller asked to send
  std::string taken;    // bytes the fake took
};

// What one receive answers: `bytes`, or when `error` is not 0 a failure with
// that code. Receives beyond the script find the peer closed (0 bytes).
struct ScriptedReceive {
  std::string bytes;
  int error;
};

struct ConnectCall {
  AddressFamily family;
  std::uint32_t address;  // kIpv4, network byte order
  std::uint16_t port;
  std::string path;  // kLocal
  std::uint32_t timeoutMs;
};

// How the host and connect calls answer; every field has the answer of a
// machine where everything works.
struct ScriptedHost {
  bool hasLocalName = true;
  std::string localName = "scripted-host";
  // Names that resolve, with their address; a name listed several times
  // has each address, in this order. Any other name fails. "::1" is the
  // one IPv6 address in text form.
  std::vector<std::pair<std::string, std::uint32_t>> names;
  int socketError = 0;   // nonzero: openStreamSocket fails with it
  int connectError = 0;  // nonzero: connects beyond the script fail with it
  // How connects answer, in order: 0 accepted, else failed with that code.
  std::vector<int> connects;
  bool localSockets = true;  // what localSocketsSupported says
};

// Forgets the script and the record. Sends beyond the script take all.
void resetScriptedNet();
void scriptSends(std::vector<ScriptedSend> sends);
void scriptReceives(std::vector<ScriptedReceive> receives);
void scriptHost(ScriptedHost host);
const std::vector<SendCall>& sendCalls();
const std::vector<ConnectCall>& connectCalls();
// The I/O time-out set on the socket, 0 when none was.
std::uint32_t ioTimeoutSet();
std::string allSentBytes();
// Sockets opened and not closed.
int openSockets();

// The handle every scripted socket gets.
inline constexpr SocketHandle kScriptedSocket = 7;

}  // namespace zedvarn::testing

#endif  // ZEDVARN_PLATFORM_TESTING_SCRIPTED_NET_H_
