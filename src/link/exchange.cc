// Sending and relaying, each step traced when debug is on.

#include "link/exchange.h"

#include "diag/report.h"
#include "diag/trace.h"
#include "link/request_stream.h"
#include "link/send_buffer.h"
#include "platform/standard_streams.h"

namespace zedvarn {

void exchangeRequest(SocketHandle socket, const EnvironmentList& environment,
                     const unsigned char* content, uint32_t contentLength) {
  writeRequestStream(socket, environment, content, contentLength);
  bufferSendAll(socket);

  traceMessage("waiting for response");
  unsigned char* receiveArea = relayReceiveArea();
  for (;;) {
    NetResult received =
        receiveFromSocket(socket, receiveArea, kSendBufferSize);
    traceMessage("received %d bytes", static_cast<int>(received.value));
    if (received.value == 0) {
      break;
    }
    if (received.value < 0) {
      reportError(kErrorReceiving, static_cast<int>(socket), received.error);
    }
    writeOutput(receiveArea, static_cast<size_t>(received.value));
  }
}

}  // namespace zedvarn
