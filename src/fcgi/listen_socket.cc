// Finding or opening the listening socket.

#include "fcgi/listen_socket.h"

#include <cstdlib>
#include <cstring>

#include "platform/server_process.h"

namespace zedvarn {
namespace {

// LISTEN_PID names the process the sockets are meant for; a child that
// inherited the variables must not take them.
bool systemdPassedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr) {
    return false;
  }
  // Both values are turned into numbers before the variables are unset, since unsetenv may
  // invalidate the pointers that getenv returned. A LISTEN_PID without leading digits gives 0,
  // which is not this process's id, so such sockets are not taken.
  bool ours = std::strtol(pid, nullptr, 10) == currentProcess();
  long sockets = std::strtol(count, nullptr, 10);
  // Unset even when the sockets are meant for another process, so that programs started later do
  // not inherit them. A second call therefore returns false: the answer can be had only once.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return ours && sockets >= 1;
}

bool listenOnPath(const ResponderOptions& options,
                  const ServiceAccount& account, ListenSocket* socket,
                  std::string* problem) {
  const std::string& path = options.unixPath;
  // The path is probed first because binding a Unix socket fails where a file exists, even one
  // that no server listens on any more.
  switch (probeUnixSocket(path.c_str())) {
    case UnixSocketState::kLive:
      *problem = "a server already listens on '" + path + "'";
      return false;
    case UnixSocketState::kOther:
      *problem = "'" + path + "' exists and is no socket that can be replaced";
      return false;
    case UnixSocketState::kStale:
      // Left by an earlier run that ended without removing it.
      removeFile(path.c_str());
      break;
    case UnixSocketState::kAbsent:
      break;
  }
  SocketResult opened = listenOnUnix(path.c_str(), options.socketMode);
  if (opened.socket == kNoSocket) {
    *problem =
        "cannot listen on '" + path + "': " + systemErrorText(opened.error);
    return false;
  }
  socket->socket = opened.socket;
  socket->ownedPath = path;
  // The path and the file's identity are recorded before the change of owner, because the failure
  // branch below relies on both to remove the socket file.
  socket->ownedFile = fileIdentity(path.c_str());
  if (account.user >= 0 || account.group >= 0) {
    int error = changeOwner(path.c_str(), account.user, account.group);
    if (error != 0) {
      *problem = "cannot give '" + path +
                 "' to --user/--group: " + systemErrorText(error);
      closeSocket(socket->socket);
      removeOwnedSocket(*socket);
      return false;
    }
  }
  return true;
}

}  // namespace

bool resolveAccount(const ResponderOptions& options, ServiceAccount* account,
                    std::string* problem) {
  if (!options.user.empty()) {
    // The user's group goes to a local first, so a failed lookup leaves account->group as it was.
    long group = -1;
    if (!lookupUser(options.user.c_str(), &account->user, &group)) {
      *problem = "no user '" + options.user + "'";
      return false;
    }
    account->group = group;
  }
  // Looked up after the user, so an explicit group wins: if the user's own group is 100 and
  // options.group resolves to 27, the account ends with 27.
  if (!options.group.empty() &&
      !lookupGroup(options.group.c_str(), &account->group)) {
    *problem = "no group '" + options.group + "'";
    return false;
  }
  return true;
}

bool openListenSocket(const ResponderOptions& options,
                      const ServiceAccount& account, ListenSocket* socket,
                      std::string* problem) {
  // The first source that applies wins: TCP address, Unix path, systemd, then standard input. With
  // either option given, the LISTEN_ variables are neither read nor unset.
  if (!options.bindHost.empty()) {
    int resolverError = 0;
    SocketResult opened = listenOnTcp(options.bindHost.c_str(),
                                      options.bindPort.c_str(), &resolverError);
    if (resolverError != 0) {
      *problem = "cannot resolve '" + options.bindHost +
                 "': " + resolverErrorText(resolverError);
      return false;
    }
    if (opened.socket == kNoSocket) {
      *problem = "cannot listen on " + options.bindHost + " port " +
                 options.bindPort + ": " + systemErrorText(opened.error);
      return false;
    }
    socket->socket = opened.socket;
  } else if (!options.unixPath.empty()) {
    if (!listenOnPath(options, account, socket, problem)) {
      return false;
    }
  } else if (systemdPassedSocket()) {
    // Only the first passed socket is used: with LISTEN_FDS=2, descriptor 3 is taken and
    // descriptor 4 is left alone.
    if (!isListeningSocket(kFirstPassedSocket)) {
      *problem = "LISTEN_FDS names descriptor 3, which is no listening socket";
      return false;
    }
    socket->socket = kFirstPassedSocket;
  } else if (isListeningSocket(0)) {
    socket->socket = 0;
  } else {
    *problem =
        "no listening socket: give --bind HOST:PORT or --unix PATH, or start "
        "it with a listening socket on standard input or from systemd";
    return false;
  }
  // Applies to inherited sockets too. Otherwise accept could block when a reported connection is
  // gone, or taken by another process, before the call.
  int error = setNonBlocking(socket->socket);
  if (error != 0) {
    *problem = std::string("cannot make the listening socket non-blocking: ") +
               systemErrorText(error);
    return false;
  }
  return true;
}

void removeOwnedSocket(const ListenSocket& socket) {
  if (socket.ownedPath.empty()) {
    return;
  }
  // The path may by now name another server's socket, so the file is removed only if it is still
  // the one recorded in listenOnPath.
  FileIdentity now = fileIdentity(socket.ownedPath.c_str());
  if (sameFile(now, socket.ownedFile)) {
    removeFile(socket.ownedPath.c_str());
  }
}

}  // namespace zedvarn
