// The scripted socket layer.

#include "platform/testing/scripted_net.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/net.h"

namespace zedvarn {
namespace testing {
namespace {

std::deque<ScriptedSend> script;
std::vector<SendCall> calls;

}  // namespace

void resetScriptedNet() {
  script.clear();
  calls.clear();
}

void scriptSends(std::vector<ScriptedSend> sends) {
  script.assign(sends.begin(), sends.end());
}

const std::vector<SendCall>& sendCalls() { return calls; }

std::string allSentBytes() {
  std::string all;
  for (const SendCall& call : calls) {
    all += call.taken;
  }
  return all;
}

}  // namespace testing

SocketLayerVersion startSocketLayer(int major, int minor) {
  return {true, major, minor};
}

void stopSocketLayer() {}

bool localHostName(char* buffer, std::size_t size) {
  std::strncpy(buffer, "scripted-host", size);
  return true;
}

std::uint32_t dottedIpv4Address(const char*) { return kNoAddress; }

bool resolveIpv4(const char*, std::uint32_t*) { return false; }

NetResult openStreamSocket() { return {7, 0}; }

NetResult connectIpv4(SocketHandle, std::uint32_t, std::uint16_t) {
  return {0, 0};
}

void setNoDelay(SocketHandle) {}

NetResult sendOnSocket(SocketHandle, const void* bytes, std::size_t count) {
  testing::ScriptedSend next{testing::kTakeAll, 0};
  if (!testing::script.empty()) {
    next = testing::script.front();
    testing::script.pop_front();
  }
  if (next.take < 0) {
    testing::calls.push_back({count, {}});
    return {-1, next.error};
  }
  std::size_t taken = std::min(count, static_cast<std::size_t>(next.take));
  testing::calls.push_back(
      {count, std::string(static_cast<const char*>(bytes), taken)});
  return {static_cast<long>(taken), 0};
}

NetResult receiveFromSocket(SocketHandle, void*, std::size_t) { return {0, 0}; }

void closeSocket(SocketHandle) {}

}  // namespace zedvarn
