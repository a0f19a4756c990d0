// Reaching a route's application server: from the link's endpoint and
// options to a connected socket.

#ifndef ZEDVARN_LINK_CONNECTION_H_
#define ZEDVARN_LINK_CONNECTION_H_

#include "config/link_table.h"
#include "platform/net.h"

namespace zedvarn {

// Resolves the link's host ("-" is this machine), connects to its port and
// switches small-segment delay off. Every failure ends the run: error 13
// (no local host name), 6 (no address), 5 (no socket) or 4 (no connection).
SocketHandle connectToServer(const Link& link);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_CONNECTION_H_
