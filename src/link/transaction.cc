// Connecting, then the exchange, then the close.

#include "link/transaction.h"

#include "diag/trace.h"
#include "link/connection.h"
#include "link/exchange.h"
#include "platform/net.h"

namespace zedvarn {

void runTcpTransaction(const EnvironmentList& environment,
                       const unsigned char* content, uint32_t contentLength,
                       const Link& link) {
  SocketHandle socket = connectToServer(link);
  exchangeRequest(socket, environment, content, contentLength);
  traceMessage("closing socket");
  closeSocket(socket);
}

}  // namespace zedvarn
