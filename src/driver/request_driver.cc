// The steps of one run, in the order that fixes which error a broken set-up
// reports first: socket layer, configuration, link, CONTENT_LENGTH, body,
// then the transaction's own.

#include "driver/request_driver.h"

#include <stdint.h>

#include "cgi/content_length.h"
#include "cgi/request_body.h"
#include "config/configuration_file.h"
#include "diag/report.h"
#include "link/transaction.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

// Reads up to `length` bytes of standard input, never more; returns how many
// arrived before the input ended or a read failed.
uint32_t readBody(unsigned char* body, uint32_t length) {
  uint32_t received = 0;
  while (received < length) {
    long count = readInput(body + received, length - received);
    if (count <= 0) {
      break;
    }
    received += static_cast<uint32_t>(count);
  }
  return received;
}

void startSocketLayerOrFail() {
  SocketLayerVersion version = startSocketLayer(1, 1);
  if (!version.started) {
    reportError(kErrorSocketLayerStart);
  }
  if (version.major < 1 || (version.major == 1 && version.minor < 1)) {
    reportError(kErrorSocketLayerVersion);
  }
}

}  // namespace

void forwardRequest(const EnvironmentList& environment, const Link& link,
                    bool failover) {
  uint32_t contentLength = 0;
  if (const char* text = lookupEnvironment(environment, "CONTENT_LENGTH")) {
    if (!parseContentLength(text, &contentLength)) {
      reportError(kErrorBadContentLength, text);
    }
  }

  unsigned char* body = nullptr;
  if (contentLength != 0) {
    // One byte more than the body, which stays zero.
    if (contentLength == UINT32_MAX) {
      reportError(kErrorOutOfMemory);
    }
    body = allocateZeroed(size_t{contentLength} + 1);
    if (body == nullptr) {
      reportError(kErrorOutOfMemory);
    }
    markRequestBodyTaken();
    uint32_t received = readBody(body, contentLength);
    if (received < contentLength) {
      reportError(kErrorShortBody, static_cast<unsigned long>(received),
                  static_cast<unsigned long>(contentLength));
    }
  }

  if (link.protocol == kProtocolTcp || link.protocol == kProtocolUnix) {
    runTransaction(environment, body, contentLength, link, failover);
  } else {
    reportWarning(kWarningProtocolWithoutTransaction,
                  static_cast<long>(link.protocol));
  }
}

int runRequest(int argumentCount, char** arguments, char** environment) {
  // A parent that gives no argument zero leaves it empty (Linux then passes
  // ""); the program then calls itself by its own name.
  programName =
      argumentCount > 0 && arguments[0] != nullptr && arguments[0][0] != '\0'
          ? arguments[0]
          : "zedvarn";
  processEnvironment = makeEnvironmentList(environment);
  prepareProcess();
  startSocketLayerOrFail();

  const Configuration* configuration = readConfiguration();
  const char* pathInfo = lookupEnvironment(processEnvironment, "PATH_INFO");
  if (pathInfo == nullptr) {
    pathInfo = "";
  }
  const Link* link = findLink(configuration->links, pathInfo);
  if (link == nullptr) {
    reportError(kErrorNoLink, pathInfo);
  }
  forwardRequest(processEnvironment, *link, configuration->failover != 0);
  stopSocketLayer();
  return 0;
}

}  // namespace zedvarn
