// The child per request and the pump between its pipes and the request's
// FastCGI streams.
//
// The child is forked without exec: it starts with the worker's memory, in
// which no request has run, so runRequest sees the same fresh process as in
// the CGI program, and reportError ends this one request alone.

#include "fcgi/request_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driver/request_driver.h"

namespace zedvarn {
namespace {

// Bytes moved per read; a pipe holds 64 KiB.
constexpr std::size_t kPumpSize = 65536;

// The worker serves one request at a time, so one buffer does.
char pumpBuffer[kPumpSize];

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

void closeDescriptor(int* descriptor) {
  if (*descriptor >= 0) {
    close(*descriptor);
    *descriptor = -1;
  }
}

bool makePipe(Pipe* pipeEnds) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  pipeEnds->readEnd = ends[0];
  pipeEnds->writeEnd = ends[1];
  return true;
}

void closePipe(Pipe* pipeEnds) {
  closeDescriptor(&pipeEnds->readEnd);
  closeDescriptor(&pipeEnds->writeEnd);
}

void setNonBlocking(int descriptor) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0) {
    fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  }
}

[[noreturn]] void runChild(const Pipe& input, const Pipe& output,
                           const Pipe& error, char** environment,
                           char* programPath) {
  // The child keeps nothing of the worker's but its three pipe ends: not the
  // listening socket, not the web server's connection.
  dup2(input.readEnd, 0);
  dup2(output.writeEnd, 1);
  dup2(error.writeEnd, 2);
  if (close_range(3, ~0U, 0) != 0) {
    for (int descriptor = 3; descriptor < 1024; ++descriptor) {
      close(descriptor);
    }
  }
  // As a CGI program starts: default signal handling, nothing blocked.
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) {
    signal(signalNumber, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parameters alone are the environment: libfcgi puts its own
  // FCGI_ROLE entry in front of them.
  if (environment[0] != nullptr &&
      std::strcmp(environment[0], "FCGI_ROLE=RESPONDER") == 0) {
    ++environment;
  }
  char* arguments[] = {programPath, nullptr};
  _exit(runRequest(1, arguments, environment));
}

// What the worker pumps for one child.
class Pump {
 public:
  Pump(FCGX_Request* request, pid_t child, int input, int output, int error)
      : request_(request),
        child_(child),
        input_(input),
        output_(output),
        error_(error),
        connection_(request->ipcFd) {}
  ~Pump() {
    closeDescriptor(&input_);
    closeDescriptor(&output_);
    closeDescriptor(&error_);
  }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Feeds FCGI_STDIN to the child while relaying its output, then relays
  // until the child has closed both of its output pipes.
  void run() {
    feedInput();
    closeDescriptor(&input_);
    while (output_ >= 0 || error_ >= 0) {
      pumpOnce(-1);
    }
  }

 private:
  // Reads the request body from the web server to its end. A child that no
  // longer reads (it has its CONTENT_LENGTH bytes, or has failed) gets no
  // more of it, but the rest is still read: the web server sends it all,
  // and a connection closed with unread bytes is reset, which can take the
  // response with it.
  void feedInput() {
    for (;;) {
      int count = FCGX_GetStr(pumpBuffer, sizeof pumpBuffer, request_->in);
      if (count <= 0) {
        return;
      }
      // The child's output must flow while its input is fed, since the
      // pipes are only so large; a copy keeps the input apart from it.
      std::size_t offset = 0;
      while (input_ >= 0 && offset < static_cast<std::size_t>(count)) {
        ssize_t written = write(input_, pumpBuffer + offset,
                                static_cast<std::size_t>(count) - offset);
        if (written > 0) {
          offset += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
          pumpStaged_ = pumpBuffer + offset;
          pumpStagedCount_ = static_cast<std::size_t>(count) - offset;
          pumpOnce(input_);
          offset = static_cast<std::size_t>(count) - pumpStagedCount_;
        } else if (written < 0 && errno != EINTR) {
          closeDescriptor(&input_);
        }
      }
    }
  }

  // Waits for the child's output (and, when `writable` is open, for room in
  // its input pipe), and moves what is ready. Input waiting in the staged
  // bytes is written from here so that this buffer may be reused.
  void pumpOnce(int writable) {
    pollfd waits[4];
    int count = 0;
    int outputIndex = -1, errorIndex = -1, inputIndex = -1, connectionIndex = -1;
    if (output_ >= 0) {
      outputIndex = count;
      waits[count++] = {output_, POLLIN, 0};
    }
    if (error_ >= 0) {
      errorIndex = count;
      waits[count++] = {error_, POLLIN, 0};
    }
    if (writable >= 0) {
      inputIndex = count;
      waits[count++] = {writable, POLLOUT, 0};
    }
    // Only a hang-up is of interest here: FastCGI sends nothing more that
    // the responder must act on while the child runs.
    if (connection_ >= 0 && !connectionLost_) {
      connectionIndex = count;
      waits[count++] = {connection_, POLLRDHUP, 0};
    }
    if (count == 0) {
      return;
    }
    if (poll(waits, static_cast<nfds_t>(count), -1) < 0) {
      return;  // interrupted: the caller looks again
    }
    if (connectionIndex >= 0 && waits[connectionIndex].revents != 0) {
      loseConnection();
    }
    if (inputIndex >= 0 && waits[inputIndex].revents != 0) {
      ssize_t written = write(writable, pumpStaged_, pumpStagedCount_);
      if (written > 0) {
        pumpStaged_ += written;
        pumpStagedCount_ -= static_cast<std::size_t>(written);
      } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
        closeDescriptor(&input_);
        pumpStagedCount_ = 0;
      }
    }
    if (outputIndex >= 0 && waits[outputIndex].revents != 0) {
      relay(&output_, request_->out);
    }
    if (errorIndex >= 0 && waits[errorIndex].revents != 0) {
      relay(&error_, request_->err);
    }
  }

  // Moves one read's worth from a child's pipe to a FastCGI stream, at once.
  void relay(int* pipeEnd, FCGX_Stream* stream) {
    char bytes[kPumpSize];
    ssize_t count = read(*pipeEnd, bytes, sizeof bytes);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    if (count <= 0) {
      closeDescriptor(pipeEnd);
      return;
    }
    if (connectionLost_) {
      return;  // drained, so that the child is never stuck on a full pipe
    }
    if (FCGX_PutStr(bytes, static_cast<int>(count), stream) != count ||
        FCGX_FFlush(stream) != 0) {
      loseConnection();
    }
  }

  void loseConnection() {
    if (!connectionLost_) {
      connectionLost_ = true;
      kill(child_, SIGTERM);
    }
  }

  FCGX_Request* request_;
  pid_t child_;
  int input_;
  int output_;
  int error_;
  int connection_;
  bool connectionLost_ = false;
  const char* pumpStaged_ = nullptr;
  std::size_t pumpStagedCount_ = 0;
};

int waitForChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return 1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 1;
}

// When no child can be had, the web server still gets an answer and a line
// for its log.
int answerWithoutChild(FCGX_Request* request, char* programPath) {
  FCGX_FPrintF(request->err,
               "%s: cannot start a process for the request, errno %d\n",
               programPath, errno);
  FCGX_PutS("Status: 503 Unavailable\r\nContent-Type: text/plain\r\n\r\n"
            "The gateway cannot take this request now.\n",
            request->out);
  return 1;
}

}  // namespace

int serveRequest(FCGX_Request* request, char* programPath) {
  Pipe input, output, error;
  if (!makePipe(&input) || !makePipe(&output) || !makePipe(&error)) {
    int saved = errno;
    closePipe(&input);
    closePipe(&output);
    closePipe(&error);
    errno = saved;
    return answerWithoutChild(request, programPath);
  }
  pid_t child = fork();
  if (child == 0) {
    runChild(input, output, error, request->envp, programPath);
  }
  int saved = errno;
  closeDescriptor(&input.readEnd);
  closeDescriptor(&output.writeEnd);
  closeDescriptor(&error.writeEnd);
  if (child < 0) {
    closePipe(&input);
    closePipe(&output);
    closePipe(&error);
    errno = saved;
    return answerWithoutChild(request, programPath);
  }
  setNonBlocking(input.writeEnd);
  setNonBlocking(output.readEnd);
  setNonBlocking(error.readEnd);
  Pump pump(request, child, input.writeEnd, output.readEnd, error.readEnd);
  pump.run();
  return waitForChild(child);
}

}  // namespace zedvarn
