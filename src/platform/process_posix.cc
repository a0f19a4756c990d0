// Process set-up and end on POSIX, where streams have no text mode.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "platform/process.h"

namespace zedvarn {

void prepareProcess() {
  // A web server may start the program with a standard stream closed. The
  // descriptor would then be handed out again, to the configuration file or
  // the server's socket, and response bytes or the error page written to
  // "standard output" would go there. Keep each of them taken.
  // One poll tells which of the three are closed: those come back invalid.
  pollfd standard[3] = {
      {STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (poll(standard, 3, 0) > 0) {
    for (const pollfd& descriptor : standard) {
      if ((descriptor.revents & POLLNVAL) == 0) {
        continue;
      }
      // The lower ones are open by now, so this is the descriptor it gets.
      // Where there is no /dev/null, the read end of an empty pipe does as
      // well: it reads as ended and takes no writes.
      if (open("/dev/null", O_RDWR) < 0) {
        int ends[2];
        if (pipe(ends) == 0) {
          close(ends[1]);
        }
      }
    }
  }
  // A web server that stops reading, or an application server that resets,
  // must give a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  // A trace file that reaches the file-size limit of the web server or the
  // service manager must fail the write, not end the request.
  signal(SIGXFSZ, SIG_IGN);
}

long processId() { return static_cast<long>(getpid()); }

void endProcess(int status) { _exit(status); }

}  // namespace zedvarn
