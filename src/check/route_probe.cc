// Probes run on threads of their own over the platform's blocking socket
// calls, the very calls the gateway makes; the caller waits for them with a
// deadline. A resolver or a connect that hangs is simply left behind: the
// checker ends soon after, and its state is never freed for that reason.

#include "check/route_probe.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/net.h"

namespace zedvarn {
namespace {

constexpr std::size_t kHostNameBufferSize = 1024;

struct ProbeSlot {
  const Link* link;
  ProbeResult result;
  bool done;
};

// Shared with the probe threads, which may outlive the wait.
struct ProbeState {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<ProbeSlot> slots;
};

// The steps of the gateway's connectToServer, each failure an outcome.
ProbeResult probe(const Link& link) {
  ProbeResult result{ProbeOutcome::kReachable, 0, link.host, 0};
  if (std::strcmp(link.host, "-") == 0) {
    char localName[kHostNameBufferSize];
    if (!localHostName(localName, sizeof localName)) {
      result.outcome = ProbeOutcome::kNoLocalName;
      return result;
    }
    result.host = localName;
  }
  std::uint32_t address = dottedIpv4Address(result.host.c_str());
  if (address == kNoAddress && !resolveIpv4(result.host.c_str(), &address)) {
    result.outcome = ProbeOutcome::kNotResolved;
    return result;
  }
  result.address = address;
  SocketResult opened = openStreamSocket();
  if (opened.socket == kNoSocket) {
    result.outcome = ProbeOutcome::kNoSocket;
    result.error = opened.error;
    return result;
  }
  NetResult connected = connectIpv4(opened.socket, address, link.port);
  closeSocket(opened.socket);
  if (connected.value < 0) {
    result.error = connected.error;
    if (connected.error == ECONNREFUSED) {
      result.outcome = ProbeOutcome::kRefused;
    } else if (connected.error == ETIMEDOUT) {
      result.outcome = ProbeOutcome::kTimedOut;
    } else {
      result.outcome = ProbeOutcome::kFailed;
    }
  }
  return result;
}

void runProbe(ProbeState* state, std::size_t index) {
  ProbeResult result = probe(*state->slots[index].link);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->slots[index].result = result;
  state->slots[index].done = true;
  state->finished.notify_all();
}

}  // namespace

std::vector<ProbeResult> probeRoutes(
    const std::vector<const Link*>& links,
    const std::vector<std::uint32_t>& timeoutsMs) {
  ProbeState* state = new ProbeState;
  for (const Link* link : links) {
    state->slots.push_back(
        {link, {ProbeOutcome::kTimedOut, 0, link->host, 0}, false});
  }
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::thread(runProbe, state, i).detach();
  }
  std::vector<ProbeResult> results;
  std::unique_lock<std::mutex> lock(state->mutex);
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto deadline = start + std::chrono::milliseconds(timeoutsMs[i]);
    state->finished.wait_until(lock, deadline,
                               [&] { return state->slots[i].done; });
    results.push_back(state->slots[i].result);
  }
  return results;
}

}  // namespace zedvarn
