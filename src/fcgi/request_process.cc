// The request process and the pump between its pipes and the request's
// FastCGI streams.
//
// Before the body, the worker writes the request's environment to the
// process's standard input: four bytes, the size of what follows, most
// significant first; then every "NAME=value" entry, each ended by a zero
// byte. The process reads exactly that much, so what remains is the body.

#include "fcgi/request_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/request_driver.h"

namespace zedvarn {
namespace {

// Bytes moved per read; a pipe holds 64 KiB.
constexpr std::size_t kPumpSize = 65536;

// The worker serves one request at a time, so one buffer each does.
char inputBuffer[kPumpSize];
char outputBuffer[kPumpSize];

void closeDescriptor(int* descriptor) {
  if (*descriptor >= 0) {
    close(*descriptor);
    *descriptor = -1;
  }
}

void setNonBlocking(int descriptor) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0) {
    fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  }
}

bool readExactly(int descriptor, char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t received = read(descriptor, bytes, count);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received <= 0) {
      return false;
    }
    bytes += received;
    count -= static_cast<std::size_t>(received);
  }
  return true;
}

// Reads the environment block from standard input; nullptr when the input
// ends first (the worker stopped without a request for this process).
char** receiveEnvironment() {
  unsigned char header[4];
  if (!readExactly(0, reinterpret_cast<char*>(header), sizeof header)) {
    return nullptr;
  }
  std::size_t size = (std::size_t{header[0]} << 24) |
                     (std::size_t{header[1]} << 16) |
                     (std::size_t{header[2]} << 8) | header[3];
  char* block = static_cast<char*>(std::malloc(size + 1));
  if (block == nullptr || !readExactly(0, block, size)) {
    return nullptr;
  }
  block[size] = '\0';
  std::size_t entries = 0;
  for (std::size_t index = 0; index < size; ++index) {
    entries += block[index] == '\0';
  }
  char** environment =
      static_cast<char**>(std::malloc((entries + 1) * sizeof(char*)));
  if (environment == nullptr) {
    return nullptr;
  }
  std::size_t next = 0;
  for (std::size_t offset = 0; offset < size;
       offset += std::strlen(block + offset) + 1) {
    environment[next++] = block + offset;
  }
  environment[next] = nullptr;
  return environment;
}

[[noreturn]] void runChild(int input, int output, int error,
                           char* programPath) {
  // The process keeps nothing of the worker's but its three pipe ends: not
  // the listening socket, not a web server's connection.
  dup2(input, 0);
  dup2(output, 1);
  dup2(error, 2);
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
  // A worker that ends abnormally takes its request with it, as a web
  // server's CGI program ends when the web server gives it up.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  char** environment = receiveEnvironment();
  if (environment == nullptr) {
    _exit(0);
  }
  char* arguments[] = {programPath, nullptr};
  _exit(runRequest(1, arguments, environment));
}

// The environment block for the request's parameters. libfcgi puts an
// FCGI_ROLE entry of its own in front of them; the parameters alone are
// the environment.
std::string environmentBlock(char** parameters) {
  if (parameters[0] != nullptr &&
      std::strcmp(parameters[0], "FCGI_ROLE=RESPONDER") == 0) {
    ++parameters;
  }
  std::string block(4, '\0');
  for (char** entry = parameters; *entry != nullptr; ++entry) {
    block.append(*entry, std::strlen(*entry) + 1);
  }
  std::size_t size = block.size() - 4;
  for (int index = 0; index < 4; ++index) {
    block[static_cast<std::size_t>(index)] =
        static_cast<char>((size >> (24 - 8 * index)) & 0xff);
  }
  return block;
}

// What the worker pumps for one request.
class Pump {
 public:
  Pump(FCGX_Request* request, pid_t child, int* input, int* output,
       int* error)
      : request_(request),
        child_(child),
        input_(input),
        output_(output),
        error_(error),
        connection_(request->ipcFd) {}

  // Feeds the environment and FCGI_STDIN to the child while relaying its
  // output, then relays until the child has closed both output pipes.
  void run(const std::string& environment) {
    feed(environment.data(), environment.size());
    feedBody();
    closeDescriptor(input_);
    while (*output_ >= 0 || *error_ >= 0) {
      pumpOnce(false);
    }
  }

 private:
  // Reads the request body from the web server to its end. A child that no
  // longer reads (it has its CONTENT_LENGTH bytes, or has failed) gets no
  // more of it, but the rest is still read: the web server sends it all,
  // and a connection closed with unread bytes is reset, which can take the
  // response with it.
  void feedBody() {
    for (;;) {
      int count = FCGX_GetStr(inputBuffer, sizeof inputBuffer, request_->in);
      if (count <= 0) {
        return;
      }
      feed(inputBuffer, static_cast<std::size_t>(count));
    }
  }

  // Writes to the child's input while its output flows, since the pipes
  // hold only so much; stops when the child no longer reads.
  void feed(const char* bytes, std::size_t count) {
    staged_ = bytes;
    stagedCount_ = count;
    while (*input_ >= 0 && stagedCount_ > 0) {
      writeStaged();
      if (*input_ >= 0 && stagedCount_ > 0) {
        pumpOnce(true);
      }
    }
  }

  void writeStaged() {
    ssize_t written = write(*input_, staged_, stagedCount_);
    if (written > 0) {
      staged_ += written;
      stagedCount_ -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
      closeDescriptor(input_);  // the child has ended or closed its input
    }
  }

  // Waits for the child's output (and, when `writing`, for room in its
  // input pipe) and moves what is ready.
  void pumpOnce(bool writing) {
    pollfd waits[4];
    int count = 0;
    int outputIndex = -1, errorIndex = -1, inputIndex = -1;
    int connectionIndex = -1;
    if (*output_ >= 0) {
      outputIndex = count;
      waits[count++] = {*output_, POLLIN, 0};
    }
    if (*error_ >= 0) {
      errorIndex = count;
      waits[count++] = {*error_, POLLIN, 0};
    }
    if (writing) {
      inputIndex = count;
      waits[count++] = {*input_, POLLOUT, 0};
    }
    // Only a hang-up is of interest here: FastCGI sends nothing more that
    // the responder must act on while the child runs.
    if (connection_ >= 0 && !connectionLost_) {
      connectionIndex = count;
      waits[count++] = {connection_, POLLRDHUP, 0};
    }
    if (poll(waits, static_cast<nfds_t>(count), -1) < 0) {
      return;  // interrupted: the caller looks again
    }
    if (connectionIndex >= 0 && waits[connectionIndex].revents != 0) {
      loseConnection();
    }
    if (inputIndex >= 0 && waits[inputIndex].revents != 0) {
      writeStaged();
    }
    if (outputIndex >= 0 && waits[outputIndex].revents != 0) {
      relay(output_, request_->out);
    }
    if (errorIndex >= 0 && waits[errorIndex].revents != 0) {
      relay(error_, request_->err);
    }
  }

  // Moves one read's worth from a child's pipe to a FastCGI stream, at once.
  void relay(int* pipeEnd, FCGX_Stream* stream) {
    ssize_t count = read(*pipeEnd, outputBuffer, sizeof outputBuffer);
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
    if (FCGX_PutStr(outputBuffer, static_cast<int>(count), stream) != count ||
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
  int* input_;
  int* output_;
  int* error_;
  int connection_;
  bool connectionLost_ = false;
  const char* staged_ = nullptr;
  std::size_t stagedCount_ = 0;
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

}  // namespace

bool RequestProcess::start(char* programPath) {
  int input[2], output[2], error[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    return false;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    int saved = errno;
    close(input[0]);
    close(input[1]);
    errno = saved;
    return false;
  }
  if (pipe2(error, O_CLOEXEC) != 0) {
    int saved = errno;
    for (int descriptor : {input[0], input[1], output[0], output[1]}) {
      close(descriptor);
    }
    errno = saved;
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    runChild(input[0], output[1], error[1], programPath);
  }
  int saved = errno;
  close(input[0]);
  close(output[1]);
  close(error[1]);
  if (pid < 0) {
    close(input[1]);
    close(output[0]);
    close(error[0]);
    errno = saved;
    return false;
  }
  pid_ = pid;
  input_ = input[1];
  output_ = output[0];
  error_ = error[0];
  setNonBlocking(input_);
  setNonBlocking(output_);
  setNonBlocking(error_);
  return true;
}

int RequestProcess::serve(FCGX_Request* request) {
  Pump pump(request, pid_, &input_, &output_, &error_);
  pump.run(environmentBlock(request->envp));
  int status = waitForChild(pid_);
  pid_ = -1;
  closeDescriptor(&input_);
  closeDescriptor(&output_);
  closeDescriptor(&error_);
  return status;
}

void RequestProcess::stop() {
  if (pid_ <= 0) {
    return;
  }
  // Its input ends before any environment: it exits at once.
  closeDescriptor(&input_);
  closeDescriptor(&output_);
  closeDescriptor(&error_);
  waitForChild(pid_);
  pid_ = -1;
}

int answerWithoutProcess(FCGX_Request* request, char* programPath) {
  FCGX_FPrintF(request->err,
               "%s: cannot start a process for the request, errno %d\n",
               programPath, errno);
  FCGX_PutS("Status: 503 Unavailable\r\nContent-Type: text/plain\r\n\r\n"
            "The gateway cannot take this request now.\n",
            request->out);
  return 1;
}

}  // namespace zedvarn
