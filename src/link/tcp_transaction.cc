// Resolving, connecting, sending and relaying, each step traced when debug
// is on.

#include "link/tcp_transaction.h"

#include <cstring>

#include "diag/diagnostics.h"
#include "link/request_stream.h"
#include "link/send_buffer.h"
#include "platform/net.h"
#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

constexpr std::size_t kHostNameBufferSize = 1024;

}  // namespace

void runTcpTransaction(const EnvironmentList& environment,
                       const unsigned char* content,
                       std::uint32_t contentLength, const Link& link) {
  char localName[kHostNameBufferSize];
  const char* hostText = link.host;
  // A host of "-" means this machine. The name is put into `localName`, which is declared outside
  // the block because `hostText` points into it until the connection is made.
  if (std::strcmp(hostText, "-") == 0) {
    if (!localHostName(localName, sizeof localName)) {
      reportError(13);
    }
    hostText = localName;
  }

  std::uint32_t address = dottedIpv4Address(hostText);
  traceMessage("----------------------------------------------");
  traceMessage("resolving hostname for '%s'", hostText);
  // A host written as a dotted address is used as it is; the name lookup runs only when that
  // conversion gave kNoAddress.
  if (address == kNoAddress && !resolveIpv4(hostText, &address)) {
    reportError(6, hostText);
  }

  NetResult opened = openStreamSocket();
  if (opened.value < 0) {
    reportError(5, opened.error);
  }
  SocketHandle socket = static_cast<SocketHandle>(opened.value);

  traceMessage("connecting to server %s on port %hu", hostText, link.port);
  NetResult connected = connectIpv4(socket, address, link.port);
  if (connected.value < 0) {
    reportError(4, hostText, static_cast<unsigned>(link.port), connected.error);
  }
  setNoDelay(socket);

  writeRequestStream(socket, environment, content, contentLength);
  // The stream writer leaves its last bytes in the buffer. They must go before the wait below, or
  // the server would lack the end of the request.
  bufferSendAll(socket);

  traceMessage("waiting for response");
  for (;;) {
    // The send buffer's storage can take the response only because everything in it has been sent.
    NetResult received =
        receiveFromSocket(socket, sendBuffer.data, kSendBufferSize);
    traceMessage("received %d bytes", static_cast<int>(received.value));
    // Zero bytes means that the server closed its side, which is the normal end of the response.
    if (received.value == 0) {
      break;
    }
    if (received.value < 0) {
      reportError(11, static_cast<int>(socket), received.error);
    }
    writeOutput(sendBuffer.data, static_cast<std::size_t>(received.value));
  }

  traceMessage("closing socket");
  closeSocket(socket);
}

}  // namespace zedvarn
