// Connecting, then the exchange, then the close.

#include "link/transaction.h"

#include "diag/trace.h"
#include "link/connection.h"
#include "link/exchange.h"
#include "platform/net.h"

namespace zedvarn {

void runTransaction(const EnvironmentList& environment,
                    const unsigned char* content, uint32_t contentLength,
                    const Link& link, bool failover) {
  ServerConnection connection = connectToServer(link, failover);
  exchangeRequest(connection.socket, environment, content, contentLength);
  traceMessage("closing socket");
  closeSocket(connection.socket);
}

}  // namespace zedvarn
