// Process set-up and end on POSIX, where streams have no text mode.

#include <signal.h>
#include <unistd.h>

#include "platform/process.h"

namespace zedvarn {

void prepareProcess() {
  // A web server that stops reading, or an application server that resets,
  // must give a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
}

void endProcess(int status) { _exit(status); }

}  // namespace zedvarn
