// Finding or opening the listening socket. The responder runs on POSIX
// systems only (it forks a process per request), so its own files call the
// system directly.

#include "fcgi/listen_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zedvarn {
namespace {

// systemd passes its sockets from this descriptor on.
constexpr int kSystemdFirstDescriptor = 3;

std::string errorText(int error) { return std::strerror(error); }

bool isListening(int descriptor) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  return getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting,
                    &length) == 0 &&
         accepting != 0;
}

// LISTEN_PID names the process the sockets are meant for; a child that
// inherited the variables must not take them.
int systemdSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr) {
    return -1;
  }
  bool ours = std::strtol(pid, nullptr, 10) == static_cast<long>(getpid());
  long sockets = std::strtol(count, nullptr, 10);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours || sockets < 1) {
    return -1;
  }
  return kSystemdFirstDescriptor;
}

bool bindTcp(const ResponderOptions& options, int* descriptor,
             std::string* problem) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  int resolved = getaddrinfo(options.bindHost.c_str(), options.bindPort.c_str(),
                             &hints, &addresses);
  if (resolved != 0) {
    *problem = "cannot resolve '" + options.bindHost + "': " +
               gai_strerror(resolved);
    return false;
  }
  int lastError = 0;
  for (addrinfo* address = addresses; address != nullptr;
       address = address->ai_next) {
    int candidate = socket(address->ai_family,
                           address->ai_socktype | SOCK_CLOEXEC, 0);
    if (candidate < 0) {
      lastError = errno;
      continue;
    }
    int on = 1;
    setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(candidate, address->ai_addr, address->ai_addrlen) == 0 &&
        listen(candidate, SOMAXCONN) == 0) {
      freeaddrinfo(addresses);
      *descriptor = candidate;
      return true;
    }
    lastError = errno;
    close(candidate);
  }
  freeaddrinfo(addresses);
  *problem = "cannot listen on " + options.bindHost + " port " +
             options.bindPort + ": " + errorText(lastError);
  return false;
}

bool bindUnix(const std::string& path, int* descriptor,
              std::string* problem) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *problem = "the socket path '" + path + "' is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket left by an earlier run is replaced; any other file is not.
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *problem = "'" + path + "' exists and is no socket";
      return false;
    }
    unlink(path.c_str());
  }
  int candidate = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (candidate < 0) {
    *problem = "cannot create a Unix socket: " + errorText(errno);
    return false;
  }
  if (bind(candidate, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(candidate, SOMAXCONN) != 0) {
    *problem = "cannot listen on '" + path + "': " + errorText(errno);
    close(candidate);
    return false;
  }
  *descriptor = candidate;
  return true;
}

}  // namespace

bool openListenSocket(const ResponderOptions& options, ListenSocket* socket,
                      std::string* problem) {
  int descriptor = -1;
  if (!options.bindHost.empty()) {
    if (!bindTcp(options, &descriptor, problem)) {
      return false;
    }
  } else if (!options.unixPath.empty()) {
    if (!bindUnix(options.unixPath, &descriptor, problem)) {
      return false;
    }
    socket->ownedPath = options.unixPath;
  } else if (int systemd = systemdSocket(); systemd >= 0) {
    if (!isListening(systemd)) {
      *problem = "LISTEN_FDS names descriptor 3, which is no listening socket";
      return false;
    }
    descriptor = systemd;
  } else if (isListening(0)) {
    descriptor = 0;
  } else {
    *problem =
        "no listening socket: give --bind HOST:PORT or --unix PATH, or start "
        "it with a listening socket on standard input or from systemd";
    return false;
  }
  int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
    *problem = "cannot make the listening socket non-blocking: " +
               errorText(errno);
    return false;
  }
  socket->descriptor = descriptor;
  return true;
}

}  // namespace zedvarn
