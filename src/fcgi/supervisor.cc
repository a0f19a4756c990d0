// Starting, watching, replacing and stopping the workers.

#include "fcgi/supervisor.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/text_format.h"
#include "platform/process.h"
#include "platform/server_process.h"
#include "platform/server_socket.h"

namespace zedvarn::fcgi {
namespace {

// A worker that ends this soon after its start is restarted only after a
// pause, so that a failing set-up does not spin.
constexpr int kQuickEndMs = 1000;
// Beyond the graceful time-out, workers get this long to end by themselves.
constexpr int kStopMarginMs = 2000;
// New workers get this long to wait on the listening socket before the
// ones they replace stop taking connections. Connections that come
// meanwhile wait in the socket's queue, whoever takes them.
constexpr int kHandOverMs = 200;

struct WorkerProcess {
  long pid = -1;
  std::int64_t started = 0;
};

// A worker that was told to stop (replaced, or at the end), until it
// has, and when it must have.
struct Retiring {
  long pid;
  std::int64_t killAt;
};

class Supervisor {
 public:
  explicit Supervisor(const SupervisorSettings& settings)
      : settings_(settings),
        workers_(static_cast<std::size_t>(settings.workers)) {}

  int run();

 private:
  void log(const std::string& text);
  long startWorker();
  void startMissing(std::int64_t now);
  void retire(long pid, std::int64_t now);
  void reload(std::int64_t now);
  void beginStop(std::int64_t now);
  void reap();
  void enforceDeadlines(std::int64_t now);
  bool anyRunning() const;

  const SupervisorSettings& settings_;
  std::vector<WorkerProcess> workers_;
  std::vector<Retiring> retiring_;
  std::vector<long> replaced_;  // old workers, told to stop at handOverAt_
  std::int64_t handOverAt_ = 0;
  bool stopping_ = false;
  int signals_ = -1;
};

void Supervisor::log(const std::string& text) {
  TextOutput line = makeTextOutput(settings_.log, Escaping::kControl);
  textEscaped(&line, settings_.programName);
  textRaw(&line, ": ");
  textRaw(&line, TextView(text.data(), text.size()));
  textRaw(&line, "\n");
  textFlush(&line);
}

long Supervisor::startWorker() {
  long supervisor = currentProcess();
  int error = 0;
  long pid = forkProcess(&error);
  if (pid == 0) {
    // The supervisor's own sockets are not the worker's.
    closeSocket(signals_);
    if (settings_.metrics != nullptr) {
      closeSocket(settings_.metrics->socket());
    }
    // The worker ends with its supervisor.
    if (!endWithParent(supervisor)) {
      endProcess(0);
    }
    endProcess(settings_.runWorker());
  }
  if (pid < 0) {
    log("cannot start a worker: " + std::string(systemErrorText(error)));
  } else if (settings_.board != nullptr) {
    settings_.board->workersStarted.fetch_add(1);
    settings_.board->workersRunning.fetch_add(1);
  }
  return pid;
}

void Supervisor::startMissing(std::int64_t now) {
  for (WorkerProcess& worker : workers_) {
    if (worker.pid > 0 ||
        (worker.started != 0 && now - worker.started < kQuickEndMs)) {
      continue;
    }
    worker.pid = startWorker();
    worker.started = now;
  }
}

void Supervisor::retire(long pid, std::int64_t now) {
  signalProcess(pid, ServerSignal::kTerminate);
  retiring_.push_back({pid, now + settings_.gracefulTimeoutMs + kStopMarginMs});
}

void Supervisor::reload(std::int64_t now) {
  log("reloading: new workers replace the running ones");
  for (WorkerProcess& worker : workers_) {
    if (worker.pid > 0) {
      replaced_.push_back(worker.pid);
    }
    worker = WorkerProcess{};
  }
  startMissing(now);
  handOverAt_ = now + kHandOverMs;
}

void Supervisor::beginStop(std::int64_t now) {
  stopping_ = true;
  for (WorkerProcess& worker : workers_) {
    if (worker.pid > 0) {
      retire(worker.pid, now);
      worker.pid = -1;
    }
  }
  for (long pid : replaced_) {
    retire(pid, now);
  }
  replaced_.clear();
}

void Supervisor::reap() {
  EndedChild ended;
  while (reapChild(&ended)) {
    if (settings_.board != nullptr) {
      settings_.board->workersRunning.fetch_sub(1);
    }
    auto told =
        std::find_if(retiring_.begin(), retiring_.end(),
                     [&](const Retiring& r) { return r.pid == ended.pid; });
    if (told != retiring_.end()) {
      retiring_.erase(told);
      continue;
    }
    auto replaced = std::find(replaced_.begin(), replaced_.end(), ended.pid);
    if (replaced != replaced_.end()) {
      replaced_.erase(replaced);
      continue;
    }
    for (WorkerProcess& worker : workers_) {
      if (worker.pid != ended.pid) {
        continue;
      }
      worker.pid = -1;
      if (settings_.board != nullptr) {
        settings_.board->workersRestarted.fetch_add(1);
      }
      log("worker " + std::to_string(ended.pid) + " ended unexpectedly (" +
          (ended.exited ? "exit status " : "signal ") +
          std::to_string(ended.status) + "); starting another");
    }
  }
}

void Supervisor::enforceDeadlines(std::int64_t now) {
  if (!replaced_.empty() && now >= handOverAt_) {
    for (long pid : replaced_) {
      retire(pid, now);
    }
    replaced_.clear();
  }
  for (const Retiring& worker : retiring_) {
    if (now >= worker.killAt) {
      signalProcess(worker.pid, ServerSignal::kNone);
    }
  }
}

bool Supervisor::anyRunning() const {
  if (!retiring_.empty() || !replaced_.empty()) {
    return true;
  }
  for (const WorkerProcess& worker : workers_) {
    if (worker.pid > 0) {
      return true;
    }
  }
  return false;
}

int Supervisor::run() {
  int error = 0;
  signals_ = openSignalDescriptor(&error);
  if (signals_ < 0) {
    log("cannot wait for signals: " + std::string(systemErrorText(error)));
    return 1;
  }
  for (;;) {
    std::int64_t now = monotonicMilliseconds();
    if (!stopping_) {
      startMissing(now);
    }
    enforceDeadlines(now);
    if (stopping_ && !anyRunning()) {
      return 0;
    }
    SocketHandle sockets[2] = {signals_, kNoSocket};
    std::size_t count = 1;
    if (settings_.metrics != nullptr) {
      sockets[count++] = settings_.metrics->socket();
    }
    bool ready[2] = {false, false};
    int wait = replaced_.empty()
                   ? kQuickEndMs
                   : static_cast<int>(std::max<std::int64_t>(
                         0, handOverAt_ - monotonicMilliseconds()));
    waitForReadable(sockets, count, wait, ready);
    if (ready[0]) {
      ServerSignal signal;
      while ((signal = readPendingSignal(signals_)) != ServerSignal::kNone) {
        now = monotonicMilliseconds();
        if (signal == ServerSignal::kHangUp && !stopping_) {
          reload(now);
        } else if (signal != ServerSignal::kChild &&
                   signal != ServerSignal::kHangUp && !stopping_) {
          beginStop(now);
        }
      }
    }
    if (count > 1 && ready[1] && settings_.board != nullptr) {
      settings_.metrics->serve(*settings_.board, settings_.listener);
    }
    reap();
  }
}

}  // namespace

int runSupervisor(const SupervisorSettings& settings) {
  Supervisor supervisor(settings);
  return supervisor.run();
}

}  // namespace zedvarn::fcgi
