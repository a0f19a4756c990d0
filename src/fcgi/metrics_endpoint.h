// The metrics' own socket (--metrics): GET /metrics answered in the
// Prometheus text format, or in OpenMetrics when the scraper's Accept
// header asks for it. Never the request socket: a scraper is not a web
// server. The supervisor answers one scrape at a time, each within a few
// seconds.

#ifndef ZEDVARN_FCGI_METRICS_ENDPOINT_H_
#define ZEDVARN_FCGI_METRICS_ENDPOINT_H_

#include <string>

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

  // Answers the scrapes that wait, with `board` and the queue of
  // `requestListener`.
  void serve(const MetricsBoard& board, SocketHandle requestListener);

 private:
  void answer(SocketHandle connection, const MetricsBoard& board,
              SocketHandle requestListener);

  SocketHandle socket_ = kNoSocket;
  std::string ownedPath_;
  FileIdentity ownedFile_{};
};

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_METRICS_ENDPOINT_H_
