// Readiness of many descriptors at once, for the long-lived servers: one
// set for each worker, which all of its threads wait on. Linux's epoll.

#ifndef ZEDVARN_PLATFORM_POLLER_H_
#define ZEDVARN_PLATFORM_POLLER_H_

#include <stdint.h>

namespace zedvarn {

// What a descriptor is watched for.
enum PollInterest : unsigned {
  kPollReadable = 1,
  // Reported once, then not again until the descriptor is armed anew, so
  // that one thread alone handles it.
  kPollOnce = 2,
  // Of several sets that watch the descriptor, only one is woken.
  kPollExclusive = 4,
  // Reported as it becomes ready, to one waiting thread, and not again
  // while it stays ready: whoever is told takes everything there is.
  kPollEdge = 8,
};

// One ready descriptor, by the key it was added with.
struct PollEvent {
  uint64_t key;
  bool readable;
  bool hungUp;  // both directions ended, or an error is pending
};

// A new set; -1 with the error code in `*error`.
int openPoller(int* error);
void closePoller(int poller);

// 0 or the error code. A descriptor that is closed leaves every set.
int pollerAdd(int poller, int descriptor, unsigned interest, uint64_t key);
// Arms a kPollOnce descriptor again, with new interest.
int pollerModify(int poller, int descriptor, unsigned interest, uint64_t key);
int pollerRemove(int poller, int descriptor);

// Waits up to `timeoutMs` (-1: no limit) for at most `capacity` events;
// returns how many, 0 when the time ran out; interruptions count as 0.
int pollerWait(int poller, PollEvent* events, int capacity, int timeoutMs);

// A descriptor that becomes readable, in every set that watches it, when
// wakeAll is called, and stays so: for telling all threads of a worker to
// stop. -1 with the error code in `*error`.
int openWakeup(int* error);
void wakeAll(int wakeup);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_POLLER_H_
