// A small HTTP server for one path.

#include "fcgi/metrics_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/server_process.h"

namespace zedvarn::fcgi {
namespace {

// A scrape's request head, and how long it may take to come; how many
// scrapes may be coming at once (the others wait in the listening queue).
constexpr std::size_t kMostRequestBytes = 8192;
// Counted from the accepting of the connection; bytes that trickle in do not extend it.
constexpr int kScrapeTimeoutMs = 3000;
constexpr std::size_t kMostScrapes = 32;

constexpr char kTextType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kOpenMetricsType[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Splits at the last colon, so that an IPv6 host keeps its own: "[::1]:9100" gives "::1" and
// "9100". An empty host, as in ":9100", passes; an empty port does not. The outputs may be written
// even when it returns false.
bool splitHostPort(const std::string& text, std::string* host,
                   std::string* port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return false;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  for (char digit : *port) {
    if (digit < '0' || digit > '9') {
      return false;
    }
  }
  // The length is checked first: std::stoul then gets one to five digits, which it can neither
  // reject nor overflow on.
  return port->size() <= 5 && std::stoul(*port) <= 65535;
}

bool sendWhole(SocketHandle connection, const std::string& text) {
  SendPiece piece{text.data(), text.size()};
  return sendPieces(connection, &piece, 1).value >= 0;
}

// Changes ASCII letters only, whatever the locale.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Whether the header block has a field `name` (lower case) whose value
// holds `part` (lower case), ignoring the case of ASCII letters.
bool headerHolds(const std::string& head, const char* name, const char* part) {
  std::string text = lowered(head);
  // The newline ties the name to the start of a line: "accept" does not match inside "x-accept:",
  // nor in the request line, which has no newline before it.
  std::string field = "\n";
  field += name;
  field += ':';
  // Goes on to later fields of the same name, since a header may be repeated.
  for (std::size_t at = text.find(field); at != std::string::npos;
       at = text.find(field, at + 1)) {
    std::size_t end = text.find('\n', at + 1);
    if (text.substr(at, end - at).find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The socket file is removed only while it is still the one open() made: another process may have
// put its own on the path since.
MetricsEndpoint::~MetricsEndpoint() {
  for (const Scrape& scrape : scrapes_) {
    closeSocket(scrape.socket);
  }
  if (socket_ != kNoSocket) {
    closeSocket(socket_);
  }
  if (!ownedPath_.empty() &&
      sameFile(fileIdentity(ownedPath_.c_str()), ownedFile_)) {
    removeFile(ownedPath_.c_str());
  }
}

bool MetricsEndpoint::open(const std::string& address, std::string* problem) {
  SocketResult opened{kNoSocket, 0};
  if (address.rfind("unix:", 0) == 0) {
    std::string path = address.substr(5);
    UnixSocketState state = probeUnixSocket(path.c_str());
    // An empty path is refused whatever the probe said, as are a path with a live listener and one
    // that holds something other than a socket.
    if (path.empty() || state == UnixSocketState::kLive ||
        state == UnixSocketState::kOther) {
      *problem = "--metrics cannot listen on '" + path +
                 "': " + (path.empty() ? "no path" : "it is in use");
      return false;
    }
    // Binding to a path that exists fails, so the file left by a listener that is gone has to go
    // first.
    if (state == UnixSocketState::kStale) {
      removeFile(path.c_str());
    }
    opened = listenOnUnix(path.c_str(), -1);
    if (opened.socket != kNoSocket) {
      // Remembered only after listening succeeded, so the destructor never removes a file that
      // this object did not make.
      ownedPath_ = path;
      ownedFile_ = fileIdentity(path.c_str());
    }
  } else {
    std::string host;
    std::string port;
    if (!splitHostPort(address, &host, &port)) {
      *problem =
          "--metrics wants HOST:PORT or unix:PATH, not '" + address + "'";
      return false;
    }
    int resolverError = 0;
    opened = listenOnTcp(host.c_str(), port.c_str(), &resolverError);
    // Checked before the socket, because a failed lookup has its own error numbers and texts,
    // apart from the system's.
    if (resolverError != 0) {
      *problem = "--metrics cannot resolve '" + host +
                 "': " + resolverErrorText(resolverError);
      return false;
    }
  }
  if (opened.socket == kNoSocket) {
    *problem = "--metrics cannot listen on '" + address +
               "': " + systemErrorText(opened.error);
    return false;
  }
  socket_ = opened.socket;
  // serve() accepts until nothing waits; on a blocking socket that last call would hold up the
  // supervisor.
  setNonBlocking(socket_);
  return true;
}

void MetricsEndpoint::addSockets(std::vector<SocketHandle>* sockets) const {
  // With no room for another scrape the listener is left for later: its
  // queue would end every wait at once.
  if (scrapes_.size() < kMostScrapes) {
    sockets->push_back(socket_);
  }
  for (const Scrape& scrape : scrapes_) {
    sockets->push_back(scrape.socket);
  }
}

int MetricsEndpoint::msUntilNextDeadline(std::int64_t now, int most) const {
  std::int64_t wait = most;
  for (const Scrape& scrape : scrapes_) {
    // A deadline already past counts as 0, not as a negative wait. At 5000 with `most` 1000, a
    // deadline of 5400 gives 400.
    wait = std::min(wait, std::max<std::int64_t>(0, scrape.deadline - now));
  }
  return static_cast<int>(wait);
}

void MetricsEndpoint::serve(const MetricsBoard& board,
                            SocketHandle requestListener) {
  while (scrapes_.size() < kMostScrapes) {
    Accepted accepted = acceptConnection(socket_);
    if (accepted.socket == kNoSocket) {
      break;
    }
    scrapes_.push_back(
        {accepted.socket, monotonicMilliseconds() + kScrapeTimeoutMs, {}});
  }
  // Closes the finished scrapes and moves the others forward in one pass, in their order. If the
  // first of three is done, the second moves to place 0 and the third to place 1; the test against
  // `i` avoids moving an entry onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < scrapes_.size(); ++i) {
    if (progress(&scrapes_[i], board, requestListener)) {
      closeSocket(scrapes_[i].socket);
    } else if (kept++ != i) {
      scrapes_[kept - 1] = std::move(scrapes_[i]);
    }
  }
  // Drops the tail, whose sockets are by now either closed or held by an entry further forward.
  scrapes_.resize(kept);
}

bool MetricsEndpoint::progress(Scrape* scrape, const MetricsBoard& board,
                               SocketHandle requestListener) {
  std::string& head = scrape->head;
  // Reads until the blank line that ends the head, also accepting bare newlines. A head that came
  // in pieces is searched again as a whole, so a blank line split between two reads is found.
  while (head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    // Checked before each read, so the head can exceed the limit by less than one buffer: at most
    // 8191 + 2048 bytes.
    if (head.size() >= kMostRequestBytes) {
      sendWhole(scrape->socket,
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return true;
    }
    char bytes[2048];
    NetResult received = receiveAvailable(scrape->socket, bytes, sizeof bytes);
    if (received.value > 0) {
      head.append(bytes, static_cast<std::size_t>(received.value));
      continue;
    }
    // Gone, failed or too slow: no answer. Else it comes later.
    return received.value == 0 || received.error != EAGAIN ||
           monotonicMilliseconds() >= scrape->deadline;
  }
  // Each connection gets one answer; returning true then makes serve() close it.
  answer(scrape->socket, head, board, requestListener);
  return true;
}

void MetricsEndpoint::answer(SocketHandle connection, const std::string& head,
                             const MetricsBoard& board,
                             SocketHandle requestListener) {
  std::string line = head.substr(0, head.find('\n'));
  bool get = line.rfind("GET ", 0) == 0;
  bool headOnly = line.rfind("HEAD ", 0) == 0;
  std::size_t target = line.find(' ') + 1;
  // In "GET /metrics HTTP/1.1" the target starts at 4 and the next space is at 12, which gives the
  // 8 characters of /metrics. Without a second space the rest of the line is taken.
  std::string path = line.substr(target, line.find(' ', target) - target);
  // A query does not matter: /metrics?a=1 is served like /metrics.
  std::size_t query = path.find('?');
  if (query != std::string::npos) {
    path.resize(query);
  }
  if (!get && !headOnly) {
    sendWhole(connection,
              "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (path != "/metrics") {
    // Content-Length is the length of the text below, 23 bytes; change them together.
    sendWhole(connection,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
              "Content-Length: 23\r\nConnection: close\r\n\r\n"
              "Metrics are at /metrics");
    return;
  }
  bool openMetrics =
      headerHolds(head, "accept", "application/openmetrics-text");
  ListenQueue queue;
  // `queue` starts at -1 for both numbers, which renderMetrics() takes as unknown.
  listenQueueOf(requestListener, &queue.length, &queue.limit);
  std::string body = renderMetrics(board, queue, openMetrics);
  std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                         (openMetrics ? kOpenMetricsType : kTextType) +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
  // HEAD gets the same header, with the length the body would have, but no body.
  if (!headOnly) {
    response += body;
  }
  sendWhole(connection, response);
}

}  // namespace zedvarn::fcgi
