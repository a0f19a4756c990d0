// Processes, signals and users over the POSIX calls; the parent-death
// signal and signalfd are Linux's.

#include <errno.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/server_process.h"

namespace zedvarn {
namespace {

// Wraps Linux process control for a long-lived server: signals, forking and reaping, giving up
// root, limits, memory, clocks and threads. The five signals listed here are blocked in the
// calling thread and then fetched synchronously, either by a timed wait or through a descriptor,
// so no handler code runs. The block comes before threads start, because a new thread inherits its
// creator's mask, and a forked child inherits it too until it is undone. User and group ids come
// from parsing /etc/passwd and /etc/group, and feed the step that drops privileges.
constexpr int kServerSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD};

sigset_t serverSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : kServerSignals) {
    sigaddset(&set, number);
  }
  return set;
}

ServerSignal fromNumber(int number) {
  switch (number) {
    case SIGTERM:
      return ServerSignal::kTerminate;
    case SIGINT:
      return ServerSignal::kInterrupt;
    case SIGHUP:
      return ServerSignal::kHangUp;
    case SIGUSR1:
      return ServerSignal::kUser1;
    case SIGCHLD:
      return ServerSignal::kChild;
    default:
      return ServerSignal::kNone;
  }
}

// pthread_create passes one pointer, so the function and its context travel together in this heap
// object. startThread allocates it and runThread frees it.
struct ThreadStart {
  void (*run)(void*);
  void* context;
};

void* runThread(void* start) {
  // The pair is copied and freed before the call, so nothing is held for the thread's lifetime, or
  // left over if `run` ends the thread itself.
  ThreadStart copy = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  copy.run(copy.context);
  return nullptr;
}

// The longest line of /etc/passwd or /etc/group that is read.
constexpr size_t kLookupBuffer = 4096;

// The line of `file` ("name:x:id:..." as /etc/passwd and /etc/group write
// them) whose first field is `name`, into `line`, with its first `count`
// fields in `fields`; false when there is none. The files are read
// directly: a statically linked program cannot load the C library's
// name-service modules, so users of other sources (a directory service)
// are not found.
bool findEntry(const char* file, const char* name, char* line,
               const char** fields, size_t count) {
  // The "e" opens the file close-on-exec, so a program started meanwhile by another thread does
  // not inherit it.
  FILE* entries = fopen(file, "re");
  if (entries == nullptr) {
    return false;
  }
  bool found = false;
  while (!found && fgets(line, static_cast<int>(kLookupBuffer), entries)) {
    line[strcspn(line, "\n")] = '\0';
    size_t used = 0;
    char* at = line;
    while (used < count) {
      // Fields are pointers into `line`, cut at the colons, so they last as long as the caller's
      // buffer. With `count` 4, "web:x:33:34:..." gives "web", "x", "33" and "34".
      fields[used++] = at;
      char* colon = strchr(at, ':');
      if (colon == nullptr) {
        break;
      }
      *colon = '\0';
      at = colon + 1;
    }
    // The last wanted field is an id for both callers and must start with a digit, since strtol
    // would turn an empty one into 0, which is root's.
    found = used == count && strcmp(fields[0], name) == 0 &&
            fields[count - 1][0] >= '0' && fields[count - 1][0] <= '9';
  }
  fclose(entries);
  return found;
}

// The user's groups: `primary`, and those of /etc/group that list it as a
// member, at most kMostGroups; as initgroups gives them, without the
// name-service modules.
constexpr size_t kMostGroups = 64;

size_t memberGroups(const char* userName, gid_t primary, gid_t* groups) {
  size_t count = 0;
  // The primary group goes in first, so it is returned even when /etc/group cannot be opened.
  groups[count++] = primary;
  FILE* entries = fopen("/etc/group", "re");
  if (entries == nullptr) {
    return count;
  }
  char line[kLookupBuffer];
  while (count < kMostGroups &&
         fgets(line, static_cast<int>(kLookupBuffer), entries)) {
    line[strcspn(line, "\n")] = '\0';
    char* fields[4] = {};
    char* at = line;
    size_t used = 0;
    while (used < 4 && at != nullptr) {
      fields[used++] = at;
      char* colon = strchr(at, ':');
      if (colon != nullptr) {
        *colon = '\0';
        at = colon + 1;
      } else {
        at = nullptr;
      }
    }
    // A line with fewer than four fields has no member list and is skipped.
    if (used < 4) {
      continue;
    }
    gid_t id = static_cast<gid_t>(strtol(fields[2], nullptr, 10));
    // `at` has done its work as the field cursor and now keeps strtok_r's position in the
    // comma-separated members.
    for (char* member = strtok_r(fields[3], ",", &at); member != nullptr;
         member = strtok_r(nullptr, ",", &at)) {
      // The primary group is already in the list, so it is not added again.
      if (strcmp(member, userName) == 0 && id != primary) {
        groups[count++] = id;
        break;
      }
    }
  }
  fclose(entries);
  return count;
}

}  // namespace

void blockServerSignals() {
  sigset_t set = serverSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
}

ServerSignal waitForSignal(int timeoutMs) {
  sigset_t set = serverSignalSet();
  // 1500 ms becomes 1 s and 500000000 ns. A negative timeout does not use this value: the null
  // pointer below makes Linux wait without limit.
  timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  siginfo_t information;
  int number =
      sigtimedwait(&set, &information, timeoutMs < 0 ? nullptr : &wait);
  // A timeout and an interruption by some other signal both come back as kNone, so the caller
  // cannot tell them apart.
  return number < 0 ? ServerSignal::kNone : fromNumber(number);
}

int openSignalDescriptor(int* error) {
  sigset_t set = serverSignalSet();
  // The signals must also be blocked, or their normal action is taken instead of their being
  // queued for this descriptor.
  int descriptor = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  *error = descriptor < 0 ? errno : 0;
  return descriptor;
}

// Takes one signal per call. Pending signals of the same number merge, so one kChild may stand for
// several ended children.
ServerSignal readPendingSignal(int descriptor) {
  signalfd_siginfo information;
  for (;;) {
    ssize_t count = read(descriptor, &information, sizeof information);
    if (count == static_cast<ssize_t>(sizeof information)) {
      return fromNumber(static_cast<int>(information.ssi_signo));
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    return ServerSignal::kNone;
  }
}

void unblockServerSignals() {
  // The default actions are restored before the mask is lifted, because a signal already pending
  // is delivered at the moment of unblocking. SIGPIPE stays ignored.
  for (int number : kServerSignals) {
    signal(number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

long forkProcess(int* error) {
  pid_t pid = fork();
  *error = pid < 0 ? errno : 0;
  return static_cast<long>(pid);
}

// Collects one ended child without waiting. False covers both children that are still running and
// having no children, so a caller repeats it until false.
bool reapChild(EndedChild* child) {
  int status = 0;
  pid_t pid;
  do {
    pid = waitpid(-1, &status, WNOHANG);
  } while (pid < 0 && errno == EINTR);
  if (pid <= 0) {
    return false;
  }
  child->pid = static_cast<long>(pid);
  child->exited = WIFEXITED(status);
  // The meaning of `status` depends on `exited`: exit(3) gives true and 3, death by SIGKILL gives
  // false and 9.
  child->status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  return true;
}

// Signals other than kTerminate and kHangUp are sent as SIGKILL. `pid` must be positive, as kill
// takes 0 and negative values for groups of processes.
void signalProcess(long pid, ServerSignal signal) {
  int number = signal == ServerSignal::kTerminate ? SIGTERM
               : signal == ServerSignal::kHangUp  ? SIGHUP
                                                  : SIGKILL;
  kill(static_cast<pid_t>(pid), number);
}

bool endWithParent(long expectedParent) {
  // The request comes before the check: a parent that died earlier shows in getppid, one that dies
  // later sends the signal. Linux clears the setting when the effective user or group changes, so
  // it has to follow dropPrivileges.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return static_cast<long>(getppid()) == expectedParent;
}

long currentProcess() { return static_cast<long>(getpid()); }

bool lookupUser(const char* name, long* user, long* group) {
  const char* fields[4] = {};
  char line[kLookupBuffer];
  if (!findEntry("/etc/passwd", name, line, fields, 4)) {
    return false;
  }
  *user = strtol(fields[2], nullptr, 10);
  *group = strtol(fields[3], nullptr, 10);
  return true;
}

bool lookupGroup(const char* name, long* group) {
  const char* fields[3] = {};
  char line[kLookupBuffer];
  if (!findEntry("/etc/group", name, line, fields, 3)) {
    return false;
  }
  *group = strtol(fields[2], nullptr, 10);
  return true;
}

int dropPrivileges(const char* userName, long user, long group) {
  gid_t groups[kMostGroups];
  size_t count = memberGroups(userName, static_cast<gid_t>(group), groups);
  // The order matters: setgroups and setgid need the privilege that setuid gives away. The first
  // failure stops the chain and leaves its errno.
  if (setgroups(count, groups) != 0 || setgid(static_cast<gid_t>(group)) != 0 ||
      setuid(static_cast<uid_t>(user)) != 0) {
    return errno;
  }
  // Root must not be had back.
  if (user != 0 && setuid(0) == 0) {
    return EPERM;
  }
  return 0;
}

bool runningAsRoot() { return geteuid() == 0; }

int processorCount() {
  cpu_set_t set;
  // The affinity mask counts the processors this process may run on, which can be fewer than those
  // online. The call fails when the machine's mask does not fit cpu_set_t, hence the fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) {
      return count;
    }
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

long raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  // The result is the soft limit now in force, raised or not; an unlimited one is given as 1048576
  // so that callers can size by it.
  return limit.rlim_cur == RLIM_INFINITY ? 1L << 20
                                         : static_cast<long>(limit.rlim_cur);
}

void limitHeapArenas(int arenas) {
#if defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void releaseFreeMemory() { malloc_trim(0); }

void* mapSharedMemory(size_t size) {
  // Shared anonymous pages start zeroed and stay common to parent and children across fork, so the
  // mapping has to be made before forking.
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void unmapSharedMemory(void* memory, size_t size) { munmap(memory, size); }

uint64_t randomSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Without random bytes, the process id in the upper half keeps processes that start in the
    // same nanosecond apart.
    seed = static_cast<uint64_t>(now.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 32);
  }
  return seed;
}

int64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened to 64 bits before multiplying. 5 s and 250000000 ns give 5250.
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

int64_t wallClockMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void sleepMilliseconds(long milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into `pause`, so the loop sleeps the
  // rest and not the whole time again.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool startThread(void (*run)(void*), void* context, size_t stackBytes) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  // A detached thread frees its own resources at its end and cannot be joined, so `context` must
  // stay valid for as long as `run` uses it.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stackBytes);
  ThreadStart* start = new ThreadStart{run, context};
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, runThread, start);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    // No thread took over the pair, so it is still owned here.
    delete start;
    return false;
  }
  return true;
}

}  // namespace zedvarn
