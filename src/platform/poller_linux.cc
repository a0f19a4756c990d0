// The poller over epoll, and the wake-up over an eventfd.

#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/poller.h"

namespace zedvarn {
namespace {

// Translates the PollInterest bits into an epoll mask: kPollReadable | kPollOnce (3) gives EPOLLIN
// | EPOLLRDHUP | EPOLLONESHOT. An interest of 0 still lets EPOLLHUP and EPOLLERR through, which
// epoll reports unasked.
uint32_t epollEvents(unsigned interest) {
  uint32_t events = 0;
  if ((interest & kPollReadable) != 0) {
    // EPOLLEXCLUSIVE takes no other flag than the plain events.
    events |= (interest & kPollExclusive) != 0 ? EPOLLIN : EPOLLIN | EPOLLRDHUP;
  }
  if ((interest & kPollOnce) != 0) {
    events |= EPOLLONESHOT;
  }
  if ((interest & kPollExclusive) != 0) {
    events |= EPOLLEXCLUSIVE;
  }
  if ((interest & kPollEdge) != 0) {
    events |= EPOLLET;
  }
  return events;
}

// Adding and modifying share this path. A modification replaces mask and key together, so the
// caller passes the key again even when only the interest changes.
int control(int poller, int operation, int descriptor, unsigned interest,
            uint64_t key) {
  epoll_event event{};
  event.events = epollEvents(interest);
  event.data.u64 = key;
  return epoll_ctl(poller, operation, descriptor, &event) == 0 ? 0 : errno;
}

}  // namespace

int openPoller(int* error) {
  int poller = epoll_create1(EPOLL_CLOEXEC);
  *error = poller < 0 ? errno : 0;
  return poller;
}

void closePoller(int poller) { close(poller); }

int pollerAdd(int poller, int descriptor, unsigned interest, uint64_t key) {
  return control(poller, EPOLL_CTL_ADD, descriptor, interest, key);
}

int pollerModify(int poller, int descriptor, unsigned interest, uint64_t key) {
  return control(poller, EPOLL_CTL_MOD, descriptor, interest, key);
}

int pollerRemove(int poller, int descriptor) {
  // Deletion ignores the event, but old kernels refuse a null pointer here.
  epoll_event unused{};
  return epoll_ctl(poller, EPOLL_CTL_DEL, descriptor, &unused) == 0 ? 0 : errno;
}

int pollerWait(int poller, PollEvent* events, int capacity, int timeoutMs) {
  constexpr int kMaxEvents = 64;
  epoll_event ready[kMaxEvents];
  // With more than 64 descriptors ready, the rest stay queued in the set for a later call.
  int count = epoll_wait(
      poller, ready, capacity < kMaxEvents ? capacity : kMaxEvents, timeoutMs);
  if (count < 0) {
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    events[i].key = ready[i].data.u64;
    // A peer that has finished sending counts as readable, since the next read then returns the
    // end of the stream at once.
    events[i].readable = (ready[i].events & (EPOLLIN | EPOLLRDHUP)) != 0;
    events[i].hungUp = (ready[i].events & (EPOLLHUP | EPOLLERR)) != 0;
  }
  return count;
}

int openWakeup(int* error) {
  int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  *error = wakeup < 0 ? errno : 0;
  return wakeup;
}

void wakeAll(int wakeup) {
  uint64_t one = 1;
  // An eventfd takes exactly eight bytes and adds them to its counter; above zero it is readable.
  // Were the counter full, the non-blocking write would fail with EAGAIN and end the loop, with
  // the descriptor readable already.
  while (write(wakeup, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace zedvarn
