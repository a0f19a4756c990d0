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
constexpr std::uint64_t kChannelKey = kListenerKey - 3;
// The listener is reported to one worker of those that wait, once for
// each burst of connections.
constexpr unsigned kListenerInterest =
    kPollReadable | kPollExclusive | kPollEdge;

constexpr int kStartingThreads = 2;
// Threads beyond these that find nothing to do end.
constexpr int kMostWaiting = 8;
// How long such a thread has had nothing to do before it ends.
constexpr int kIdleEndMs = 5000;
// A request's state is some 40 KiB, most of it the send buffer.
constexpr std::size_t kThreadStack = 256 * 1024;
constexpr std::int64_t kTrimIntervalMs = 1000;
// After it answered a request on a kept connection, a thread waits this
// long on that connection alone for the next request, which a busy web
// server sends soon: served by the same thread, it costs neither a trip
// through the poller nor a hand-off between threads. At most
// kMostLingering threads wait so at once.
constexpr int kLingerMs = 2;
constexpr int kMostLingering = 64;

std::uint64_t keyOf(SocketHandle socket, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(socket);
}

class Worker {
 public:
  explicit Worker(const WorkerSettings& settings) : settings_(settings) {
    settings_.context.stopping = &stopping_;
    settings_.context.handingOver = &handingOver_;
  }

  int run();

 private:
  struct Slot {
    std::unique_ptr<Connection> connection;
    std::uint32_t generation = 0;
    bool claimed = false;
    bool armed = false;  // in the poller
    // The head deadline it is listed under (0: not listed), and its
    // neighbours in the list, by socket.
    std::int64_t deadline = 0;
    int earlier = -1;
    int later = -1;
  };

  static void threadMain(void* worker) {
    static_cast<Worker*>(worker)->serveEvents();
  }

  void serveEvents();
  void startThreadLocked();
  void handle(const PollEvent& event);
  void acceptConnections();
  // Moves this worker behind the others in the listener's order.
  void letOthersAccept();
  // A held connection just accepted: registered, or served at once.
  void addAccepted(std::unique_ptr<Connection> connection, bool serve);
  bool allowed(const PeerAddress& peer) const;
  void serveConnection(std::uint64_t key);
  void release(SocketHandle socket, Connection::Next next);
  void trimWhenIdle();
  // Lists the slot of `socket` under `deadline` (0: takes it off the
  // list). The list of head deadlines is in their order, earliest first;
  // since every head gets the same time, a new one nearly always goes
  // last, and one whose head has come leaves at once: a wait never wakes
  // for a deadline that no longer holds.
  void trackLocked(SocketHandle socket, std::int64_t deadline);
  // Takes the connection out of its slot, and off the list.
  std::unique_ptr<Connection> takeLocked(SocketHandle socket);
  // Takes the connections whose head did not come in time off the list;
  // closeExpired() logs and closes them, without the lock.
  void takeExpiredLocked(std::vector<std::unique_ptr<Connection>>* expired);
  void closeExpired(std::vector<std::unique_ptr<Connection>>* expired);
  int waitTimeout();
  int waitTimeoutLocked();
  // After an event: whether the calling thread waits again, and if so for
  // how long (`timeout`); else it has ended. `idleSince` is when it last
  // had something to do, `now` when its last wait ended.
  bool goOnLocked(std::int64_t now, std::int64_t idleSince, int* timeout);
  void beginStop(bool handOver);
  // Sends the connection to the supervisor for a successor; false when it
  // cannot go.
  bool handOver(Connection* connection);
  void adoptConnections();
  // Counts a connection on its way in or out as one of live_, so that a
  // stopping worker does not end before it is registered, answered or
  // handed over; false once the worker has ended.
  bool hold();
  void letGo();
  // Registers a held connection and arms it, its key in `key`; or with
  // `claim`, claims it for the calling thread instead, which then serves
  // it (serveClaimed) without a trip through the poller. Gives it back,
  // still held, when the worker has begun to stop.
  std::unique_ptr<Connection> addConnection(
      std::unique_ptr<Connection> connection, std::uint64_t* key,
      bool claim = false);
  void serveClaimed(SocketHandle socket, Connection* connection);
  // A held connection that came as the worker stops: at a reload it goes
  // on in a successor, at a stop it closes.
  void passOn(std::unique_ptr<Connection> connection);
  // Called with the lock held whenever a connection goes while stopping.
  void noteStopProgressLocked();
  void log(const char* message, const char* detail = nullptr);

  WorkerSettings settings_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> handingOver_{false};
  std::atomic<int> lingering_{0};
  int poller_ = -1;
  int signals_ = -1;
  int wakeup_ = -1;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<Slot> slots_;  // by socket
  int earliest_ = -1;        // the list of head deadlines, by socket
  int latest_ = -1;
  std::uint32_t nextGeneration_ = 1;
  // Threads waiting on the poller, or about to; changed with the lock held
  // but for the decrement after a wait, which takes the lock only when it
  // leaves none waiting.
  std::atomic<int> waiting_{0};
  int threads_ = 0;
  // Connections that a thread handles now; changed with the lock held,
  // and read without it for a quick look.
  std::atomic<int> claimed_{0};
  // Connections registered or held; once the worker stops, those with a
  // request begun, which it still finishes, and those on their way out.
  std::size_t live_ = 0;
  bool ended_ = false;  // no connection is held any more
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
                         kListenerInterest, kListenerKey)) != 0 ||
      (error = pollerAdd(poller_, signals_, kPollReadable, kSignalKey)) != 0 ||
      (error = pollerAdd(poller_, wakeup_, kPollReadable, kWakeupKey)) != 0 ||
      (settings_.channel != kNoSocket &&
       ((error = setNonBlocking(settings_.channel)) != 0 ||
        (error = pollerAdd(poller_, static_cast<int>(settings_.channel),
                           kPollReadable, kChannelKey)) != 0))) {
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
  auto finish = [&] {
    while (live_ > 0) {
      std::int64_t left = stopDeadline_ - monotonicMilliseconds();
      if (left <= 0) {
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(left));
    }
  };
  finish();
  if (settings_.channel != kNoSocket) {
    // What the supervisor sent before this worker's reload began and is
    // still unread goes back, or it would close with the channel.
    lock.unlock();
    adoptConnections();
    lock.lock();
    finish();
  }
  ended_ = true;
  std::size_t unfinished = live_;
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
  std::int64_t idleSince = monotonicMilliseconds();
  int timeout = waitTimeout();
  for (;;) {
    PollEvent event;
    int count = pollerWait(poller_, &event, 1, std::min(timeout, kIdleEndMs));
    // Whoever handles this event may be held by a request for long: one
    // thread must always be waiting.
    if (waiting_.fetch_sub(1) == 1 && count == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_ == 0 && (!stopping_ || live_ > 0)) {
        startThreadLocked();
      }
    }
    std::int64_t now = monotonicMilliseconds();
    if (count == 1) {
      handle(event);
      idleSince = now;
    }
    // One lock for the heads whose time is up, the decision to go on and
    // the next wait's time-out; the heads are closed outside it, and
    // before this thread may end.
    std::vector<std::unique_ptr<Connection>> expired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      takeExpiredLocked(&expired);
      if (expired.empty() && !goOnLocked(now, idleSince, &timeout)) {
        return;
      }
    }
    if (!expired.empty()) {
      closeExpired(&expired);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!goOnLocked(now, idleSince, &timeout)) {
        return;
      }
    }
  }
}

bool Worker::goOnLocked(std::int64_t now, std::int64_t idleSince,
                        int* timeout) {
  // A thread beyond those that wait ends only after it has had nothing to
  // do for a while: under a load that comes and goes, threads are not
  // started and ended over and over.
  if ((stopping_ && live_ == 0) ||
      (waiting_ >= kMostWaiting && now - idleSince >= kIdleEndMs)) {
    --threads_;
    changed_.notify_all();
    return false;
  }
  ++waiting_;
  *timeout = waitTimeoutLocked();
  return true;
}

void Worker::handle(const PollEvent& event) {
  if (event.key == kListenerKey) {
    acceptConnections();
  } else if (event.key == kSignalKey) {
    ServerSignal signal = readPendingSignal(signals_);
    if (signal != ServerSignal::kNone && signal != ServerSignal::kChild) {
      beginStop(signal == ServerSignal::kHangUp &&
                settings_.channel != kNoSocket);
    }
  } else if (event.key == kChannelKey) {
    adoptConnections();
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
  // The listener is reported once for each burst of connections: all of
  // them are taken now. The last one is served at once by this thread,
  // since its request has mostly come with it; the others, by threads that
  // the poller wakes for them.
  // A worker that stops for a reload still takes the connections it was
  // told of, and hands them over: the listener tells of them only once.
  std::unique_ptr<Connection> last;
  bool said = false;
  while (!stopping_ || handingOver_) {
    if (!hold()) {
      break;
    }
    Accepted accepted = acceptConnection(settings_.listener);
    if (accepted.socket == kNoSocket) {
      letGo();
      if (accepted.error == EAGAIN) {
        break;
      }
      // Out of descriptors or memory: the connections wait in the queue,
      // and since the listener is not reported again for them, this thread
      // tries again after a pause, saying so once.
      if (!said) {
        log("cannot accept a connection", systemErrorText(accepted.error));
        said = true;
      }
      sleepMilliseconds(10);
      continue;
    }
    if (!allowed(accepted.peer)) {
      char peer[64];
      formatPeerAddress(accepted.peer, peer, sizeof peer);
      log("refused a connection not from FCGI_WEB_SERVER_ADDRS", peer);
      closeSocket(accepted.socket);
      letGo();
      continue;
    }
    if (settings_.context.metrics != nullptr) {
      settings_.context.metrics->connectionsAccepted.fetch_add(
          1, std::memory_order_relaxed);
    }
    if (last != nullptr) {
      addAccepted(std::move(last), false);
    }
    last = std::make_unique<Connection>(accepted.socket, accepted.peer,
                                        &settings_.context);
  }
  if (last != nullptr) {
    if (settings_.sharedListener &&
        claimed_.load(std::memory_order_relaxed) > 0) {
      letOthersAccept();
    }
    addAccepted(std::move(last), true);
  }
}

void Worker::letOthersAccept() {
  // Every worker waits for the listener, and the kernel wakes the first
  // of them that has a thread waiting: the one that registered first,
  // whose threads would take every connection while the other workers
  // idle. Registered anew, this worker goes last in that order.
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;  // the listener has left the poller for good
    }
    int listener = static_cast<int>(settings_.listener);
    pollerRemove(poller_, listener);
    error = pollerAdd(poller_, listener, kListenerInterest, kListenerKey);
  }
  if (error != 0) {
    // Its requests still finish; the supervisor starts another worker.
    log("a worker cannot wait for connections any more, and stops",
        systemErrorText(error));
    beginStop(false);
  }
}

void Worker::addAccepted(std::unique_ptr<Connection> connection, bool serve) {
  Connection* served = connection.get();
  SocketHandle socket = connection->socket();
  std::uint64_t key;
  std::unique_ptr<Connection> back =
      addConnection(std::move(connection), &key, serve);
  if (back != nullptr) {
    passOn(std::move(back));
  } else if (serve) {
    serveClaimed(socket, served);
  }
}

void Worker::passOn(std::unique_ptr<Connection> connection) {
  if (handingOver_) {
    handOver(connection.get());
  }
  connection.reset();
  letGo();
}

bool Worker::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) {
    return false;
  }
  ++live_;
  return true;
}

void Worker::letGo() {
  std::lock_guard<std::mutex> lock(mutex_);
  --live_;
  noteStopProgressLocked();
}

std::unique_ptr<Connection> Worker::addConnection(
    std::unique_ptr<Connection> connection, std::uint64_t* key, bool claim) {
  SocketHandle socket = connection->socket();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    // Its sweep of the connections is over.
    return connection;
  }
  std::size_t index = static_cast<std::size_t>(socket);
  if (slots_.size() <= index) {
    slots_.resize(std::max(index + 1, slots_.size() * 2));
  }
  Slot& slot = slots_[index];
  slot.connection = std::move(connection);
  slot.generation = nextGeneration_++;
  slot.claimed = claim;
  slot.armed = false;
  trackLocked(socket, slot.connection->headDeadline());
  *key = keyOf(socket, slot.generation);
  if (claim) {
    ++claimed_;
  } else if (pollerAdd(poller_, static_cast<int>(socket),
                       kPollReadable | kPollOnce, *key) != 0) {
    takeLocked(socket);
    --live_;
    noteStopProgressLocked();
  } else {
    slot.armed = true;
  }
  return nullptr;
}

void Worker::adoptConnections() {
  std::unique_ptr<unsigned char[]> message(
      new unsigned char[kMaxChannelMessage]);
  for (;;) {
    if (!hold()) {
      return;
    }
    ChannelMessage received =
        receiveDescriptor(settings_.channel, message.get(), kMaxChannelMessage);
    if (received.descriptor == kNoSocket) {
      letGo();
      if (received.ended) {
        // The supervisor has gone; the worker ends with it anyway.
        pollerRemove(poller_, static_cast<int>(settings_.channel));
      }
      return;
    }
    setNonBlocking(received.descriptor);
    auto connection = Connection::adopt(received.descriptor, message.get(),
                                        received.count, &settings_.context);
    // Its bytes may be here already, which the poller would not tell of:
    // it is served at once.
    Connection* served = connection.get();
    SocketHandle socket = connection->socket();
    std::uint64_t key;
    std::unique_ptr<Connection> back =
        addConnection(std::move(connection), &key, true);
    if (back != nullptr) {
      // It came after this worker's own reload began: it goes on again.
      passOn(std::move(back));
    } else {
      serveClaimed(socket, served);
    }
  }
}

bool Worker::handOver(Connection* connection) {
  if (!connection->canHandOver()) {
    return false;
  }
  // The socket stays open in the successor: this poller must forget it.
  pollerRemove(poller_, static_cast<int>(connection->socket()));
  std::string message = connection->handOverMessage();
  int error = sendDescriptor(settings_.channel, connection->socket(),
                             message.data(), message.size());
  if (error != 0) {
    log("a connection cannot be handed over at a reload",
        systemErrorText(error));
  }
  return error == 0;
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
  serveClaimed(socket, connection);
}

void Worker::serveClaimed(SocketHandle socket, Connection* connection) {
  // Each thread reads into a buffer of its own, so that a connection
  // between events holds no more than what it has not yet read.
  // Not zeroed: only the pages a request's records reach are ever
  // touched.
  thread_local std::unique_ptr<unsigned char[]> buffer(
      new unsigned char[kReadBufferSize]);
  Connection::Next next;
  for (;;) {
    next = connection->onReadable(buffer.get());
    if (next != Connection::Next::kWait || !connection->answeredOne() ||
        stopping_) {
      break;
    }
    if (lingering_.fetch_add(1, std::memory_order_relaxed) >= kMostLingering) {
      lingering_.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    bool more = waitReadable(socket, kLingerMs).value > 0;
    lingering_.fetch_sub(1, std::memory_order_relaxed);
    if (!more || stopping_) {
      break;
    }
  }
  release(socket, next);
}

void Worker::release(SocketHandle socket, Connection::Next next) {
  std::unique_ptr<Connection> closing;
  bool handing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[static_cast<std::size_t>(socket)];
    slot.claimed = false;
    --claimed_;
    // A stopping worker still finishes a request begun, but keeps no
    // connection between requests: at a reload that goes on in a
    // successor, also one whose request ended just now.
    bool begun =
        next == Connection::Next::kWait && !slot.connection->canHandOver();
    if (next == Connection::Next::kClose || (stopping_ && !begun)) {
      closing = takeLocked(socket);
      handing = next == Connection::Next::kWait && handingOver_;
    } else {
      trackLocked(socket, slot.connection->headDeadline());
      std::uint64_t key = keyOf(socket, slot.generation);
      unsigned interest = kPollReadable | kPollOnce;
      int armed =
          slot.armed
              ? pollerModify(poller_, static_cast<int>(socket), interest, key)
              : pollerAdd(poller_, static_cast<int>(socket), interest, key);
      if (armed != 0) {
        closing = takeLocked(socket);
      }
      slot.armed = true;
    }
    if (closing != nullptr && !handing) {
      --live_;
      noteStopProgressLocked();
    }
  }
  // Handed over and closed outside the lock; the socket's number is not
  // handed out again before this.
  if (handing) {
    passOn(std::move(closing));
  }
  closing.reset();
  trimWhenIdle();
}

void Worker::trimWhenIdle() {
  // What a burst of requests took from the system goes back once the
  // worker has none left, at most once a second.
  if (claimed_.load(std::memory_order_relaxed) != 0) {
    return;  // not idle: under load, most times
  }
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

void Worker::takeExpiredLocked(
    std::vector<std::unique_ptr<Connection>>* expired) {
  if (earliest_ < 0) {
    return;
  }
  std::int64_t now = monotonicMilliseconds();
  while (earliest_ >= 0 && slots_[earliest_].deadline <= now) {
    SocketHandle socket = earliest_;
    Slot& slot = slots_[static_cast<std::size_t>(socket)];
    if (slot.claimed) {
      // Being read: its release lists it again if its head is still
      // awaited.
      trackLocked(socket, 0);
      continue;
    }
    expired->push_back(takeLocked(socket));
    --live_;
    noteStopProgressLocked();
  }
}

void Worker::closeExpired(std::vector<std::unique_ptr<Connection>>* expired) {
  std::string seconds =
      std::to_string(settings_.context.headerTimeoutMs / 1000.0);
  seconds.erase(seconds.find_last_not_of('0') + 1);
  if (seconds.back() == '.') {
    seconds.pop_back();
  }
  std::string why = "closed: no whole request head within " + seconds + " s";
  for (std::unique_ptr<Connection>& connection : *expired) {
    connection->logLine(why.c_str());
  }
  expired->clear();
}

void Worker::trackLocked(SocketHandle socket, std::int64_t deadline) {
  int index = static_cast<int>(socket);
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  if (slot.deadline == deadline) {
    return;
  }
  if (slot.deadline != 0) {
    (slot.earlier >= 0 ? slots_[slot.earlier].later : earliest_) = slot.later;
    (slot.later >= 0 ? slots_[slot.later].earlier : latest_) = slot.earlier;
    slot.earlier = slot.later = -1;
  }
  slot.deadline = deadline;
  if (deadline == 0) {
    return;
  }
  int after = latest_;
  while (after >= 0 && slots_[after].deadline > deadline) {
    after = slots_[after].earlier;
  }
  slot.earlier = after;
  slot.later = after >= 0 ? slots_[after].later : earliest_;
  (after >= 0 ? slots_[after].later : earliest_) = index;
  (slot.later >= 0 ? slots_[slot.later].earlier : latest_) = index;
}

std::unique_ptr<Connection> Worker::takeLocked(SocketHandle socket) {
  trackLocked(socket, 0);
  return std::move(slots_[static_cast<std::size_t>(socket)].connection);
}

int Worker::waitTimeout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitTimeoutLocked();
}

int Worker::waitTimeoutLocked() {
  if (earliest_ < 0) {
    return kIdleEndMs;
  }
  std::int64_t left = slots_[earliest_].deadline - monotonicMilliseconds();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 60000));
}

void Worker::beginStop(bool handOver) {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    // The deadline is set before anyone can see stopping_, which wakes
    // run() to wait for it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      // A stop after a reload's: what is left closes instead.
      if (!handOver) {
        handingOver_ = false;
      }
      return;
    }
    stopDeadline_ = monotonicMilliseconds() + settings_.gracefulTimeoutMs;
    handingOver_ = handOver;
    stopping_ = true;
    pollerRemove(poller_, static_cast<int>(settings_.listener));
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      // Those with a request begun stay until it is answered.
      const Slot& slot = slots_[index];
      if (slot.connection != nullptr && !slot.claimed &&
          slot.connection->canHandOver()) {
        idle.push_back(takeLocked(static_cast<SocketHandle>(index)));
      }
    }
    noteStopProgressLocked();
  }
  // Connections with no request in flight go on in a successor at a
  // reload; at a stop they are closed.
  for (std::unique_ptr<Connection>& connection : idle) {
    passOn(std::move(connection));
  }
  if (handOver) {
    // What the listener told of just before it left the poller goes on
    // too. At a stop the queue is left as it is: a socket that systemd
    // holds keeps it for the next start.
    acceptConnections();
  }
}

void Worker::noteStopProgressLocked() {
  if (!stopping_) {
    return;
  }
  changed_.notify_all();
  if (live_ == 0) {
    // The threads that wait for events end.
    wakeAll(wakeup_);
  }
}

}  // namespace

int runWorker(const WorkerSettings& settings) {
  limitHeapArenas(2);
  // Lives until the process ends: threads may still be on their way out.
  Worker* worker = new Worker(settings);
  return worker->run();
}

}  // namespace zedvarn::fcgi
