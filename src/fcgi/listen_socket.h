// The listening socket the responder serves: its own (--bind, --unix), or
// the one it is started with (systemd's LISTEN_FDS, or standard input as
// web servers and spawners pass it).

#ifndef ZEDVARN_FCGI_LISTEN_SOCKET_H_
#define ZEDVARN_FCGI_LISTEN_SOCKET_H_

#include <string>

#include "fcgi/options.h"
#include "platform/net.h"
#include "platform/server_socket.h"

namespace zedvarn {

struct ListenSocket {
  SocketHandle socket = kNoSocket;
  // The socket file this responder made, to remove at its end while it is
  // still the same file; empty when it made none.
  std::string ownedPath;
  FileIdentity ownedFile{};
};

// The ids that --user and --group name, resolved at start.
struct ServiceAccount {
  long user = -1;   // -1: not given
  long group = -1;  // -1: not given
};

// Resolves --user and --group. False with a message in `*problem` for a
// name that does not exist.
bool resolveAccount(const ResponderOptions& options, ServiceAccount* account,
                    std::string* problem);

// Opens or finds the socket and makes it non-blocking. A --unix path on
// which a live server listens is refused; a stale socket there is
// replaced; the new one gets the mode and the owner asked for. Returns
// false with a message for the user in `*problem`.
bool openListenSocket(const ResponderOptions& options,
                      const ServiceAccount& account, ListenSocket* socket,
                      std::string* problem);

// Removes the socket file at the end, if it is still the one made at
// start: a responder started since on the same path keeps its socket.
void removeOwnedSocket(const ListenSocket& socket);

}  // namespace zedvarn

#endif  // ZEDVARN_FCGI_LISTEN_SOCKET_H_
