// Processes, signals, users and limits for the long-lived servers (POSIX
// only): a supervisor that forks its workers and replaces those that end,
// workers that stop when told, and the drop from root to a service user.

#ifndef ZEDVARN_PLATFORM_SERVER_PROCESS_H_
#define ZEDVARN_PLATFORM_SERVER_PROCESS_H_

#include <stddef.h>
#include <stdint.h>

namespace zedvarn {

// The signals the servers act on.
enum class ServerSignal {
  kNone,
  kTerminate,  // SIGTERM
  kInterrupt,  // SIGINT
  kHangUp,     // SIGHUP
  kUser1,      // SIGUSR1
  kChild,      // SIGCHLD: a child ended
};

// Blocks the server signals in the calling thread and in the threads and
// children it starts afterwards, so that they come only where they are
// waited for; and makes writes to a peer that has gone fail instead of
// ending the process.
void blockServerSignals();

// Waits up to `timeoutMs` for a blocked server signal; kNone when the time
// ran out.
ServerSignal waitForSignal(int timeoutMs);

// A descriptor that is readable while a blocked server signal is pending,
// for a poller; -1 with the error code in `*error`. readPendingSignal
// takes one, kNone when none is pending.
int openSignalDescriptor(int* error);
ServerSignal readPendingSignal(int descriptor);

// Back to the default handling and nothing blocked, in a new child.
void unblockServerSignals();

// 0 in the child, the child's id in the parent, -1 with `*error`.
long forkProcess(int* error);

// A child that ended: its id, and its exit status or the signal that
// ended it.
struct EndedChild {
  long pid;
  bool exited;
  int status;  // exit status, or the signal
};

// Reaps one ended child without waiting; false when none has ended.
bool reapChild(EndedChild* child);

// Sends SIGTERM (kTerminate), SIGHUP (kHangUp) or SIGKILL (kNone) to a
// process.
void signalProcess(long pid, ServerSignal signal);

// The calling process gets SIGTERM when its parent ends; returns false when
// the parent `expectedParent` has ended already.
bool endWithParent(long expectedParent);

long currentProcess();

// The numeric ids of a user (with its primary group) and of a group; false
// when there is no such name.
bool lookupUser(const char* name, long* user, long* group);
bool lookupGroup(const char* name, long* group);

// Gives up root for `user`, its supplementary groups and `group`; 0 or the
// error code.
int dropPrivileges(const char* userName, long user, long group);
bool runningAsRoot();

// The processors this process may run on, at least 1.
int processorCount();

// Raises the limit of open descriptors to the hard limit; returns the
// limit now in force.
long raiseDescriptorLimit();

// Lets the threads of the process share at most `arenas` heaps, so that
// memory that one thread frees serves the next allocation of any other.
void limitHeapArenas(int arenas);

// `size` bytes of zeroed memory that the processes forked afterwards share
// with this one; null when the system gives none.
void* mapSharedMemory(size_t size);

// Gives back memory of mapSharedMemory, with the `size` it was asked for.
void unmapSharedMemory(void* memory, size_t size);

// 64 bits from the system's source of randomness, for seeding.
uint64_t randomSeed();

// Gives the pages of freed heap memory back to the system.
void releaseFreeMemory();

// Milliseconds and microseconds of a clock that never goes back.
int64_t monotonicMilliseconds();
int64_t monotonicMicroseconds();

// Milliseconds since 1970 of the wall clock.
int64_t wallClockMilliseconds();

void sleepMilliseconds(long milliseconds);

// Starts `run(context)` on a thread of its own with a stack of
// `stackBytes`, not joined; false when the system has no thread to give.
bool startThread(void (*run)(void*), void* context, size_t stackBytes);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_SERVER_PROCESS_H_
