// The metrics' own socket (--metrics): GET /metrics answered in the
// Prometheus text format, or in OpenMetrics when the scraper's Accept
// header asks for it. Never the request socket: a scraper is not a web
// server. The supervisor serves it between its other work and never waits
// on a scraper: the connections whose request has not come yet are kept
// until it comes, for a few seconds at most.

#ifndef ZEDVARN_FCGI_METRICS_ENDPOINT_H_
#define ZEDVARN_FCGI_METRICS_ENDPOINT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fcgi/metrics.h"
#include "platform/net.h"
#include "platform/server_socket.h"

namespace zedvarn::fcgi {

class MetricsEndpoint {
 public:
  MetricsEndpoint() = default;
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on `address`: "HOST:PORT" (an IPv6 host in brackets) or
  // "unix:PATH". False with a message for the user in `*problem`.
  bool open(const std::string& address, std::string* problem);

  SocketHandle socket() const { return socket_; }

  // The sockets to wait on for serve(): the listening one, and the
  // connections whose request is still coming.
  void addSockets(std::vector<SocketHandle>* sockets) const;

  // Milliseconds until the first of those connections is out of time, for
  // a caller's wait; `most` when none is.
  int msUntilNextDeadline(std::int64_t now, int most) const;

  // Without waiting: takes the connections that wait, answers those whose
  // request has come (with `board` and the queue of `requestListener`),
  // and closes those that went or are out of time.
  void serve(const MetricsBoard& board, SocketHandle requestListener);

 private:
  struct Scrape {
    SocketHandle socket;
    std::int64_t deadline;
    std::string head;
  };

  // Reads what `scrape` has sent; true when it is done with (answered,
  // gone, or failed), false while its request is still coming.
  bool progress(Scrape* scrape, const MetricsBoard& board,
                SocketHandle requestListener);
  void answer(SocketHandle connection, const std::string& head,
              const MetricsBoard& board, SocketHandle requestListener);

  SocketHandle socket_ = kNoSocket;
  std::vector<Scrape> scrapes_;
  std::string ownedPath_;
  FileIdentity ownedFile_{};
};

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_METRICS_ENDPOINT_H_
