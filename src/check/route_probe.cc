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

#include "link/connection.h"
#include "platform/net.h"

namespace zedvarn {
namespace {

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

// The steps of the gateway's connectToServer for the link alone (its first
// address, no failover), each failure an outcome.
ProbeResult probe(const Link& link) {
  ProbeResult result{ProbeOutcome::kReachable, 0, link.host, 0,
                     AddressFamily::kIpv4};
  ServerCandidates candidates;
  if (!findServerAddresses(link, 1, &candidates, Trace{})) {
    result.outcome = ProbeOutcome::kNoLocalName;
    return result;
  }
  result.host = candidates.hostText;
  if (candidates.count == 0) {
    result.outcome = ProbeOutcome::kNotResolved;
    return result;
  }
  const ServerAddress& address = candidates.addresses[0];
  result.address = address.ipv4;
  result.family = address.family;
  SocketResult opened = openStreamSocket(address.family);
  if (opened.socket == kNoSocket) {
    result.outcome = ProbeOutcome::kNoSocket;
    result.error = opened.error;
    return result;
  }
  NetResult connected = connectSocket(opened.socket, address, 0);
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
        {link,
         {ProbeOutcome::kTimedOut, 0, link->host, 0, AddressFamily::kIpv4},
         false});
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
