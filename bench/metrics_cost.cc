// What counting a request into the responder's metrics costs: the calls
// that a connection makes for each request (the clock at its start and
// end, begun, ended), on one thread and then on as many threads as the
// machine has processors, all into one board in shared memory as the
// workers count; and on as many with a limit on requests in flight, which
// adds one counter that all of them write. Each thread counts without a
// pause, so that they meet far more often than requests do. Prints one line of
// JSON: nanoseconds of CPU a request.

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fcgi/metrics.h"
#include "platform/server_process.h"

namespace {

using zedvarn::fcgi::MetricsBoard;

double threadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e9 + now.tv_nsec;
}

// CPU nanoseconds a request, averaged over `threads` threads that each
// count `requests` requests.
double measure(MetricsBoard& board, bool limited, int threads, long requests) {
  std::vector<double> spent(threads);
  std::vector<std::thread> running;
  for (int index = 0; index < threads; ++index) {
    running.emplace_back([&board, &spent, limited, index, requests] {
      double before = threadCpuNanoseconds();
      for (long count = 0; count < requests; ++count) {
        std::int64_t started = zedvarn::monotonicMicroseconds();
        zedvarn::fcgi::countRequestBegun(board, limited);
        std::int64_t ended = zedvarn::monotonicMicroseconds();
        zedvarn::fcgi::countRequestEnded(
            board, limited, count % 97 == 0 ? 4 : 0, 200,
            ended - started + count % 7, count % 3);
      }
      spent[index] = threadCpuNanoseconds() - before;
    });
  }
  double total = 0;
  for (int index = 0; index < threads; ++index) {
    running[index].join();
    total += spent[index];
  }
  return total / (static_cast<double>(threads) * requests);
}

}  // namespace

int main(int argc, char** argv) {
  long requests = argc > 1 ? std::atol(argv[1]) : 2000000;
  if (requests <= 0) {
    std::fprintf(stderr, "usage: %s [REQUESTS]\n", argv[0]);
    return 2;
  }
  MetricsBoard* board = zedvarn::fcgi::createSharedBoard();
  if (board == nullptr) {
    std::fprintf(stderr, "no shared memory\n");
    return 1;
  }
  // Counted as a worker counts: into its own slot too.
  zedvarn::fcgi::countInWorkerSlot(zedvarn::fcgi::createWorkerInFlight());
  int processors = static_cast<int>(std::thread::hardware_concurrency());
  if (processors < 1) {
    processors = 1;
  }
  double alone = measure(*board, false, 1, requests);
  double together = measure(*board, false, processors, requests);
  double limited = measure(*board, true, processors, requests);
  std::printf(
      "{\"requests\": %ld, \"threads\": %d, \"ns_one_thread\": %.1f, "
      "\"ns_all_threads\": %.1f, \"ns_all_threads_limited\": %.1f}\n",
      requests, processors, alone, together, limited);
  return 0;
}
