// One connection from the web server: the records it sends, read as they
// arrive; the request they make, run through the gateway's serveRequest on
// the thread that reads them; and its answer, streamed back as records.
// One request at a time: a second one begun meanwhile is refused with
// FCGI_CANT_MPX_CONN. A connection belongs to one thread at a time.

#ifndef ZEDVARN_FCGI_CONNECTION_H_
#define ZEDVARN_FCGI_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cgi/environment.h"
#include "fcgi/access_log.h"
#include "fcgi/answer_status.h"
#include "fcgi/configuration_cache.h"
#include "fcgi/metrics.h"
#include "fcgi/record.h"
#include "platform/net.h"
#include "platform/server_socket.h"
#include "util/byte_stream.h"

namespace zedvarn::fcgi {

// What every connection of a worker shares.
struct ResponderContext {
  const char* programName = "zedvarn-fcgi";  // begins every line it writes
  ConfigurationCache* configurations = nullptr;
  ByteSink log = {nullptr, nullptr};  // the responder's own lines
  long maxConnections = 0;            // for FCGI_GET_VALUES
  // How long a request's head (everything up to the end of its
  // parameters) may take to arrive: the first from the connection's start,
  // a later one on a kept connection from its first byte.
  std::uint32_t headerTimeoutMs = 10000;
  // Set when the worker stops: a kept connection closes after its request,
  // unless the worker hands its connections over to its successors.
  const std::atomic<bool>* stopping = nullptr;
  const std::atomic<bool>* handingOver = nullptr;
  // The counters that every request adds to; shared by the processes.
  MetricsBoard* metrics = nullptr;
  // Where a line a request goes; null: nowhere.
  const AccessLog* accessLog = nullptr;
  // Requests beyond this many in flight (in all workers) are answered at
  // once with error 20; 0: no limit.
  long maxInFlight = 0;
};

// The bounds on what a web server can make a connection hold, each checked
// before anything of that size is kept.
inline constexpr std::size_t kMaxPairBytes = 256 * 1024;     // one pair
inline constexpr std::size_t kMaxParamsBytes = 1024 * 1024;  // a request's
// Incoming bytes are read into a buffer that holds the longest record, so
// at most one record is in flight.
inline constexpr std::size_t kReadBufferSize = kMaxRecordSize;

// The request id's room: 64 characters and the terminating zero.
inline constexpr std::size_t kMaxRequestIdText = 65;

class Connection {
 public:
  Connection(SocketHandle socket, const PeerAddress& peer,
             const ResponderContext* context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Next {
    kWait,   // nothing more to do until the connection is readable again
    kClose,  // the connection is done with
  };

  // Reads what has arrived, without waiting, and handles its records. When
  // they complete a request, runs it on the calling thread and returns
  // once it is answered. Once the worker stops, a kept connection is
  // closed when its request is done. `buffer`, of kReadBufferSize bytes, is
  // the calling thread's: the connection reads into it, and keeps only
  // what is left unread, in a copy of its own, until the next call.
  Next onReadable(unsigned char* buffer);

  // When the head time-out of what the connection waits for ends, on the
  // clock of monotonicMilliseconds; 0 while no head is awaited (a kept
  // connection between requests, or a request being run). A new
  // connection awaits its first request's head.
  std::int64_t headDeadline() const { return headDeadline_; }

  SocketHandle socket() const { return socket_; }

  // Whether no request is begun, so that the connection can go to another
  // process as it stands; and what it must take along: a byte that says
  // whether a request's head is awaited, then what was left unread.
  bool canHandOver() const;
  std::string handOverMessage() const;

  // A connection that another process handed over, with its message.
  static std::unique_ptr<Connection> adopt(SocketHandle socket,
                                           const unsigned char* message,
                                           std::size_t count,
                                           const ResponderContext* context);

  // Whether bytes are waiting in it already, unread.
  bool hasUnread() const { return keptSize_ > 0; }

  // Whether the last onReadable answered a request and left the
  // connection between requests: a web server that keeps its connections
  // busy often sends the next one at once.
  bool answeredOne() const {
    return answered_ && canHandOver() && keptSize_ == 0;
  }

  // Writes "<program>: connection <peer>: <why>" to the log.
  void logLine(const char* why, const char* detail = nullptr);

 private:
  // Where a request is.
  enum class Phase {
    kIdle,      // no request begun
    kParams,    // FCGI_BEGIN_REQUEST read, parameters coming
    kDraining,  // the answer is sent; what still comes is read and dropped
  };

  enum class Handled { kGoOn, kClose };

  void startHead();
  Handled handleRecords();
  Handled handleRecord(const Record& record);
  // A record that is not part of the request's own streams: management
  // records, another request's begin, unknown types.
  void handleSideRecord(const Record& record);
  Handled checkParams();
  Handled runRequest();
  // After a request: the metrics and the access log line.
  void account(const EnvironmentList& environment, long outcome,
               std::int64_t started, bool relayed);
  // Sends the end of a request that is not run, and goes on as the web
  // server asked.
  Handled endUnrun(ProtocolStatus status);

  // The request's streams.
  long readStdin(void* buffer, std::size_t size);
  int writeStream(unsigned char type, const void* bytes, std::size_t count);
  // Standard output is held back, up to kHeldOutput bytes, until the relay
  // would wait or the request ends: an answer that the application server
  // sends at once and closes goes out with its end records in one send,
  // which the web server reads at once.
  int sendHeld();
  int checkWatched();
  // Drops the rest of the body; without `wait`, only what has come.
  void drainStdin(bool wait);
  bool sendEnd(std::uint32_t appStatus);

  // Reads into the buffer: the count, 0 at the peer's end, -1 on failure
  // (its code in lastError_), or kWouldBlock when `wait` is false and
  // nothing is there.
  static constexpr long kWouldBlock = -2;
  long receive(bool wait);
  // Waits until the buffer holds a whole record at its front, which stays
  // there until consumed; false when the connection ended, failed or sent
  // something malformed (then broken_ is set).
  bool nextRecord(Record* record);
  // Drops the rest of the STDIN record being read.
  void dropCurrentStdin();
  void consume(std::size_t count);
  void lend(unsigned char* buffer);
  void giveBack();
  bool sendRecord(unsigned char type, std::uint16_t requestId,
                  const void* content, std::size_t count);

  static long readStdinThunk(void* context, void* buffer, std::size_t size);
  static int writeStdoutThunk(void* context, const void* bytes,
                              std::size_t count);
  static int writeStderrThunk(void* context, const void* bytes,
                              std::size_t count);
  static int checkWatchedThunk(void* context);
  static int sendHeldThunk(void* context);

  SocketHandle socket_;
  PeerAddress peer_;
  const ResponderContext* context_;

  unsigned char* buffer_ = nullptr;  // the thread's, during onReadable
  std::size_t begin_ = 0;            // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  // What was left unread at the end of the last onReadable: a partial
  // record, most often none.
  std::unique_ptr<unsigned char[]> kept_;
  std::size_t keptSize_ = 0;

  std::int64_t headDeadline_ = 0;
  // Whether no request has ended on the connection yet: its first head is
  // due within the head time-out of its start, a later one's within that
  // of its first byte.
  bool awaitingFirstHead_ = true;
  Phase phase_ = Phase::kIdle;
  std::uint16_t requestId_ = 0;
  bool keepConnection_ = false;
  std::string params_;
  std::size_t paramsChecked_ = 0;  // the bytes of whole, checked pairs

  // While a request runs.
  bool running_ = false;
  bool answered_ = false;  // a request was answered in this onReadable
  bool stdinEnded_ = false;
  bool aborted_ = false;
  bool peerEnded_ = false;  // the web server's end of writing came
  bool broken_ = false;     // a failure or malformed record: no answer
  int outputError_ = 0;
  int lastError_ = 0;
  bool stderrWritten_ = false;
  std::size_t held_ = 0;  // bytes of standard output held back
  // What the answer of the request that runs has been so far.
  AnswerStatus answerStatus_;
  std::uint64_t answerBytes_ = 0;
  std::int64_t firstByteAt_ = 0;  // monotonicMicroseconds
  std::int64_t bodyEndAt_ = 0;    // the last read of the body
  // The request's id in every line about it: the web server's
  // X-Request-ID when valid, else one made here.
  char logId_[kMaxRequestIdText] = "";

  // The STDIN record being read lies at the front of the buffer, whole,
  // until all its content is taken: its size and what is left of it.
  std::size_t stdinRecordSize_ = 0;
  std::size_t stdinTaken_ = 0;
  std::size_t stdinLength_ = 0;
};

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_CONNECTION_H_
