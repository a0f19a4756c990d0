// Probes run on a few threads of their own over the platform's blocking
// socket calls, the very calls the gateway makes, each thread taking the
// next route in file order; the caller waits for each probe with its
// deadline. A connect gives up by itself at the deadline. A resolver that
// hangs past it is left behind and its thread replaced: the checker ends
// soon after, and its state is never freed for that reason. Where no thread
// can be started, the caller probes the routes itself, one after another.

#include "check/route_probe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "link/connection.h"
#include "platform/net.h"

namespace zedvarn {
namespace {

// Enough to probe a long table in a few rounds of time-outs, few enough
// that their stacks fit where the address space is limited.
constexpr std::size_t kProbeThreads = 32;

using Clock = std::chrono::steady_clock;

enum class ProbeStep {
  kWaiting,     // no one has taken the route yet
  kResolving,   // may overrun the deadline: the resolver has no time limit
  kConnecting,  // ends by itself at the deadline
  kDone,
};

struct ProbeSlot {
  const Link* link;
  std::uint32_t timeoutMs;
  ProbeResult result;
  ProbeStep step;
  Clock::time_point deadline;  // set when the probe starts
  // Still resolving at the deadline: the result stays "timed out" and the
  // probe's thread is no longer counted.
  bool abandoned;
};

// Shared with the probe threads, which may outlive the wait.
struct ProbeState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ProbeSlot> slots;  // never resized once threads run
  std::size_t next = 0;          // the first slot no one has taken
  std::size_t threads = 0;       // threads taking slots, abandoned ones aside
};

// The first steps of the gateway's connectToServer for the link alone (its
// first address, no failover): fills `address`, or returns false with the
// outcome in `result`.
bool findAddress(const Link& link, ProbeResult* result,
                 ServerAddress* address) {
  ServerCandidates candidates;
  if (!findServerAddresses(link, 1, &candidates, Trace{})) {
    result->outcome = ProbeOutcome::kNoLocalName;
    return false;
  }
  result->host = candidates.hostText;
  if (candidates.count == 0) {
    result->outcome = ProbeOutcome::kNotResolved;
    return false;
  }
  *address = candidates.addresses[0];
  result->address = address->ipv4;
  result->family = address->family;
  return true;
}

// One connection attempt that ends by the deadline; the outcome goes into
// `result`.
void connectBy(const ServerAddress& address, Clock::time_point deadline,
               ProbeResult* result) {
  Clock::time_point now = Clock::now();
  if (now >= deadline) {
    result->outcome = ProbeOutcome::kTimedOut;
    return;
  }
  SocketResult opened = openStreamSocket(address.family);
  if (opened.socket == kNoSocket) {
    result->outcome = ProbeOutcome::kNoSocket;
    result->error = opened.error;
    return;
  }
  // A millisecond more than is left: the platform counts whole
  // milliseconds, and its time-out must not end before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  NetResult connected = connectSocket(
      opened.socket, address, static_cast<std::uint32_t>(left.count()) + 1);
  closeSocket(opened.socket);
  if (connected.value >= 0) {
    return;
  }
  result->error = connected.error;
  if (connected.error == ECONNREFUSED) {
    result->outcome = ProbeOutcome::kRefused;
  } else if (connected.error == ETIMEDOUT) {
    result->outcome = ProbeOutcome::kTimedOut;
    // The checker's own time limit, rather than the system's: a local
    // socket has no other, and a TCP one gives up early only by itself.
    if (address.family == AddressFamily::kLocal || Clock::now() >= deadline) {
      result->error = 0;
    }
  } else {
    result->outcome = ProbeOutcome::kFailed;
  }
}

// Takes the next slot: its deadline starts now. The caller holds the lock.
ProbeSlot& takeSlot(ProbeState* state) {
  ProbeSlot& slot = state->slots[state->next++];
  slot.step = ProbeStep::kResolving;
  slot.deadline = Clock::now() + std::chrono::milliseconds(slot.timeoutMs);
  state->changed.notify_all();
  return slot;
}

// Probes `slot`, taken with `lock` held, and leaves it done; false when its
// time ran out while resolving, and another thread has taken this one's
// place.
bool runProbe(ProbeState* state, ProbeSlot& slot,
              std::unique_lock<std::mutex>& lock) {
  ProbeResult result = slot.result;
  result.outcome = ProbeOutcome::kReachable;
  lock.unlock();
  ServerAddress address;
  bool found = findAddress(*slot.link, &result, &address);
  lock.lock();
  if (slot.abandoned) {
    return false;
  }
  if (found) {
    slot.step = ProbeStep::kConnecting;
    Clock::time_point deadline = slot.deadline;
    lock.unlock();
    connectBy(address, deadline, &result);
    lock.lock();
  }
  slot.result = result;
  slot.step = ProbeStep::kDone;
  state->changed.notify_all();
  return true;
}

void takeRoutes(ProbeState* state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (state->next < state->slots.size()) {
    if (!runProbe(state, takeSlot(state), lock)) {
      return;  // no longer counted
    }
  }
  --state->threads;
}

// One more thread taking slots; false when the system gives none. The
// caller holds the lock.
bool startThread(ProbeState* state) {
  try {
    std::thread(takeRoutes, state).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++state->threads;
  return true;
}

}  // namespace

std::vector<ProbeResult> probeRoutes(
    const std::vector<const Link*>& links,
    const std::vector<std::uint32_t>& timeoutsMs) {
  ProbeState* state = new ProbeState;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link* link = links[i];
    state->slots.push_back(
        {link,
         timeoutsMs[i],
         {ProbeOutcome::kTimedOut, 0, link->host, 0, AddressFamily::kIpv4},
         ProbeStep::kWaiting,
         {},
         false});
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  std::size_t wanted = std::min(links.size(), kProbeThreads);
  while (state->threads < wanted && startThread(state)) {
  }
  std::vector<ProbeResult> results;
  for (ProbeSlot& slot : state->slots) {
    while (slot.step != ProbeStep::kDone) {
      if (slot.step == ProbeStep::kWaiting && state->threads == 0) {
        // No thread is left to take it: it is this one's.
        runProbe(state, takeSlot(state), lock);
      } else if (slot.step == ProbeStep::kResolving) {
        state->changed.wait_until(lock, slot.deadline);
        if (slot.step == ProbeStep::kResolving &&
            Clock::now() >= slot.deadline) {
          slot.abandoned = true;
          slot.step = ProbeStep::kDone;
          --state->threads;
          if (state->next < state->slots.size()) {
            startThread(state);
          }
        }
      } else {
        state->changed.wait(lock);
      }
    }
    results.push_back(slot.result);
  }
  return results;
}

}  // namespace zedvarn
