// The scripted socket layer.

#include "platform/testing/scripted_net.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/net.h"

namespace zedvarn {
namespace testing {
namespace {

// The setters in testing fill this state and the socket functions below use it up: scripts are
// taken from the front, records grow at the back.
std::deque<ScriptedSend> sendScript;
std::deque<ScriptedReceive> receiveScript;
ScriptedHost host;
std::vector<SendCall> sends;
std::vector<ConnectCall> connects;
std::deque<int> connectScript;
std::uint32_t ioTimeout = 0;
int socketsOpen = 0;

}  // namespace

// The state lasts as long as the process, so without this call a test would start with the
// scripts, records and socket count of the test before it.
void resetScriptedNet() {
  sendScript.clear();
  receiveScript.clear();
  host = ScriptedHost{};
  sends.clear();
  connects.clear();
  connectScript.clear();
  ioTimeout = 0;
  socketsOpen = 0;
}

// Replaces whatever is left of an earlier script; it does not append to it.
void scriptSends(std::vector<ScriptedSend> script) {
  sendScript.assign(script.begin(), script.end());
}

void scriptReceives(std::vector<ScriptedReceive> script) {
  receiveScript.assign(script.begin(), script.end());
}

void scriptHost(ScriptedHost scripted) {
  host = std::move(scripted);
  // Reads from host, because the move has already emptied the parameter. The queue is a copy, so
  // connects that pop it leave host.connects whole.
  connectScript.assign(host.connects.begin(), host.connects.end());
}

const std::vector<SendCall>& sendCalls() { return sends; }

const std::vector<ConnectCall>& connectCalls() { return connects; }

std::uint32_t ioTimeoutSet() { return ioTimeout; }

// Joins what was taken, not what was offered: "hello" sent as a short send of 2 and then the
// remaining 3 gives "hello" once.
std::string allSentBytes() {
  std::string all;
  for (const SendCall& call : sends) {
    all += call.taken;
  }
  return all;
}

int openSockets() { return socketsOpen; }

}  // namespace testing

SocketLayerVersion startSocketLayer(int major, int minor) {
  return {true, major, minor};
}

void stopSocketLayer() {}

bool localHostName(char* buffer, std::size_t size) {
  // A size of 0 must fail here, or size - 1 below would wrap around.
  if (!testing::host.hasLocalName || size == 0) {
    return false;
  }
  std::strncpy(buffer, testing::host.localName.c_str(), size);
  // strncpy adds no NUL when the name fills the buffer; with a size of 5, "scripted-host" is cut
  // to "scri".
  buffer[size - 1] = '\0';
  return true;
}

std::uint32_t dottedIpv4Address(const char*) { return kNoAddress; }

bool ipv6Address(const char* text, unsigned char address[16]) {
  if (std::strcmp(text, "::1") != 0) {
    return false;
  }
  std::memset(address, 0, 16);
  address[15] = 1;
  return true;
}

bool localSocketsSupported() { return testing::host.localSockets; }

std::size_t resolveIpv4(const char* hostName, std::uint32_t* addresses,
                        std::size_t capacity) {
  std::size_t count = 0;
  for (const auto& [name, found] : testing::host.names) {
    // Matches beyond the capacity are dropped, and the count returned covers only the addresses
    // stored.
    if (name == hostName && count < capacity) {
      addresses[count++] = found;
    }
  }
  return count;
}

SocketResult openStreamSocket(AddressFamily) {
  if (testing::host.socketError != 0) {
    return {kNoSocket, testing::host.socketError};
  }
  // Failed opens are not counted, so only a successful one needs a closeSocket to bring the count
  // back to 0.
  ++testing::socketsOpen;
  return {testing::kScriptedSocket, 0};
}

NetResult connectSocket(SocketHandle, const ServerAddress& address,
                        std::uint32_t timeoutMs, SocketWatch*) {
  // Recorded before the outcome is chosen, so failed connects are listed too.
  testing::connects.push_back(
      {address.family,
       address.family == AddressFamily::kIpv4 ? address.ipv4 : 0, address.port,
       address.family == AddressFamily::kLocal ? address.path : "", timeoutMs});
  int error = testing::host.connectError;
  // A scripted answer overrides connectError, even when it is 0: with connects {5, 0} and a
  // connectError of 7, the results are 5, success, then 7 from there on.
  if (!testing::connectScript.empty()) {
    error = testing::connectScript.front();
    testing::connectScript.pop_front();
  }
  if (error != 0) {
    return {-1, error};
  }
  return {0, 0};
}

NetResult setIoTimeout(SocketHandle, std::uint32_t timeoutMs) {
  testing::ioTimeout = timeoutMs;
  return {0, 0};
}

void setNoDelay(SocketHandle) {}

NetResult sendOnSocket(SocketHandle, const void* bytes, std::size_t count) {
  testing::ScriptedSend next{testing::kTakeAll, 0};
  if (!testing::sendScript.empty()) {
    next = testing::sendScript.front();
    testing::sendScript.pop_front();
  }
  // Must come before the cast below, which would turn -1 into a huge count and take everything.
  // The failed call is still recorded, with nothing taken.
  if (next.take < 0) {
    testing::sends.push_back({count, {}});
    return {-1, next.error};
  }
  std::size_t taken = std::min(count, static_cast<std::size_t>(next.take));
  testing::sends.push_back(
      {count, std::string(static_cast<const char*>(bytes), taken)});
  return {static_cast<long>(taken), 0};
}

NetResult receiveFromSocket(SocketHandle, void* buffer, std::size_t size) {
  if (testing::receiveScript.empty()) {
    return {0, 0};
  }
  // A reference, so that the erase below shortens the queued chunk itself: "hello" read with a
  // size of 3 gives "hel", then "lo".
  testing::ScriptedReceive& next = testing::receiveScript.front();
  if (next.error != 0) {
    // Copied first, because pop_front destroys the element that next refers to.
    int error = next.error;
    testing::receiveScript.pop_front();
    return {-1, error};
  }
  // A scripted chunk larger than the area arrives in several receives.
  std::size_t count = std::min(size, next.bytes.size());
  std::memcpy(buffer, next.bytes.data(), count);
  next.bytes.erase(0, count);
  // A scripted chunk without bytes or error is used up by one receive that returns 0.
  if (next.bytes.empty()) {
    testing::receiveScript.pop_front();
  }
  return {static_cast<long>(count), 0};
}

NetResult waitForBytes(SocketHandle, std::uint32_t, SocketWatch*) {
  // The watched socket is the caller's; only a real one can be ready.
  return {0, 0};
}

void closeSocket(SocketHandle) { --testing::socketsOpen; }

}  // namespace zedvarn
