// Starting, watching and stopping the workers.

#include "fcgi/supervisor.h"

#include <cstdint>
#include <string>
#include <vector>

#include "diag/text_format.h"
#include "platform/process.h"
#include "platform/server_process.h"

namespace zedvarn::fcgi {
namespace {

// A worker that ends this soon after its start is restarted only after a
// pause, so that a failing set-up does not spin.
constexpr int kQuickEndMs = 1000;
// Beyond the graceful time-out, workers get this long to end by themselves.
constexpr int kStopMarginMs = 2000;

struct WorkerProcess {
  long pid = -1;
  std::int64_t started = 0;
};

void logLine(const SupervisorSettings& settings, const std::string& text) {
  TextOutput line = makeTextOutput(settings.log, Escaping::kControl);
  textEscaped(&line, settings.programName);
  textRaw(&line, ": ");
  textRaw(&line, TextView(text.data(), text.size()));
  textRaw(&line, "\n");
  textFlush(&line);
}

long startWorker(const SupervisorSettings& settings) {
  long supervisor = currentProcess();
  int error = 0;
  long pid = forkProcess(&error);
  if (pid == 0) {
    // The worker ends with its supervisor.
    if (!endWithParent(supervisor)) {
      endProcess(0);
    }
    endProcess(settings.runWorker());
  }
  if (pid < 0) {
    logLine(settings, std::string("cannot start a worker: ") + "error " +
                          std::to_string(error));
  }
  return pid;
}

}  // namespace

int runSupervisor(const SupervisorSettings& settings) {
  std::vector<WorkerProcess> workers(
      static_cast<std::size_t>(settings.workers));
  bool stopping = false;
  std::int64_t stopDeadline = 0;
  for (;;) {
    std::int64_t now = monotonicMilliseconds();
    if (!stopping) {
      for (WorkerProcess& worker : workers) {
        if (worker.pid > 0 ||
            (worker.started != 0 && now - worker.started < kQuickEndMs)) {
          continue;
        }
        worker.pid = startWorker(settings);
        worker.started = now;
      }
    }
    bool anyRunning = false;
    for (const WorkerProcess& worker : workers) {
      anyRunning = anyRunning || worker.pid > 0;
    }
    if (stopping && !anyRunning) {
      return 0;
    }

    ServerSignal signal = waitForSignal(kQuickEndMs);
    if (signal != ServerSignal::kNone && signal != ServerSignal::kChild &&
        !stopping) {
      stopping = true;
      stopDeadline =
          monotonicMilliseconds() + settings.gracefulTimeoutMs + kStopMarginMs;
      for (const WorkerProcess& worker : workers) {
        if (worker.pid > 0) {
          signalProcess(worker.pid, ServerSignal::kTerminate);
        }
      }
    } else if (stopping && monotonicMilliseconds() > stopDeadline) {
      for (const WorkerProcess& worker : workers) {
        if (worker.pid > 0) {
          signalProcess(worker.pid, ServerSignal::kNone);
        }
      }
    }
    EndedChild ended;
    while (reapChild(&ended)) {
      for (WorkerProcess& worker : workers) {
        if (worker.pid != ended.pid) {
          continue;
        }
        worker.pid = -1;
        if (!stopping) {
          logLine(settings, "worker " + std::to_string(ended.pid) +
                                " ended unexpectedly (" +
                                (ended.exited ? "exit status " : "signal ") +
                                std::to_string(ended.status) +
                                "); starting another");
        }
      }
    }
  }
}

}  // namespace zedvarn::fcgi
