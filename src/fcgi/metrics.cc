// Counting and writing out the metrics.

#include "fcgi/metrics.h"

#include <cstdio>
#include <new>

#include "platform/server_process.h"

namespace zedvarn::fcgi {
namespace {

// family() and sample() put this before each name, so callers pass names without it; both must use
// the same prefix or samples would not belong to their family.
constexpr char kPrefix[] = "zedvarn_fcgi_";

// A histogram's blocks added up.
struct HistogramTotals {
  std::uint64_t buckets[kBuckets] = {};
  std::uint64_t sumMicroseconds = 0;

  // Adds one block's counters in. Requests may be counting meanwhile and each counter is read on
  // its own, so the buckets and the sum can be a few requests apart.
  void add(const Histogram& histogram) {
    for (int i = 0; i < kBuckets; ++i) {
      buckets[i] += histogram.buckets[i].load(std::memory_order_relaxed);
    }
    sumMicroseconds +=
        histogram.sumMicroseconds.load(std::memory_order_relaxed);
  }
};

// Gathers the exposition in text_, in call order: a family's HELP and TYPE lines must come before
// its samples, and finish() comes last.
class Exposition {
 public:
  explicit Exposition(bool openMetrics) : openMetrics_(openMetrics) {}

  // The HELP and TYPE lines of a family; `counter` families' samples end
  // in _total, which OpenMetrics leaves out of the family's name.
  void family(const char* name, const char* type, const char* help) {
    std::string family = std::string(kPrefix) + name;
    bool counter = std::string(type) == "counter";
    if (counter && openMetrics_) {
      // Cuts six characters without looking at them, so each name passed with type "counter" must
      // end in _total: requests_total becomes requests. The samples keep the full name.
      family.resize(family.size() - 6);  // "_total"
    }
    text_ += "# HELP " + family + " " + help + "\n";
    text_ += "# TYPE " + family + " " + type + "\n";
  }

  void sample(const std::string& name, const std::string& labels,
              double value) {
    char number[64];
    // Seventeen significant digits let a double be read back exactly, though 0.1 comes out as
    // 0.10000000000000001. Counts converted to double are exact up to 2^53.
    std::snprintf(number, sizeof number, "%.17g", value);
    // Labels come as finished key="value" pairs, separated by commas; only the braces are added
    // here, and none when there are no labels.
    text_ += kPrefix + name + (labels.empty() ? "" : "{" + labels + "}") + " " +
             number + "\n";
  }

  void histogram(const char* name, const char* help,
                 const HistogramTotals& histogram) {
    family(name, "histogram", help);
    std::uint64_t cumulative = 0;
    for (int i = 0; i < kBuckets; ++i) {
      // The blocks hold plain counts per bucket, while the format wants each bucket to include the
      // ones below it. One request of 3 ms and one of 200 ms give 1 for the bounds 0.005 to 0.1,
      // then 2 from 0.25 on.
      cumulative += histogram.buckets[i];
      char bound[32];
      // There is one bucket more than there are bounds, so the last index must not be looked up in
      // kBucketBounds.
      if (i + 1 < kBuckets) {
        std::snprintf(bound, sizeof bound, "%g", kBucketBounds[i]);
      } else {
        std::snprintf(bound, sizeof bound, "+Inf");
      }
      sample(std::string(name) + "_bucket", std::string("le=\"") + bound + "\"",
             static_cast<double>(cumulative));
    }
    // The sum is kept in whole microseconds, so that it can be an integer atomic, and becomes
    // seconds only here: 203000 gives 0.203.
    sample(std::string(name) + "_sum", "",
           static_cast<double>(histogram.sumMicroseconds) / 1e6);
    // Taken from the buckets rather than from a counter of its own, so it equals the +Inf bucket
    // even while requests are being counted.
    sample(std::string(name) + "_count", "", static_cast<double>(cumulative));
  }

  // Moves the text out, so it is to be called once, after the last sample.
  std::string finish() {
    if (openMetrics_) {
      text_ += "# EOF\n";
    }
    return std::move(text_);
  }

 private:
  bool openMetrics_;
  std::string text_;
};

// 0 gives "ok", 4 gives "error_4".
std::string outcomeLabel(int outcome) {
  return outcome == 0 ? "ok" : "error_" + std::to_string(outcome);
}

// 2 gives "2xx"; 0, no usable status, gives "none".
std::string statusLabel(int statusClass) {
  return statusClass == 0 ? "none" : std::to_string(statusClass) + "xx";
}

}  // namespace

// A negative duration counts as 0: added to the unsigned sum it would wrap to a huge number.
void Histogram::observe(std::int64_t microseconds) {
  if (microseconds < 0) {
    microseconds = 0;
  }
  double seconds = microseconds / 1e6;
  int bucket = 0;
  // Bounds are inclusive: 5000 microseconds is not above 0.005 and stays in bucket 0, 5001 goes to
  // bucket 1. Beyond 10 s the first condition stops the walk at the last bucket, before it reads
  // past the bounds.
  while (bucket + 1 < kBuckets && seconds > kBucketBounds[bucket]) {
    ++bucket;
  }
  buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  sumMicroseconds.fetch_add(static_cast<std::uint64_t>(microseconds),
                            std::memory_order_relaxed);
}

RequestCounts& countsOfThisThread(MetricsBoard& board) {
  // Threads of one process take the blocks in turn, from a start that
  // differs from one worker to the next.
  static std::atomic<unsigned> threadsSeen{0};
  // Chosen at a thread's first call and kept from then on. In process 100 the first thread gets
  // (700 + 0) % 32 = 28 and the next 29; in process 101 the first gets 3. Several threads can
  // share a block, so its counters must stay atomic.
  thread_local unsigned block =
      (static_cast<unsigned>(currentProcess()) * 7u + threadsSeen++) %
      kCountBlocks;
  return board.counts[block];
}

namespace {

// The slot of this worker process, once it has one.
WorkerInFlight* ownSlot = nullptr;

// Like countsOfThisThread(), but without the process id, since a slot belongs to one worker. The
// seventeenth thread shares the first one's stripe.
InFlightStripe& stripeOfThisThread(WorkerInFlight& slot) {
  static std::atomic<unsigned> threadsSeen{0};
  thread_local unsigned stripe = threadsSeen++ % kInFlightStripes;
  return slot.stripes[stripe];
}

}  // namespace

WorkerInFlight* createWorkerInFlight() {
  void* memory = mapSharedMemory(sizeof(WorkerInFlight));
  // Built in place in the mapping, so it must never go to delete; countWorkerEnded() destroys and
  // unmaps it.
  return memory != nullptr ? new (memory) WorkerInFlight : nullptr;
}

// Must come before the process counts its first request: one begun earlier would be missing from
// the stripes, yet subtracted at its end. The pointer is a plain one, so set it before other
// threads count.
void countInWorkerSlot(WorkerInFlight* slot) { ownSlot = slot; }

void countWorkerEnded(MetricsBoard& board, WorkerInFlight* slot) {
  if (slot == nullptr) {
    return;
  }
  // The worker is gone: nothing adds to its count any more.
  for (InFlightStripe& stripe : slot->stripes) {
    // Which block the worker counted in is not known, and need not be: only the sum over the
    // blocks is shown. With 3 left over in block 5, block 0 goes to -3 and the sum to 0.
    board.counts[0].inFlight.fetch_sub(stripe.inFlight.load());
    board.limitedInFlight.fetch_sub(stripe.limitedInFlight.load());
  }
  // Placement new calls for an explicit destructor call. The stripes must have been read by now,
  // and the caller's pointer is dead afterwards.
  slot->~WorkerInFlight();
  unmapSharedMemory(slot, sizeof(WorkerInFlight));
}

// Adding and reading are one atomic step on one shared counter, so requests that begin together
// get different numbers: with 4 in flight, the next two get 5 and 6.
long countRequestBegun(MetricsBoard& board, bool limited) {
  countsOfThisThread(board).inFlight.fetch_add(1, std::memory_order_relaxed);
  if (ownSlot != nullptr) {
    InFlightStripe& stripe = stripeOfThisThread(*ownSlot);
    stripe.inFlight.fetch_add(1, std::memory_order_relaxed);
    if (limited) {
      stripe.limitedInFlight.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return limited ? board.limitedInFlight.fetch_add(1) + 1 : 0;
}

// Needs the same `limited` as the matching countRequestBegun(), or the limited counts drift. It
// may run on another thread than the beginning did; single blocks and stripes are then off, but
// their sums are right.
void countRequestEnded(MetricsBoard& board, bool limited, long outcome,
                       int status, std::int64_t durationMicroseconds,
                       std::int64_t upstreamWaitMicroseconds) {
  // Both indexes are forced into the table's range: an outcome outside it counts as 0, and so does
  // a status outside 100 to 599. 404 gives class 4.
  int outcomeIndex =
      outcome >= 0 && outcome < kOutcomes ? static_cast<int>(outcome) : 0;
  int statusClass = status >= 100 && status < 600 ? status / 100 : 0;
  RequestCounts& counts = countsOfThisThread(board);
  counts.requests[outcomeIndex][statusClass].fetch_add(
      1, std::memory_order_relaxed);
  counts.duration.observe(durationMicroseconds);
  // Left out when nothing came from a server; observe() would otherwise count the negative value
  // as a wait of 0.
  if (upstreamWaitMicroseconds >= 0) {
    counts.upstreamWait.observe(upstreamWaitMicroseconds);
  }
  counts.inFlight.fetch_sub(1, std::memory_order_relaxed);
  if (ownSlot != nullptr) {
    InFlightStripe& stripe = stripeOfThisThread(*ownSlot);
    stripe.inFlight.fetch_sub(1, std::memory_order_relaxed);
    if (limited) {
      stripe.limitedInFlight.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (limited) {
    board.limitedInFlight.fetch_sub(1, std::memory_order_relaxed);
  }
}

// To be called before the workers are forked, since only processes forked later share the mapping.
MetricsBoard* createSharedBoard() {
  void* memory = mapSharedMemory(sizeof(MetricsBoard));
  if (memory == nullptr) {
    return nullptr;
  }
  // The memory comes zeroed: every counter starts at 0.
  return new (memory) MetricsBoard;
}

std::string renderMetrics(const MetricsBoard& board, const ListenQueue& queue,
                          bool openMetrics) {
  Exposition out(openMetrics);
  out.family("requests_total", "counter",
             "Requests by how they ended (ok, or the gateway's error "
             "number) and the HTTP status class of the answer.");
  for (int outcome = 0; outcome < kOutcomes; ++outcome) {
    for (int status = 0; status < kStatusClasses; ++status) {
      std::uint64_t count = 0;
      for (const RequestCounts& counts : board.counts) {
        count +=
            counts.requests[outcome][status].load(std::memory_order_relaxed);
      }
      // Successful answers are listed even at 0, so that the family has a sample from the start;
      // other pairs appear once they have happened.
      bool always = outcome == 0 && status == 2;
      if (count != 0 || always) {
        out.sample("requests_total",
                   "outcome=\"" + outcomeLabel(outcome) + "\",status=\"" +
                       statusLabel(status) + "\"",
                   static_cast<double>(count));
      }
    }
  }
  out.family("requests_in_flight", "gauge", "Requests being answered now.");
  std::int64_t inFlight = 0;
  for (const RequestCounts& counts : board.counts) {
    inFlight += counts.inFlight.load(std::memory_order_relaxed);
  }
  // Single blocks may be negative, and they are read one after another while counts move, so a sum
  // that comes out below 0 is shown as 0.
  out.sample("requests_in_flight", "",
             static_cast<double>(inFlight > 0 ? inFlight : 0));
  HistogramTotals duration;
  HistogramTotals upstreamWait;
  for (const RequestCounts& counts : board.counts) {
    duration.add(counts.duration);
    upstreamWait.add(counts.upstreamWait);
  }
  out.histogram("request_duration_seconds",
                "Seconds from a request's head to its end.", duration);
  out.histogram("upstream_wait_seconds",
                "Seconds from the end of a request's body to the application "
                "server's first byte.",
                upstreamWait);
  out.family("connections_accepted_total", "counter",
             "Connections accepted from web servers.");
  out.sample("connections_accepted_total", "",
             static_cast<double>(board.connectionsAccepted.load()));
  out.family("requests_shed_total", "counter",
             "Requests answered at once with error 20, beyond "
             "--max-in-flight.");
  out.sample("requests_shed_total", "", static_cast<double>(board.shed.load()));
  // Without numbers from the kernel both families are left out, rather than shown as -1.
  if (queue.length >= 0) {
    out.family("listen_queue_length", "gauge",
               "Connections waiting in the listening socket's queue.");
    out.sample("listen_queue_length", "", static_cast<double>(queue.length));
    out.family("listen_queue_limit", "gauge",
               "The length the listening socket's queue may reach.");
    out.sample("listen_queue_limit", "", static_cast<double>(queue.limit));
  }
  out.family("workers", "gauge", "Worker processes running.");
  out.sample("workers", "", static_cast<double>(board.workersRunning.load()));
  out.family("workers_started_total", "counter", "Worker processes started.");
  out.sample("workers_started_total", "",
             static_cast<double>(board.workersStarted.load()));
  out.family("workers_restarted_total", "counter",
             "Worker processes started in place of one that ended "
             "unexpectedly.");
  out.sample("workers_restarted_total", "",
             static_cast<double>(board.workersRestarted.load()));
  return out.finish();
}

}  // namespace zedvarn::fcgi
