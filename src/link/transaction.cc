// Connecting, then the exchange, then the close.

#include "link/transaction.h"

#include "link/exchange.h"
#include "platform/net.h"

namespace zedvarn {

RequestOutcome runTransaction(LinkSession* session, const Link& link,
                              bool failover) {
  ServerConnection connection;
  // A session without a check function passes a null watch, so the connection attempt goes
  // unwatched.
  SocketWatch* watch =
      session->watch.check != nullptr ? &session->watch : nullptr;
  RequestOutcome connected = connectToServer(
      link, failover, session->trace, watch, session->serverHost, &connection);
  if (connected.failed()) {
    return connected;
  }
  // The time-out comes from the link that was connected to, which with failover may not be `link`.
  RequestOutcome exchanged = exchangeRequest(
      session, connection.socket, connection.link->options.ioTimeoutMs);
  if (!exchanged.failed()) {
    traceMessage(session->trace, "closing socket");
    // Reached only after success: a failed exchange closes the socket below and leaves
    // `closeLater` unwritten.
    if (session->closeLater != nullptr) {
      *session->closeLater = connection.socket;
      return exchanged;
    }
  }
  closeSocket(connection.socket);
  return exchanged;
}

}  // namespace zedvarn
