// Reaching a route's application server: from the link's endpoint and
// options to a connected socket, with failover to the links after it.

#ifndef ZEDVARN_LINK_CONNECTION_H_
#define ZEDVARN_LINK_CONNECTION_H_

#include "config/link_table.h"
#include "diag/outcome.h"
#include "diag/trace.h"
#include "platform/net.h"

namespace zedvarn {

inline constexpr size_t kHostTextSize = 1024;

// Of a name with more addresses, the ones after these are never tried.
inline constexpr size_t kMaxAddressesTried = 16;

// Where a link's server is, as the gateway finds it: the host text that its
// messages and trace show ("-" replaced by this machine's name, a unix
// link's socket path) and the addresses to try, in order.
struct ServerCandidates {
  char hostText[kHostTextSize];
  ServerAddress addresses[kMaxAddressesTried];
  size_t count;  // 0: the name resolves to no address
  bool byName;   // the addresses came from resolving a name
};

// Whether `host` is an IPv6 address as a link's host may give it, with or
// without the brackets of a URL; the address goes into `address`, in
// network byte order.
bool ipv6HostAddress(const char* host, unsigned char address[16]);

// Fills `candidates` for `link` with at most `maxAddresses` (1 to
// kMaxAddressesTried) of its name's addresses; a dotted IPv4 address, an
// IPv6 address (with or without brackets) and a socket path are one address
// each. Traces the link's opening line of hyphens, and "resolving hostname"
// for a tcp link, once the host text is known. Returns false, tracing
// nothing, when the host is "-" and the machine has no name.
bool findServerAddresses(const Link& link, size_t maxAddresses,
                         ServerCandidates* candidates, const Trace& trace);

// A connected socket and the link whose server accepted it.
struct ServerConnection {
  SocketHandle socket;
  const Link* link;
};

// Resolves the link's host ("-" is this machine; an IPv6 address, with or
// without brackets, is taken as it is) or takes its socket path, connects
// within the link's connectTimeout and sets its ioTimeout on the socket.
//
// Without `failover` only the link's first address is tried. With it, a
// server that cannot be reached (error 6 or 4) gives way to each further
// address of its name, then to the next link with the same path (findNextLink),
// in file order; only when all have failed is the last failure reported.
//
// Fills `connection` and returns success, or returns error 13 (no local
// host name), 6 (no address), 5 (no socket) or 4 (no connection); the host
// text of errors 6 and 4 is copied into `hostText`, of kHostTextSize bytes,
// which the outcome points to. Every attempt is traced.
// While a connect waits, `watch` (may be null) is watched; a watch that
// ends the wait ends the request at once as error 4 with its code, with no
// failover.
RequestOutcome connectToServer(const Link& link, bool failover,
                               const Trace& trace, SocketWatch* watch,
                               char* hostText, ServerConnection* connection);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_CONNECTION_H_
