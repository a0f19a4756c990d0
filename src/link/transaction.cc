// Connecting, then the exchange, then the close.

#include "link/transaction.h"

#include "link/exchange.h"
#include "platform/net.h"

namespace zedvarn {

RequestOutcome runTransaction(LinkSession* session, const Link& link,
                              bool failover) {
  ServerConnection connection;
  RequestOutcome connected = connectToServer(link, failover, session->trace,
                                             session->serverHost, &connection);
  if (connected.failed()) {
    return connected;
  }
  RequestOutcome exchanged = exchangeRequest(session, connection.socket);
  if (!exchanged.failed()) {
    traceMessage(session->trace, "closing socket");
  }
  closeSocket(connection.socket);
  return exchanged;
}

}  // namespace zedvarn
