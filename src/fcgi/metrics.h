// The responder's metrics: counters that the supervisor and every worker
// add to in one block of memory they share, and their exposition in the
// Prometheus text format and in OpenMetrics. Counting takes a few atomic
// additions a request and no lock.

#ifndef ZEDVARN_FCGI_METRICS_H_
#define ZEDVARN_FCGI_METRICS_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "diag/messages.h"

namespace zedvarn::fcgi {

// Upper bounds of the duration buckets, in seconds; then +Inf.
inline constexpr double kBucketBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                           0.5,   1,    2.5,   5,    10};
inline constexpr int kBuckets =
    sizeof kBucketBounds / sizeof kBucketBounds[0] + 1;

struct Histogram {
  std::atomic<std::uint64_t> buckets[kBuckets];  // not cumulative
  std::atomic<std::uint64_t> sumMicroseconds;

  void observe(std::int64_t microseconds);
};

// How a request ended: 0 answered, else the gateway's error number.
inline constexpr int kOutcomes = kLastErrorCode + 2;
// The HTTP status class of the answer: 0 none at all, else 1 to 5.
inline constexpr int kStatusClasses = 6;

// What requests add as they end. The board holds a block of them for each
// of a few groups of threads, so that threads on different processors
// seldom write one cache line; the exposition adds the blocks up.
struct alignas(64) RequestCounts {
  std::atomic<std::int64_t> inFlight;
  std::atomic<std::uint64_t> requests[kOutcomes][kStatusClasses];
  Histogram duration;
  Histogram upstreamWait;
};
inline constexpr int kCountBlocks = 32;

// What one worker process has in flight, in memory of its own that it
// shares with its supervisor. A worker that ends with requests in flight
// (killed, or out of memory) never counts them as ended; its supervisor
// takes them off when it reaps it, so that the gauge and the count a limit
// is checked against do not keep them for good. The worker's threads count
// in a few stripes of it, so that they seldom write one cache line.
struct alignas(64) InFlightStripe {
  std::atomic<std::int64_t> inFlight;
  std::atomic<std::int64_t> limitedInFlight;
};
inline constexpr int kInFlightStripes = 16;
struct WorkerInFlight {
  InFlightStripe stripes[kInFlightStripes];
};

struct MetricsBoard {
  // Requests in flight over all workers, kept only for a limit on them:
  // one counter that every thread writes costs more than all the rest.
  alignas(64) std::atomic<std::int64_t> limitedInFlight;
  alignas(64) std::atomic<std::uint64_t> connectionsAccepted;
  std::atomic<std::uint64_t> shed;
  std::atomic<std::uint64_t> workersStarted;
  std::atomic<std::uint64_t> workersRestarted;
  std::atomic<std::int64_t> workersRunning;
  RequestCounts counts[kCountBlocks];
};

// For the supervisor, before it forks a worker: the worker's count of
// what it has in flight, zeroed; null when the system gives no memory (the
// worker's requests then go uncorrected if it dies with some in flight).
WorkerInFlight* createWorkerInFlight();

// For the worker, at its start: where its requests are counted too.
void countInWorkerSlot(WorkerInFlight* slot);

// For the supervisor, once the worker of `slot` has ended (or could not be
// started): what it still had in flight leaves the board's counts, and
// `slot` is given back.
void countWorkerEnded(MetricsBoard& board, WorkerInFlight* slot);

// The block that the calling thread counts into.
RequestCounts& countsOfThisThread(MetricsBoard& board);

// A request begins: counted in flight. With `limited` (a limit on requests
// in flight applies), returns how many are in flight over all workers now,
// itself included; else 0.
long countRequestBegun(MetricsBoard& board, bool limited);

// A request ended with `outcome` (0 answered, else the gateway's error
// number) and the application's HTTP `status` (0: none), after
// `durationMicroseconds`, of which `upstreamWaitMicroseconds` waiting for
// its server's first byte (negative: nothing came from a server);
// `limited` as it began.
void countRequestEnded(MetricsBoard& board, bool limited, long outcome,
                       int status, std::int64_t durationMicroseconds,
                       std::int64_t upstreamWaitMicroseconds);

// A zeroed board in memory that the processes forked afterwards share;
// null when the system gives no such memory.
MetricsBoard* createSharedBoard();

// What the kernel tells of the listening socket's queue; -1 where it tells
// nothing (a Unix socket).
struct ListenQueue {
  long length = -1;
  long limit = -1;
};

// The whole exposition: Prometheus's text format 0.0.4, or OpenMetrics 1.0
// (counters named without _total in their TYPE lines, then "# EOF").
std::string renderMetrics(const MetricsBoard& board, const ListenQueue& queue,
                          bool openMetrics);

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_METRICS_H_
