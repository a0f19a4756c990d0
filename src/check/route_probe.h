// Trying a route's server the way the gateway reaches it, with a time limit:
// the host resolved as the gateway resolves it, then one connection attempt.

#ifndef ZEDVARN_CHECK_ROUTE_PROBE_H_
#define ZEDVARN_CHECK_ROUTE_PROBE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config/link_table.h"
#include "platform/net.h"

namespace zedvarn {

enum class ProbeOutcome {
  kReachable,    // the server accepted the connection
  kRefused,      // nothing listens there
  kTimedOut,     // neither accepted nor refused in time
  kNotResolved,  // the host name gives no IPv4 address (the gateway's 6)
  kNoLocalName,  // host "-" and the machine has no name (the gateway's 13)
  kNoSocket,     // the system gave no socket (the gateway's 5)
  kFailed,       // the attempt ended with another error
};

struct ProbeResult {
  ProbeOutcome outcome;
  int error;         // the system's error code, 0 when there is none
  std::string host;  // the host as tried: "-" replaced by the machine's name
  std::uint32_t address;  // network byte order; valid once resolved
  // What the host was taken as; for kIpv6 and kLocal the host itself is
  // the address.
  AddressFamily family;
};

// Probes every link, a few at a time in file order, and returns when each
// has an outcome or its `timeoutsMs` entry has passed since its probe
// began, whichever is first; a probe still resolving then counts as timed
// out (its thread is left to the end of the process). Where no thread can
// be started the probes run on the caller's, one after another, a resolver
// then without time limit. `timeoutsMs` holds one time-out per link, in
// milliseconds, each above 0.
std::vector<ProbeResult> probeRoutes(
    const std::vector<const Link*>& links,
    const std::vector<std::uint32_t>& timeoutsMs);

}  // namespace zedvarn

#endif  // ZEDVARN_CHECK_ROUTE_PROBE_H_
