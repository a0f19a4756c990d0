// The listening socket the responder serves: its own (--bind, --unix), or
// the one it is started with (systemd's LISTEN_FDS, or standard input as
// web servers and spawners pass it).

#ifndef ZEDVARN_FCGI_LISTEN_SOCKET_H_
#define ZEDVARN_FCGI_LISTEN_SOCKET_H_

#include <string>

#include "fcgi/options.h"

namespace zedvarn {

struct ListenSocket {
  int descriptor = -1;
  // The socket file to remove at the end; empty when it is not ours.
  std::string ownedPath;
};

// Opens or finds the socket and makes it non-blocking, so that of several
// workers woken for one connection the losers return to waiting. Returns
// false with a message for the user in `*problem`.
bool openListenSocket(const ResponderOptions& options, ListenSocket* socket,
                      std::string* problem);

}  // namespace zedvarn

#endif  // ZEDVARN_FCGI_LISTEN_SOCKET_H_
