// The worker's threads, its connections by socket, and its stop.

#include "fcgi/worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "diag/text_format.h"
#include "platform/poller.h"
#include "platform/server_process.h"

namespace zedvarn::fcgi {
namespace {

// The poller's keys besides the connections', whose keys are their socket
// with a generation above it, so that an event for a socket closed since
// and handed out again is told apart.
constexpr std::uint64_t kListenerKey = ~std::uint64_t{0};
constexpr std::uint64_t kSignalKey = kListenerKey - 1;
constexpr std::uint64_t kWakeupKey = kListenerKey - 2;

constexpr int kStartingThreads = 2;
// Threads beyond these that find nothing to do end.
constexpr int kMostWaiting = 8;
// A request's state is some 40 KiB, most of it the send buffer.
constexpr std::size_t kThreadStack = 256 * 1024;
constexpr int kAcceptBatch = 64;
constexpr std::int64_t kTrimIntervalMs = 1000;

std::uint64_t keyOf(SocketHandle socket, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(socket);
}

class Worker {
 public:
  explicit Worker(const WorkerSettings& settings) : settings_(settings) {
    settings_.context.stopping = &stopping_;
  }

  int run();

 private:
  struct Slot {
    std::unique_ptr<Connection> connection;
    std::uint32_t generation = 0;
    bool claimed = false;
    std::int64_t trackedDeadline = 0;
  };

  struct Deadline {
    std::int64_t at;
    SocketHandle socket;
    std::uint32_t generation;

    bool operator>(const Deadline& other) const { return at > other.at; }
  };

  static void threadMain(void* worker) {
    static_cast<Worker*>(worker)->serveEvents();
  }

  void serveEvents();
  void startThreadLocked();
  void handle(const PollEvent& event);
  void acceptConnections();
  bool allowed(const PeerAddress& peer) const;
  void serveConnection(std::uint64_t key);
  void release(SocketHandle socket, Connection::Next next);
  void trimWhenIdle();
  void expireHeads();
  int waitTimeout();
  void beginStop();
  void log(const char* message, const char* detail = nullptr);

  WorkerSettings settings_;
  std::atomic<bool> stopping_{false};
  int poller_ = -1;
  int signals_ = -1;
  int wakeup_ = -1;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<Slot> slots_;  // by socket
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>>
      deadlines_;
  std::uint32_t nextGeneration_ = 1;
  int waiting_ = 0;  // threads waiting on the poller, or about to
  int threads_ = 0;
  int claimed_ = 0;  // connections that a thread handles now
  std::int64_t stopDeadline_ = 0;
  bool threadShortage_ = false;
  std::int64_t lastTrim_ = 0;
};

void Worker::log(const char* message, const char* detail) {
  TextOutput line = makeTextOutput(settings_.context.log, Escaping::kControl);
  textEscaped(&line, settings_.context.programName);
  textRaw(&line, ": ");
  textRaw(&line, message);
  if (detail != nullptr) {
    textRaw(&line, ": ");
    textEscaped(&line, detail);
  }
  textRaw(&line, "\n");
  textFlush(&line);
}

int Worker::run() {
  int error = 0;
  poller_ = openPoller(&error);
  if (poller_ >= 0) {
    signals_ = openSignalDescriptor(&error);
  }
  if (signals_ >= 0) {
    wakeup_ = openWakeup(&error);
  }
  if (wakeup_ < 0 ||
      (error = pollerAdd(poller_, static_cast<int>(settings_.listener),
                         kPollReadable | kPollExclusive, kListenerKey)) != 0 ||
      (error = pollerAdd(poller_, signals_, kPollReadable, kSignalKey)) != 0 ||
      (error = pollerAdd(poller_, wakeup_, kPollReadable, kWakeupKey)) != 0) {
    log("a worker cannot wait for connections", systemErrorText(error));
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kStartingThreads; ++i) {
      startThreadLocked();
    }
    if (threads_ == 0) {
      log("a worker cannot start a thread");
      return 1;
    }
  }

  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return stopping_.load(); });
  while (claimed_ > 0) {
    std::int64_t left = stopDeadline_ - monotonicMilliseconds();
    if (left <= 0) {
      break;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(left));
  }
  int unfinished = claimed_;
  lock.unlock();
  if (unfinished > 0) {
    std::string count = std::to_string(unfinished);
    log("the graceful time-out ended; requests left unfinished", count.c_str());
  }
  return 0;
}

void Worker::startThreadLocked() {
  ++waiting_;
  ++threads_;
  if (!startThread(threadMain, this, kThreadStack)) {
    --waiting_;
    --threads_;
    if (!threadShortage_) {
      threadShortage_ = true;
      log("no thread to be had; requests wait for those that run");
    }
  }
}

void Worker::serveEvents() {
  for (;;) {
    PollEvent event;
    int count = pollerWait(poller_, &event, 1, waitTimeout());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --waiting_;
      // Whoever handles this event may be held by a request for long: one
      // thread must always be waiting.
      if (waiting_ == 0 && !stopping_) {
        startThreadLocked();
      }
    }
    if (count == 1) {
      handle(event);
    }
    expireHeads();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || waiting_ >= kMostWaiting) {
      --threads_;
      changed_.notify_all();
      return;
    }
    ++waiting_;
  }
}

void Worker::handle(const PollEvent& event) {
  if (event.key == kListenerKey) {
    acceptConnections();
  } else if (event.key == kSignalKey) {
    ServerSignal signal = readPendingSignal(signals_);
    if (signal != ServerSignal::kNone && signal != ServerSignal::kChild) {
      beginStop();
    }
  } else if (event.key != kWakeupKey) {
    serveConnection(event.key);
  }
}

bool Worker::allowed(const PeerAddress& peer) const {
  if (!peer.internet || settings_.allowedPeers.empty()) {
    return true;
  }
  for (const PeerAddress& address : settings_.allowedPeers) {
    if (std::memcmp(address.ipv6, peer.ipv6, sizeof peer.ipv6) == 0) {
      return true;
    }
  }
  return false;
}

void Worker::acceptConnections() {
  for (int i = 0; i < kAcceptBatch && !stopping_; ++i) {
    Accepted accepted = acceptConnection(settings_.listener);
    if (accepted.socket == kNoSocket) {
      if (accepted.error != EAGAIN) {
        // Out of descriptors or memory: the connection waits in the queue,
        // and the listener stays ready; pause rather than spin.
        log("cannot accept a connection", systemErrorText(accepted.error));
        sleepMilliseconds(10);
      }
      return;
    }
    if (!allowed(accepted.peer)) {
      char peer[64];
      formatPeerAddress(accepted.peer, peer, sizeof peer);
      log("refused a connection not from FCGI_WEB_SERVER_ADDRS", peer);
      closeSocket(accepted.socket);
      continue;
    }
    auto connection = std::make_unique<Connection>(
        accepted.socket, accepted.peer, &settings_.context);
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t index = static_cast<std::size_t>(accepted.socket);
    if (slots_.size() <= index) {
      slots_.resize(std::max(index + 1, slots_.size() * 2));
    }
    Slot& slot = slots_[index];
    slot.connection = std::move(connection);
    slot.generation = nextGeneration_++;
    slot.claimed = false;
    slot.trackedDeadline = slot.connection->headDeadline();
    deadlines_.push({slot.trackedDeadline, accepted.socket, slot.generation});
    int error = pollerAdd(poller_, static_cast<int>(accepted.socket),
                          kPollReadable | kPollOnce,
                          keyOf(accepted.socket, slot.generation));
    if (error != 0) {
      slot.connection.reset();
    }
  }
}

void Worker::serveConnection(std::uint64_t key) {
  SocketHandle socket = static_cast<SocketHandle>(key & 0xffffffffu);
  std::uint32_t generation = static_cast<std::uint32_t>(key >> 32);
  Connection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t index = static_cast<std::size_t>(socket);
    if (index >= slots_.size()) {
      return;
    }
    Slot& slot = slots_[index];
    if (slot.connection == nullptr || slot.generation != generation ||
        slot.claimed) {
      return;  // closed since, or already another thread's
    }
    slot.claimed = true;
    ++claimed_;
    connection = slot.connection.get();
  }
  // Each thread reads into a buffer of its own, so that a connection
  // between events holds no more than what it has not yet read.
  // Not zeroed: only the pages a request's records reach are ever
  // touched.
  thread_local std::unique_ptr<unsigned char[]> buffer(
      new unsigned char[kReadBufferSize]);
  Connection::Next next = stopping_ ? Connection::Next::kClose
                                    : connection->onReadable(buffer.get());
  release(socket, next);
}

void Worker::release(SocketHandle socket, Connection::Next next) {
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[static_cast<std::size_t>(socket)];
    slot.claimed = false;
    --claimed_;
    if (next == Connection::Next::kClose || stopping_) {
      closing = std::move(slot.connection);
    } else {
      std::int64_t deadline = slot.connection->headDeadline();
      if (deadline != 0 && deadline != slot.trackedDeadline) {
        deadlines_.push({deadline, socket, slot.generation});
      }
      slot.trackedDeadline = deadline;
      if (pollerModify(poller_, static_cast<int>(socket),
                       kPollReadable | kPollOnce,
                       keyOf(socket, slot.generation)) != 0) {
        closing = std::move(slot.connection);
      }
    }
    if (stopping_) {
      changed_.notify_all();
    }
  }
  // Closed outside the lock; the socket's number is not handed out again
  // before this.
  closing.reset();
  trimWhenIdle();
}

void Worker::trimWhenIdle() {
  // What a burst of requests took from the system goes back once the
  // worker has none left, at most once a second.
  std::int64_t now = monotonicMilliseconds();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_ != 0 || now - lastTrim_ < kTrimIntervalMs) {
      return;
    }
    lastTrim_ = now;
  }
  releaseFreeMemory();
}

void Worker::expireHeads() {
  std::vector<std::unique_ptr<Connection>> expired;
  std::int64_t now = monotonicMilliseconds();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
      Deadline deadline = deadlines_.top();
      deadlines_.pop();
      Slot& slot = slots_[static_cast<std::size_t>(deadline.socket)];
      // A claimed connection is being read; its release tracks it anew.
      if (slot.connection != nullptr &&
          slot.generation == deadline.generation && !slot.claimed &&
          slot.connection->headDeadline() == deadline.at) {
        expired.push_back(std::move(slot.connection));
        slot.trackedDeadline = 0;
      }
    }
  }
  for (std::unique_ptr<Connection>& connection : expired) {
    std::string seconds =
        std::to_string(settings_.context.headerTimeoutMs / 1000.0);
    seconds.erase(seconds.find_last_not_of('0') + 1);
    if (seconds.back() == '.') {
      seconds.pop_back();
    }
    std::string why = "closed: no whole request head within " + seconds + " s";
    connection->logLine(why.c_str());
  }
}

int Worker::waitTimeout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (deadlines_.empty()) {
    return -1;
  }
  std::int64_t left = deadlines_.top().at - monotonicMilliseconds();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 60000));
}

void Worker::beginStop() {
  if (stopping_.exchange(true)) {
    return;
  }
  pollerRemove(poller_, static_cast<int>(settings_.listener));
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopDeadline_ = monotonicMilliseconds() + settings_.gracefulTimeoutMs;
    for (Slot& slot : slots_) {
      if (slot.connection != nullptr && !slot.claimed) {
        idle.push_back(std::move(slot.connection));
      }
    }
    changed_.notify_all();
  }
  idle.clear();
  wakeAll(wakeup_);
}

}  // namespace

int runWorker(const WorkerSettings& settings) {
  limitHeapArenas(2);
  // Lives until the process ends: threads may still be on their way out.
  Worker* worker = new Worker(settings);
  return worker->run();
}

}  // namespace zedvarn::fcgi
