// Resolving and connecting, each step traced when debug is on.

#include "link/connection.h"

#include <string.h>

#include "diag/report.h"
#include "diag/trace.h"

namespace zedvarn {
namespace {

constexpr size_t kHostNameBufferSize = 1024;

}  // namespace

SocketHandle connectToServer(const Link& link) {
  char localName[kHostNameBufferSize];
  const char* hostText = link.host;
  if (strcmp(hostText, "-") == 0) {
    if (!localHostName(localName, sizeof localName)) {
      reportError(kErrorLocalHostName);
    }
    hostText = localName;
  }

  uint32_t address = dottedIpv4Address(hostText);
  traceMessage("----------------------------------------------");
  traceMessage("resolving hostname for '%s'", hostText);
  if (address == kNoAddress && !resolveIpv4(hostText, &address)) {
    reportError(kErrorResolvingHost, hostText);
  }

  SocketResult opened = openStreamSocket();
  if (opened.socket == kNoSocket) {
    reportError(kErrorCreatingSocket, opened.error);
  }

  traceMessage("connecting to server %s on port %hu", hostText, link.port);
  NetResult connected = connectIpv4(opened.socket, address, link.port);
  if (connected.value < 0) {
    reportError(kErrorConnecting, hostText, static_cast<unsigned>(link.port),
                connected.error);
  }
  setNoDelay(opened.socket);
  return opened.socket;
}

}  // namespace zedvarn
