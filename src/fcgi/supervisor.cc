// Starting, watching, replacing and stopping the workers.

#include "fcgi/supervisor.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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

// A running worker, and the supervisor's end of its channel (kNoSocket
// when there is none: then it cannot take part in a hand-over).
struct WorkerProcess {
  // Zero or less marks an empty slot, which startMissing fills.
  long pid = -1;
  // Zero means no start was tried in this slot, which exempts it from the kQuickEndMs pause.
  std::int64_t started = 0;
  SocketHandle channel = kNoSocket;
};

// A worker that was told to stop (replaced, or at the end), until it
// has, and when it must have. Over its channel come the connections that
// it hands over.
struct Retiring {
  long pid;
  std::int64_t killAt;
  SocketHandle channel;
};

// Runs as one loop in run, with no threads of its own. A worker moves from workers_ to replaced_
// at a reload and then to retiring_ once it is told to stop; at a final stop it goes straight to
// retiring_. Its process id and channel move along, so a live worker is in one of the three lists
// at a time, and reap closes the channel when the process has ended.
class Supervisor {
 public:
  explicit Supervisor(const SupervisorSettings& settings)
      : settings_(settings),
        workers_(static_cast<std::size_t>(settings.workers)) {}

  int run();

 private:
  void log(const std::string& text);
  WorkerProcess startWorker(std::int64_t now);
  void closeOthersChannels();
  void startMissing(std::int64_t now);
  void retire(const WorkerProcess& worker, ServerSignal signal,
              std::int64_t now);
  // Passes each connection that came over `channel` on to one of the
  // current workers, in turn; closes those that none can take.
  void forwardConnections(SocketHandle channel);
  void reload(std::int64_t now);
  void beginStop(std::int64_t now);
  void reap();
  void enforceDeadlines(std::int64_t now);
  bool anyRunning() const;

  // Held by reference, so the settings must outlive the supervisor.
  const SupervisorSettings& settings_;
  // The size is fixed at construction; workers come and go by overwriting slots.
  std::vector<WorkerProcess> workers_;
  std::vector<Retiring> retiring_;
  // Old workers, told to hand over at handOverAt_.
  std::vector<WorkerProcess> replaced_;
  std::int64_t handOverAt_ = 0;
  // Kept between calls, so that successive connections go to different workers.
  std::size_t nextTaker_ = 0;
  std::unique_ptr<unsigned char[]> message_;
  // What each worker has in flight, by its process id.
  std::unordered_map<long, WorkerInFlight*> inFlight_;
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

// Returns the worker to be stored in a slot. When the fork fails, pid is negative but started is
// still `now`, so startMissing waits kQuickEndMs before it tries again.
WorkerProcess Supervisor::startWorker(std::int64_t now) {
  WorkerProcess worker;
  worker.started = now;
  SocketHandle theirs = kNoSocket;
  int error = 0;
  if (!makeChannel(&worker.channel, &theirs, &error)) {
    log("cannot make a channel to a worker, which will not take part in "
        "reloads: " +
        std::string(systemErrorText(error)));
    worker.channel = theirs = kNoSocket;
  }
  // Must be read before the fork: in the child the same call would give the child's own id, not
  // its parent's.
  long supervisor = currentProcess();
  // Made before the fork so that both sides have the pointer: the child counts into it, and the
  // supervisor files it under the child's id for reap to find.
  WorkerInFlight* slot =
      settings_.board != nullptr ? createWorkerInFlight() : nullptr;
  worker.pid = forkProcess(&error);
  if (worker.pid == 0) {
    countInWorkerSlot(slot);
    // The supervisor's own sockets are not the worker's.
    closeSocket(signals_);
    if (settings_.metrics != nullptr) {
      closeSocket(settings_.metrics->socket());
    }
    if (worker.channel != kNoSocket) {
      closeSocket(worker.channel);
    }
    // The fork copied the supervisor's ends of the other workers' channels too. This worker's own
    // is not in the lists yet, which is why it is closed separately above.
    closeOthersChannels();
    // The worker ends with its supervisor.
    if (!endWithParent(supervisor)) {
      endProcess(0);
    }
    endProcess(settings_.runWorker(theirs));
  }
  // With the supervisor's copy gone, the worker's end of the channel closes when the worker ends.
  if (theirs != kNoSocket) {
    closeSocket(theirs);
  }
  if (worker.pid > 0 && slot != nullptr) {
    inFlight_[worker.pid] = slot;
  } else if (slot != nullptr) {
    countWorkerEnded(*settings_.board, slot);
  }
  if (worker.pid < 0) {
    log("cannot start a worker: " + std::string(systemErrorText(error)));
    if (worker.channel != kNoSocket) {
      closeSocket(worker.channel);
    }
    worker.channel = kNoSocket;
    return worker;
  }
  // The supervisor's loop is its only thread, so it must not block on a channel that is empty or
  // full.
  if (worker.channel != kNoSocket) {
    setNonBlocking(worker.channel);
  }
  if (settings_.board != nullptr) {
    settings_.board->workersStarted.fetch_add(1);
    // Balanced by the fetch_sub in reap, once for each child that ended.
    settings_.board->workersRunning.fetch_add(1);
  }
  return worker;
}

// Called only in a freshly forked child. It closes that process's copies and leaves the lists as
// they are; the supervisor's own descriptors stay open.
void Supervisor::closeOthersChannels() {
  for (const WorkerProcess& worker : workers_) {
    if (worker.channel != kNoSocket) {
      closeSocket(worker.channel);
    }
  }
  for (const WorkerProcess& worker : replaced_) {
    if (worker.channel != kNoSocket) {
      closeSocket(worker.channel);
    }
  }
  for (const Retiring& worker : retiring_) {
    if (worker.channel != kNoSocket) {
      closeSocket(worker.channel);
    }
  }
}

void Supervisor::startMissing(std::int64_t now) {
  for (WorkerProcess& worker : workers_) {
    // The pause counts from the start, not the end. A worker started at 5000 that ends at 5300 is
    // replaced from 6000 on; one that ends at 9000 is replaced at the next pass.
    if (worker.pid > 0 ||
        (worker.started != 0 && now - worker.started < kQuickEndMs)) {
      continue;
    }
    worker = startWorker(now);
  }
}

// Hands the channel over to the retiring_ entry, so the caller must drop its own entry afterwards.
// With a graceful time-out of 30000 and `now` at 10000, killAt is 42000.
void Supervisor::retire(const WorkerProcess& worker, ServerSignal signal,
                        std::int64_t now) {
  signalProcess(worker.pid, signal);
  retiring_.push_back({worker.pid,
                       now + settings_.gracefulTimeoutMs + kStopMarginMs,
                       worker.channel});
}

void Supervisor::forwardConnections(SocketHandle channel) {
  if (message_ == nullptr) {
    message_.reset(new unsigned char[kMaxChannelMessage]);
  }
  for (;;) {
    ChannelMessage received =
        receiveDescriptor(channel, message_.get(), kMaxChannelMessage);
    if (received.descriptor == kNoSocket) {
      return;
    }
    bool taken = false;
    // Tries each slot at most once. With three workers and nextTaker_ at 4, the order is 1, 2, 0.
    // While stopping no worker is tried, so the connection is just closed below.
    for (std::size_t tried = 0; !stopping_ && !taken && tried < workers_.size();
         ++tried) {
      const WorkerProcess& taker = workers_[nextTaker_++ % workers_.size()];
      taken = taker.pid > 0 && taker.channel != kNoSocket &&
              sendDescriptor(taker.channel, received.descriptor, message_.get(),
                             received.count) == 0;
    }
    if (!taken && !stopping_) {
      log("a connection handed over at a reload found no worker to take it");
    }
    // Closed whether or not it was taken: a taker has a descriptor of its own by then, and without
    // one this ends the connection.
    closeSocket(received.descriptor);
  }
}

void Supervisor::reload(std::int64_t now) {
  log("reloading: new workers replace the running ones");
  // Must come before startMissing, since the new workers inherit whatever descriptors the
  // supervisor has at their fork.
  if (settings_.beforeReload) {
    settings_.beforeReload();
  }
  for (WorkerProcess& worker : workers_) {
    if (worker.pid > 0) {
      replaced_.push_back(worker);
    }
    // Also sets started back to zero, so that a worker replaced within a second of its start gets
    // its successor at once.
    worker = WorkerProcess{};
  }
  startMissing(now);
  // A second reload within this time adds to replaced_ and moves the hand-over later for all of
  // them.
  handOverAt_ = now + kHandOverMs;
}

// Setting stopping_ first keeps run from starting workers and forwardConnections from passing
// connections on. Workers that were already retiring keep their earlier deadline.
void Supervisor::beginStop(std::int64_t now) {
  stopping_ = true;
  for (WorkerProcess& worker : workers_) {
    if (worker.pid > 0) {
      retire(worker, ServerSignal::kTerminate, now);
    }
    worker = WorkerProcess{};
  }
  for (const WorkerProcess& worker : replaced_) {
    retire(worker, ServerSignal::kTerminate, now);
  }
  replaced_.clear();
}

void Supervisor::reap() {
  EndedChild ended;
  // Loops because one child signal can stand for several ended children.
  while (reapChild(&ended)) {
    if (settings_.board != nullptr) {
      settings_.board->workersRunning.fetch_sub(1);
      auto counted = inFlight_.find(ended.pid);
      if (counted != inFlight_.end()) {
        countWorkerEnded(*settings_.board, counted->second);
        inFlight_.erase(counted);
      }
    }
    auto told =
        std::find_if(retiring_.begin(), retiring_.end(),
                     [&](const Retiring& r) { return r.pid == ended.pid; });
    if (told != retiring_.end()) {
      // What it handed over before it ended still goes on.
      if (told->channel != kNoSocket) {
        // Must precede the close, which would discard connections still queued in the channel.
        forwardConnections(told->channel);
        closeSocket(told->channel);
      }
      retiring_.erase(told);
      continue;
    }
    auto replaced = std::find_if(
        replaced_.begin(), replaced_.end(),
        [&](const WorkerProcess& w) { return w.pid == ended.pid; });
    if (replaced != replaced_.end()) {
      // This worker ended before it was told to hand over, so there is nothing to forward, and its
      // slot already belongs to a successor.
      if (replaced->channel != kNoSocket) {
        closeSocket(replaced->channel);
      }
      replaced_.erase(replaced);
      continue;
    }
    for (WorkerProcess& worker : workers_) {
      if (worker.pid != ended.pid) {
        continue;
      }
      if (worker.channel != kNoSocket) {
        closeSocket(worker.channel);
      }
      // Only the process and channel are cleared; started stays, so that startMissing can tell a
      // quick end.
      worker.pid = -1;
      worker.channel = kNoSocket;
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
    for (const WorkerProcess& worker : replaced_) {
      retire(worker, ServerSignal::kHangUp, now);
    }
    replaced_.clear();
  }
  for (const Retiring& worker : retiring_) {
    // The entry stays until reap sees the process end, so a worker past its deadline is signalled
    // again at each pass.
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

// Returns 1 when signals cannot be waited for, and otherwise 0 once a stop has been asked for and
// the last worker is reaped.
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
    std::vector<SocketHandle> sockets{signals_};
    if (settings_.metrics != nullptr) {
      settings_.metrics->addSockets(&sockets);
    }
    // The order is fixed: the signal descriptor at index 0, then the metrics sockets, then the
    // retiring workers' channels from here on.
    std::size_t firstChannel = sockets.size();
    for (const Retiring& worker : retiring_) {
      if (worker.channel != kNoSocket) {
        sockets.push_back(worker.channel);
      }
    }
    // The trailing parentheses set every flag to false.
    std::unique_ptr<bool[]> ready(new bool[sockets.size()]());
    // Without a hand-over pending, the loop wakes at least about once a second to retry failed
    // starts and check deadlines. With handOverAt_ at 10200 and the clock at 10050 it waits 150
    // ms; once that time has passed, the maximum keeps the wait at 0.
    int wait = replaced_.empty()
                   ? kQuickEndMs
                   : static_cast<int>(std::max<std::int64_t>(
                         0, handOverAt_ - monotonicMilliseconds()));
    if (settings_.metrics != nullptr) {
      wait =
          settings_.metrics->msUntilNextDeadline(monotonicMilliseconds(), wait);
    }
    waitForReadable(sockets.data(), sockets.size(), wait, ready.get());
    for (std::size_t i = firstChannel; i < sockets.size(); ++i) {
      if (ready[i]) {
        forwardConnections(sockets[i]);
      }
    }
    if (ready[0]) {
      ServerSignal signal;
      while ((signal = readPendingSignal(signals_)) != ServerSignal::kNone) {
        // Read again because the wait may have taken up to a second, and the deadlines set below
        // count from this time.
        now = monotonicMilliseconds();
        if (signal == ServerSignal::kHangUp && !stopping_) {
          reload(now);
        } else if (signal != ServerSignal::kChild &&
                   signal != ServerSignal::kHangUp && !stopping_) {
          beginStop(now);
        }
      }
    }
    // Cheap without a scrape: an accept and a read that find nothing.
    if (settings_.metrics != nullptr && settings_.board != nullptr) {
      settings_.metrics->serve(*settings_.board, settings_.listener);
    }
    // Runs at every pass, and after the channels were read: it closes channels, and `sockets`
    // still holds their numbers.
    reap();
  }
}

}  // namespace

int runSupervisor(const SupervisorSettings& settings) {
  Supervisor supervisor(settings);
  return supervisor.run();
}

}  // namespace zedvarn::fcgi
