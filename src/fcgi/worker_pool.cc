// Workers and their supervisor. Everything is single-threaded: the
// supervisor waits for signals, a worker waits for a connection, and a
// request runs in a child of the worker.

#include "fcgi/worker_pool.h"

#include <fastcgi.h>
#include <fcgiapp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "fcgi/request_process.h"

namespace zedvarn {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// A worker that ends this soon after its start is restarted only after a
// pause, so that a failing set-up does not spin.
constexpr int kQuickEndSeconds = 1;

volatile sig_atomic_t stopRequested = 0;

void noteStop(int) { stopRequested = 1; }

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : kStopSignals) {
    sigaddset(&set, signalNumber);
  }
  return set;
}

void sleepMilliseconds(long milliseconds) {
  timespec pauseTime{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&pauseTime, nullptr);
}

// Authorizer and filter requests have no CGI meaning: they get a 500 and a
// line for the web server's log.
int answerOtherRole(FCGX_Request* request, char* programPath) {
  FCGX_FPrintF(request->err,
               "%s: FastCGI role %d is not served, only the responder role\n",
               programPath, request->role);
  FCGX_PutS("Status: 500 Error\r\nContent-Type: text/plain\r\n\r\n"
            "This gateway serves the FastCGI responder role only.\n",
            request->out);
  return 1;
}

// A worker: the stop signals stay blocked except while it waits for a
// connection, so that a stop never interrupts the reads and writes of a
// request, which then finishes; a stop that comes during one is seen at
// the next wait.
[[noreturn]] void runWorker(int listenDescriptor, char* programPath,
                            pid_t supervisor) {
  // The worker ends with its supervisor.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  struct sigaction action {};
  action.sa_handler = noteStop;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kStopSignals) {
    sigaction(signalNumber, &action, nullptr);
  }
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, nullptr, &waiting);
  for (int signalNumber : kStopSignals) {
    sigdelset(&waiting, signalNumber);
  }
  if (getppid() != supervisor) {
    _exit(0);  // the supervisor ended before the death signal was set
  }

  // Each worker waits in an epoll set of its own, registered exclusively:
  // a new connection then wakes one idle worker, not all of them.
  int waitSet = epoll_create1(EPOLL_CLOEXEC);
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (waitSet < 0 ||
      epoll_ctl(waitSet, EPOLL_CTL_ADD, listenDescriptor, &interest) != 0) {
    std::fprintf(stderr, "%s: cannot wait for connections, errno %d\n",
                 programPath, errno);
    _exit(1);
  }

  // The process for the next request is forked while the worker waits, so
  // that a request does not wait for the fork.
  RequestProcess next;
  next.start(programPath);
  FCGX_Request request;
  FCGX_InitRequest(&request, listenDescriptor, 0);
  while (!stopRequested) {
    epoll_event ready;
    if (epoll_pwait(waitSet, &ready, 1, -1, &waiting) <= 0 ||
        stopRequested) {
      continue;
    }
    // The socket is non-blocking: when another worker took the connection
    // first, this returns -EAGAIN and the worker waits again.
    int accepted = FCGX_Accept_r(&request);
    if (accepted < 0) {
      if (accepted != -EAGAIN && accepted != -EWOULDBLOCK &&
          accepted != -EINTR) {
        // Out of descriptors or memory, or a peer that spoke no FastCGI:
        // wait a moment rather than spin.
        sleepMilliseconds(10);
      }
      continue;
    }
    int status = 0;
    if (request.role != FCGI_RESPONDER) {
      status = answerOtherRole(&request, programPath);
    } else if (next.started() || next.start(programPath)) {
      status = next.serve(&request);
    } else {
      status = answerWithoutProcess(&request, programPath);
    }
    FCGX_SetExitStatus(status, request.out);
    // Detached, the connection is closed at once after the last record.
    // Attached, libfcgi shuts down its sending side and waits up to two
    // seconds for the web server to close first, to keep unread bytes from
    // resetting the connection; there are none, since the pump has read
    // the request's input to its end.
    FCGX_Detach(&request);
    FCGX_Finish_r(&request);
    // The connection is closed after every request, also when the web
    // server asked to keep it: a worker that waited on a kept connection
    // could not take new ones, and a web server that kept more connections
    // than there are workers would wait for ever.
    FCGX_Free(&request, 1);
    next.start(programPath);
  }
  next.stop();
  _exit(0);
}

struct Worker {
  pid_t pid = -1;
  time_t started = 0;
};

pid_t startWorker(int listenDescriptor, char* programPath) {
  pid_t supervisor = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    runWorker(listenDescriptor, programPath, supervisor);
  }
  return pid;
}

}  // namespace

int runWorkerPool(int listenDescriptor, int children, char* programPath) {
  // The supervisor takes its signals synchronously; the workers inherit the
  // mask and install their own handlers.
  sigset_t handled = stopSignalSet();
  sigaddset(&handled, SIGCHLD);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  // libfcgi installs handlers for SIGPIPE and SIGUSR1 only where none are
  // set; a failed write to a departed web server must stay an error, and
  // SIGUSR1 is a stop signal here.
  signal(SIGPIPE, SIG_IGN);
  if (FCGX_Init() != 0) {
    std::fprintf(stderr, "%s: the FastCGI library did not start\n",
                 programPath);
    return 1;
  }

  std::vector<Worker> workers(static_cast<std::size_t>(children));
  bool stopping = false;
  for (;;) {
    if (!stopping) {
      time_t now = time(nullptr);
      for (Worker& worker : workers) {
        if (worker.pid > 0) {
          continue;
        }
        if (now - worker.started < kQuickEndSeconds && worker.started != 0) {
          continue;  // restarted on a later round
        }
        worker.pid = startWorker(listenDescriptor, programPath);
        worker.started = now;
        if (worker.pid < 0) {
          std::fprintf(stderr, "%s: cannot start a worker, errno %d\n",
                       programPath, errno);
        }
      }
    }
    bool anyRunning = false;
    for (const Worker& worker : workers) {
      anyRunning = anyRunning || worker.pid > 0;
    }
    if (stopping && !anyRunning) {
      break;
    }

    timespec tick{kQuickEndSeconds, 0};
    siginfo_t information;
    int received = sigtimedwait(&handled, &information, &tick);
    bool stopNow = received > 0 && received != SIGCHLD && !stopping;
    // While stopping, the signal is repeated each second: a worker that
    // missed it (a tracer that detached, say) must not hold up the stop.
    // A worker in the middle of a request keeps it pending until done.
    if (stopNow || (stopping && received < 0)) {
      stopping = true;
      for (const Worker& worker : workers) {
        if (worker.pid > 0) {
          kill(worker.pid, SIGTERM);
        }
      }
    }
    for (;;) {
      int workerStatus = 0;
      pid_t ended = waitpid(-1, &workerStatus, WNOHANG);
      if (ended <= 0) {
        break;
      }
      for (Worker& worker : workers) {
        if (worker.pid == ended) {
          worker.pid = -1;
          if (!stopping) {
            std::fprintf(stderr, "%s: worker %ld ended unexpectedly (status "
                         "%d); starting another\n",
                         programPath, static_cast<long>(ended), workerStatus);
          }
        }
      }
    }
  }
  return 0;
}

}  // namespace zedvarn
