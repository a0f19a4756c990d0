// zedvarn-fcgi: the gateway as a FastCGI responder. Each request runs as the
// CGI program runs one, in a process of its own.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fcgi/listen_socket.h"
#include "fcgi/options.h"
#include "fcgi/worker_pool.h"

namespace {

// Standard output and error must be taken before anything is opened, or a
// socket could become "standard error". Standard input may be the
// listening socket and is left as it is.
void keepStandardDescriptorsTaken() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) < 0) {
      int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != descriptor) {
        close(opened);
      }
    }
  }
}

}  // namespace

int main(int argumentCount, char** arguments) {
  keepStandardDescriptorsTaken();
  char fallbackName[] = "zedvarn-fcgi";
  char* programPath =
      argumentCount > 0 && arguments[0] != nullptr ? arguments[0] : fallbackName;

  zedvarn::ResponderOptions options;
  std::string problem;
  if (!zedvarn::parseResponderOptions(argumentCount, arguments, &options,
                                      &problem)) {
    std::fprintf(stderr, "%s: %s\n%s", programPath, problem.c_str(),
                 zedvarn::kResponderUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(zedvarn::kResponderUsage, stdout);
    return 0;
  }
  zedvarn::ListenSocket listenSocket;
  if (!zedvarn::openListenSocket(options, &listenSocket, &problem)) {
    std::fprintf(stderr, "%s: %s\n", programPath, problem.c_str());
    return 2;
  }
  int status = zedvarn::runWorkerPool(listenSocket.descriptor,
                                      options.children, programPath);
  close(listenSocket.descriptor);
  if (!listenSocket.ownedPath.empty()) {
    unlink(listenSocket.ownedPath.c_str());
  }
  return status;
}
