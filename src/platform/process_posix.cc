// Process set-up and end on POSIX, where streams have no text mode.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace zedvarn {

void prepareProcess() {
  // A web server may start the program with a standard stream closed. The
  // descriptor would then be handed out again, to the configuration file or
  // the server's socket, and response bytes or the error page written to
  // "standard output" would go there. Keep each of them taken.
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO;
       ++descriptor) {
    if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
      // The lower ones are open, so this is the descriptor it gets. Where
      // there is no /dev/null, the read end of an empty pipe does as well:
      // it reads as ended and takes no writes.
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
}

void endProcess(int status) { _exit(status); }

}  // namespace zedvarn
