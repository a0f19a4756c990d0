// A worker process of the responder. Its threads all wait on one poller
// for the listening socket, for the connections between their requests and
// for the stop signal; a thread takes what is ready and handles it itself,
// a whole request included, so that no request waits for a hand-over.
// Whenever no thread is left waiting, another is started: however many
// requests are in flight (each on its thread, blocked on its application
// server), new connections and requests are still taken, and an idle kept
// connection costs no thread at all.

#ifndef ZEDVARN_FCGI_WORKER_H_
#define ZEDVARN_FCGI_WORKER_H_

#include <cstdint>
#include <vector>

#include "fcgi/connection.h"
#include "platform/net.h"
#include "platform/server_socket.h"

namespace zedvarn::fcgi {

struct WorkerSettings {
  SocketHandle listener = kNoSocket;  // non-blocking
  ResponderContext context;
  // How long the requests in flight at a stop may take to finish.
  std::uint32_t gracefulTimeoutMs = 30000;
  // Whether other workers take connections from the same listener: a busy
  // worker then lets them have the next ones.
  bool sharedListener = false;
  // The web servers that may connect over TCP (FCGI_WEB_SERVER_ADDRS);
  // empty: any.
  std::vector<PeerAddress> allowedPeers;
  // The worker's end of its channel to the supervisor, over which
  // connections come from and go to the workers of a reload; kNoSocket:
  // none.
  SocketHandle channel = kNoSocket;
};

// Serves until SIGTERM, SIGINT, SIGUSR1 or SIGHUP, then stops taking
// connections and lets the requests in flight finish within the graceful
// time-out. On SIGHUP (a reload) it hands every connection without a
// request in flight, and each as its request ends, over the channel to its
// successors; on the others it closes them. Returns the worker's exit
// status. The server signals must be blocked.
int runWorker(const WorkerSettings& settings);

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_WORKER_H_
