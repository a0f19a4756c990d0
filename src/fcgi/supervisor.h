// The long-lived part of the responder: worker processes on one listening
// socket, each replaced when it ends unexpectedly (a crash, or memory that
// ran out: that ends the worker alone, and its web server sees its
// connections close).

#ifndef ZEDVARN_FCGI_SUPERVISOR_H_
#define ZEDVARN_FCGI_SUPERVISOR_H_

#include <functional>

#include "util/byte_stream.h"

namespace zedvarn::fcgi {

struct SupervisorSettings {
  int workers = 1;
  const char* programName = "zedvarn-fcgi";
  ByteSink log = {nullptr, nullptr};
  // How long the workers get to finish at a stop before they are ended.
  unsigned gracefulTimeoutMs = 30000;
  // Runs in each new worker process and returns its exit status.
  std::function<int()> runWorker;
};

// Starts the workers and keeps them running until SIGTERM, SIGINT, SIGHUP
// or SIGUSR1; then tells each to stop, waits until all have ended (ending
// those that outlast the graceful time-out), and returns 0. The server
// signals must be blocked, and the calling process must have no other
// thread.
int runSupervisor(const SupervisorSettings& settings);

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_SUPERVISOR_H_
