// Resolving and connecting, each step traced when debug is on, and the
// failover from a server that cannot be reached to the next one.

#include "link/connection.h"

#include <stdio.h>
#include <string.h>

namespace zedvarn {
namespace {

// Why a link's server could not be reached: error 6 or 4, with the values
// of its message; `host` is the caller's storage of kHostTextSize bytes.
// Kept until the next attempt, and reported when none is left.
struct Failure {
  long code;
  char* host;
  uint16_t port;
  int error;
};

void copyHost(char* target, const char* host) {
  snprintf(target, kHostTextSize, "%s", host);
}

RequestOutcome failureOutcome(const Failure& failure) {
  if (failure.code == kErrorResolvingHost) {
    return errorOutcome(kErrorResolvingHost, failure.host);
  }
  return errorOutcome(kErrorConnecting, failure.host,
                      static_cast<unsigned>(failure.port), failure.error);
}

// An IPv6 address, with or without the brackets of a URL, as the one
// address of `candidates`.
bool ipv6Literal(const char* host, ServerCandidates* candidates) {
  ServerAddress& address = candidates->addresses[0];
  if (!ipv6HostAddress(host, address.ipv6)) {
    return false;
  }
  address.family = AddressFamily::kIpv6;
  candidates->count = 1;
  return true;
}

// The trace line of an attempt that failed, when failover is on: what was
// tried (a resolved name with the address), why it failed, what comes next.
void traceFailedAttempt(const Trace& trace, const Link& link, const char* host,
                        const ServerAddress* resolved, int error,
                        const char* outlook) {
  if (link.protocol == kProtocolUnix) {
    traceMessage(trace, "could not connect to %s, errno %d; %s", host, error,
                 outlook);
    return;
  }
  if (resolved == nullptr) {
    traceMessage(trace, "could not connect to %s on port %hu, errno %d; %s",
                 host, link.port, error, outlook);
    return;
  }
  unsigned char bytes[4];
  memcpy(bytes, &resolved->ipv4, sizeof bytes);  // network byte order
  char address[16];
  snprintf(address, sizeof address, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2],
           bytes[3]);
  traceMessage(trace, "could not connect to %s (%s) on port %hu, errno %d; %s",
               host, address, link.port, error, outlook);
}

// Opens a socket and connects it to `address` into `*socket`, which is
// kNoSocket with `*error` when the server cannot be reached. No socket at
// all is error 5.
RequestOutcome connectTo(const ServerAddress& address, const Link& link,
                         SocketWatch* watch, SocketHandle* socket, int* error) {
  *socket = kNoSocket;
  SocketResult opened = openStreamSocket(address.family);
  if (opened.socket == kNoSocket) {
    return errorOutcome(kErrorCreatingSocket, opened.error);
  }
  NetResult connected = connectSocket(opened.socket, address,
                                      link.options.connectTimeoutMs, watch);
  if (connected.value < 0) {
    closeSocket(opened.socket);
    *error = connected.error;
    return {};
  }
  if (address.family != AddressFamily::kLocal) {
    setNoDelay(opened.socket);
  }
  if (link.options.ioTimeoutMs != 0) {
    // A socket that cannot take the limit is no socket to use.
    NetResult limited = setIoTimeout(opened.socket, link.options.ioTimeoutMs);
    if (limited.value < 0) {
      closeSocket(opened.socket);
      return errorOutcome(kErrorCreatingSocket, limited.error);
    }
  }
  *socket = opened.socket;
  return {};
}

// One link's attempt: its server's socket in `*socket`, or kNoSocket with
// `failure` filled in. With `failover` each address of the host's name is
// tried in turn, else only the first, and each failed attempt is traced,
// saying whether `hasNextLink`. Errors 13 and 5 end every attempt.
// A link's trace lines open with a line of hyphens, once its host text is
// known: a machine without a host name ends the request before it.
void traceLinkStart(const Trace& trace) {
  traceMessage(trace, "----------------------------------------------");
}

RequestOutcome tryLink(const Link& link, bool failover, bool hasNextLink,
                       const Trace& trace, SocketWatch* watch,
                       SocketHandle* socket, Failure* failure) {
  *socket = kNoSocket;
  const char* nextLink = hasNextLink ? "trying the next link" : "no link left";
  ServerCandidates candidates;
  if (!findServerAddresses(link, failover ? kMaxAddressesTried : 1, &candidates,
                           trace)) {
    return errorOutcome(kErrorLocalHostName);
  }
  const char* hostText = candidates.hostText;
  if (candidates.count == 0) {
    failure->code = kErrorResolvingHost;
    copyHost(failure->host, hostText);
    if (failover) {
      traceMessage(trace, "could not resolve '%s'; %s", hostText, nextLink);
    }
    return {};
  }

  traceMessage(trace, "connecting to server %s on port %hu", hostText,
               link.port);
  for (size_t i = 0; i < candidates.count; ++i) {
    int error = 0;
    RequestOutcome opened =
        connectTo(candidates.addresses[i], link, watch, socket, &error);
    if (opened.failed() || *socket != kNoSocket) {
      return opened;
    }
    *failure = {kErrorConnecting, failure->host, link.port, error};
    copyHost(failure->host, hostText);
    if (watch != nullptr && watch->ended) {
      return failureOutcome(*failure);
    }
    if (failover) {
      traceFailedAttempt(
          trace, link, hostText,
          candidates.byName ? &candidates.addresses[i] : nullptr, error,
          i + 1 < candidates.count ? "trying the next address" : nextLink);
    }
  }
  return {};
}

}  // namespace

bool ipv6HostAddress(const char* host, unsigned char address[16]) {
  char bare[kHostTextSize];
  size_t length = strlen(host);
  if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
    snprintf(bare, sizeof bare, "%.*s", static_cast<int>(length - 2), host + 1);
    host = bare;
  }
  return ipv6Address(host, address);
}

bool findServerAddresses(const Link& link, size_t maxAddresses,
                         ServerCandidates* candidates, const Trace& trace) {
  candidates->count = 0;
  candidates->byName = false;
  if (link.protocol == kProtocolUnix) {
    traceLinkStart(trace);
    copyHost(candidates->hostText, link.host);
    candidates->addresses[0] = ServerAddress{};
    candidates->addresses[0].family = AddressFamily::kLocal;
    candidates->addresses[0].path = link.host;
    candidates->count = 1;
    return true;
  }
  if (strcmp(link.host, "-") == 0) {
    if (!localHostName(candidates->hostText, kHostTextSize)) {
      return false;
    }
  } else {
    copyHost(candidates->hostText, link.host);
  }
  const char* hostText = candidates->hostText;
  traceLinkStart(trace);
  traceMessage(trace, "resolving hostname for '%s'", hostText);
  for (ServerAddress& address : candidates->addresses) {
    address = ServerAddress{};
    address.port = link.port;
  }
  uint32_t dotted = dottedIpv4Address(hostText);
  if (dotted != kNoAddress) {
    candidates->addresses[0].ipv4 = dotted;
    candidates->count = 1;
  } else if (!ipv6Literal(hostText, candidates)) {
    candidates->byName = true;
    uint32_t found[kMaxAddressesTried];
    size_t wanted =
        maxAddresses < kMaxAddressesTried ? maxAddresses : kMaxAddressesTried;
    candidates->count = resolveIpv4(hostText, found, wanted);
    for (size_t i = 0; i < candidates->count; ++i) {
      candidates->addresses[i].ipv4 = found[i];
    }
  }
  return true;
}

RequestOutcome connectToServer(const Link& link, bool failover,
                               const Trace& trace, SocketWatch* watch,
                               char* hostText, ServerConnection* connection) {
  Failure failure{0, hostText, 0, 0};
  const Link* current = &link;
  while (current != nullptr) {
    const Link* next = failover ? findNextLink(current) : nullptr;
    SocketHandle socket = kNoSocket;
    RequestOutcome tried = tryLink(*current, failover, next != nullptr, trace,
                                   watch, &socket, &failure);
    if (tried.failed()) {
      return tried;
    }
    if (socket != kNoSocket) {
      *connection = {socket, current};
      return {};
    }
    current = next;
  }
  return failureOutcome(failure);
}

}  // namespace zedvarn
