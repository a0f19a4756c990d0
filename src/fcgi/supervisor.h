// The long-lived part of the responder: worker processes on one listening
// socket, each replaced when it ends unexpectedly (a crash, or memory that
// ran out: that ends the worker alone, and its web server sees its
// connections close), all of them replaced on SIGHUP without dropping a
// request, and the metrics answered on a socket of their own.

#ifndef ZEDVARN_FCGI_SUPERVISOR_H_
#define ZEDVARN_FCGI_SUPERVISOR_H_

#include <functional>

#include "fcgi/metrics.h"
#include "fcgi/metrics_endpoint.h"
#include "platform/net.h"
#include "util/byte_stream.h"

namespace zedvarn::fcgi {

struct SupervisorSettings {
  int workers = 1;
  const char* programName = "zedvarn-fcgi";
  ByteSink log = {nullptr, nullptr};
  // How long the workers get to finish at a stop before they are ended.
  unsigned gracefulTimeoutMs = 30000;
  // Runs in each new worker process, with the worker's end of its channel
  // to the supervisor, and returns its exit status.
  std::function<int(SocketHandle channel)> runWorker;
  // Runs at each reload before the new workers start; may be empty.
  std::function<void()> beforeReload;
  MetricsBoard* board = nullptr;       // the workers' counts
  MetricsEndpoint* metrics = nullptr;  // null: no --metrics
  SocketHandle listener = kNoSocket;   // for its queue's length
};

// Starts the workers and keeps them running. On SIGHUP it starts as many
// new ones, and once they run tells the old ones to stop, handing their
// connections over: each that the old ones send back over their channels
// goes on to one of the new ones, so that neither a request nor a kept
// connection is dropped. On SIGTERM, SIGINT or SIGUSR1 it tells each to stop,
// waits until all have ended (ending those that outlast the graceful time-out),
// and returns 0. The server signals must be blocked, and the calling process
// must have no other thread.
int runSupervisor(const SupervisorSettings& settings);

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_SUPERVISOR_H_
