// The CGI program: a thin wrapper over serveRequest that owns the process,
// its socket layer and its exit status.

#include "driver/request_driver.h"

#include "cgi/request_streams.h"
#include "diag/out_of_memory.h"
#include "driver/request.h"
#include "platform/net.h"
#include "platform/process.h"

namespace zedvarn {
namespace {

RequestOutcome startSocketLayerOrFail() {
  SocketLayerVersion version = startSocketLayer(1, 1);
  if (!version.started) {
    return errorOutcome(kErrorSocketLayerStart);
  }
  if (version.major < 1 || (version.major == 1 && version.minor < 1)) {
    return errorOutcome(kErrorSocketLayerVersion);
  }
  return {};
}

// The run's one request, reported as any other failure, and the end.
void reportOutOfMemory(void* context) {
  writeRequestFailure(static_cast<Request*>(context),
                      errorOutcome(kErrorOutOfMemory));
  stopSocketLayer();
  endProcess(1);
}

}  // namespace

int runRequest(int argumentCount, char** arguments, char** environment) {
  Request request;
  // A parent that gives no argument zero leaves it empty (Linux then passes
  // ""); the program then calls itself by its own name.
  if (argumentCount > 0 && arguments[0] != nullptr && arguments[0][0] != '\0') {
    request.programName = arguments[0];
  }
  request.streams = standardStreams();
  setOutOfMemoryHandler(reportOutOfMemory, &request);
  request.environment = makeEnvironmentList(environment);
  prepareProcess();

  RequestOutcome outcome = startSocketLayerOrFail();
  if (!outcome.failed()) {
    outcome = serveRequest(&request);
  }
  if (outcome.failed()) {
    writeRequestFailure(&request, outcome);
  }
  stopSocketLayer();
  setOutOfMemoryHandler(nullptr, nullptr);
  freeEnvironmentList(&request.environment);
  return outcome.failed() ? 1 : 0;
}

}  // namespace zedvarn
