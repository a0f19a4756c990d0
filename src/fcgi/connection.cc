// Reading a connection's records, running its request through the gateway,
// and writing the answer as records.

#include "fcgi/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cgi/request_id.h"
#include "diag/text_format.h"
#include "driver/request.h"
#include "fcgi/name_value.h"
#include "platform/net.h"
#include "platform/server_process.h"

namespace zedvarn::fcgi {
namespace {

// The FCGI_GET_VALUES names this responder answers.
constexpr char kMaxConnectionsName[] = "FCGI_MAX_CONNS";
constexpr char kMaxRequestsName[] = "FCGI_MAX_REQS";
constexpr char kMultiplexName[] = "FCGI_MPXS_CONNS";

// 16 hexadecimal digits of a generator of the thread's own, seeded from
// the system's randomness: unique enough to tell requests apart in logs.
void newRequestId(char* text) {
  thread_local std::uint64_t state = randomSeed() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  std::snprintf(text, kMaxRequestIdText, "%016llx",
                static_cast<unsigned long long>(state));
}

bool nameIs(const NameValuePair& pair, const char* name) {
  std::size_t length = std::strlen(name);
  return pair.nameLength == length && std::memcmp(pair.name, name, length) == 0;
}

// A record's header for `type`, `id` and `count` content bytes.
void headerOf(unsigned char type, std::uint16_t id, std::size_t count,
              unsigned char* out) {
  RecordHeader header;
  header.type = type;
  header.requestId = id;
  header.contentLength = static_cast<std::uint16_t>(count);
  encodeHeader(header, out);
}

}  // namespace

Connection::Connection(SocketHandle socket, const PeerAddress& peer,
                       const ResponderContext* context)
    : socket_(socket), peer_(peer), context_(context) {
  startHead();
}

Connection::~Connection() { closeSocket(socket_); }

bool Connection::canHandOver() const {
  return phase_ == Phase::kIdle && !running_;
}

std::string Connection::handOverMessage() const {
  // 0: between requests; 1: the first request's head awaited; 2: the head
  // of a later one.
  char awaited = headDeadline_ == 0 ? '\0' : awaitingFirstHead_ ? '\1' : '\2';
  std::string message(1, awaited);
  message.append(reinterpret_cast<const char*>(kept_.get()), keptSize_);
  return message;
}

std::unique_ptr<Connection> Connection::adopt(SocketHandle socket,
                                              const unsigned char* message,
                                              std::size_t count,
                                              const ResponderContext* context) {
  auto connection =
      std::make_unique<Connection>(socket, peerOf(socket), context);
  if (count == 0 || message[0] == 0) {
    connection->headDeadline_ = 0;  // between requests
  }
  connection->awaitingFirstHead_ = count > 0 && message[0] == 1;
  if (count > 1) {
    connection->keptSize_ = count - 1;
    connection->kept_.reset(new unsigned char[count - 1]);
    std::memcpy(connection->kept_.get(), message + 1, count - 1);
  }
  return connection;
}

void Connection::startHead() {
  headDeadline_ = monotonicMilliseconds() + context_->headerTimeoutMs;
}

void Connection::logLine(const char* why, const char* detail) {
  char peer[64];
  formatPeerAddress(peer_, peer, sizeof peer);
  TextOutput line = makeTextOutput(context_->log, Escaping::kControl);
  textEscaped(&line, context_->programName);
  textRaw(&line, ": connection from ");
  textEscaped(&line, peer);
  textRaw(&line, ": ");
  textRaw(&line, why);
  if (detail != nullptr) {
    textRaw(&line, ": ");
    textEscaped(&line, detail);
  }
  textRaw(&line, "\n");
  textFlush(&line);
}

Connection::Next Connection::onReadable(unsigned char* buffer) {
  lend(buffer);
  answered_ = false;
  Next next = Next::kClose;
  for (;;) {
    if (handleRecords() == Handled::kClose) {
      break;
    }
    if (phase_ == Phase::kIdle && begin_ == end_ && !awaitingFirstHead_) {
      // What came between two requests was not the next one's head (a
      // management record, a late abort): nothing is awaited.
      headDeadline_ = 0;
    }
    bool between =
        phase_ == Phase::kIdle && headDeadline_ == 0 && begin_ == end_;
    if (between && answered_) {
      // A web server sends its next request once it has the answer, so a
      // read now would mostly find nothing: waiting for the socket tells
      // of the next request, or of the end, without that read.
      next = Next::kWait;
      break;
    }
    long received = receive(false);
    if (received > 0 && between) {
      startHead();  // the first bytes of the next request's head
    }
    if (received == kWouldBlock) {
      next = Next::kWait;
      break;
    }
    if (received <= 0) {
      // The web server's end, with or without a request begun: nothing
      // more can come on this connection.
      break;
    }
  }
  giveBack();
  return next;
}

void Connection::lend(unsigned char* buffer) {
  buffer_ = buffer;
  begin_ = 0;
  end_ = keptSize_;
  if (kept_ != nullptr) {
    std::memcpy(buffer_, kept_.get(), keptSize_);
    kept_.reset();
    keptSize_ = 0;
  }
}

void Connection::giveBack() {
  if (end_ > begin_) {
    keptSize_ = end_ - begin_;
    kept_.reset(new unsigned char[keptSize_]);
    std::memcpy(kept_.get(), buffer_ + begin_, keptSize_);
  }
  buffer_ = nullptr;
  begin_ = end_ = 0;
}

Connection::Handled Connection::handleRecords() {
  for (;;) {
    Record record;
    ReadStatus status = readRecord(buffer_ + begin_, end_ - begin_, &record);
    if (status == ReadStatus::kNeedMore) {
      return Handled::kGoOn;
    }
    if (status == ReadStatus::kBadVersion) {
      logLine("closed", "a record of an unknown FastCGI version");
      return Handled::kClose;
    }
    // The content stays in place until the next read into the buffer.
    consume(record.size);
    if (handleRecord(record) == Handled::kClose) {
      return Handled::kClose;
    }
  }
  return Handled::kGoOn;
}

Connection::Handled Connection::handleRecord(const Record& record) {
  const RecordHeader& header = record.header;
  if (header.requestId == kManagementId) {
    handleSideRecord(record);
    return Handled::kGoOn;
  }
  switch (phase_) {
    case Phase::kDraining:
      return Handled::kGoOn;
    case Phase::kIdle: {
      if (header.type != kBeginRequest) {
        // Of a request that is over, or of one refused, whose records may
        // still come: its id is free again for the next FCGI_BEGIN_REQUEST.
        return Handled::kGoOn;
      }
      BeginRequest begin;
      if (!decodeBeginRequest(record.content, header.contentLength, &begin)) {
        logLine("closed", "a malformed FCGI_BEGIN_REQUEST");
        return Handled::kClose;
      }
      requestId_ = header.requestId;
      keepConnection_ = begin.keepConnection;
      if (begin.role != kResponder) {
        return endUnrun(kUnknownRole);
      }
      phase_ = Phase::kParams;
      params_.clear();
      paramsChecked_ = 0;
      return Handled::kGoOn;
    }
    case Phase::kParams:
      break;
  }
  if (header.requestId != requestId_) {
    handleSideRecord(record);
    return Handled::kGoOn;
  }
  switch (header.type) {
    case kParams:
      if (header.contentLength == 0) {
        return runRequest();
      }
      if (params_.size() + header.contentLength > kMaxParamsBytes) {
        logLine("closed", "parameters of more than 1048576 bytes");
        return Handled::kClose;
      }
      params_.append(reinterpret_cast<const char*>(record.content),
                     header.contentLength);
      return checkParams();
    case kAbortRequest:
      return endUnrun(kRequestComplete);
    case kStdin:
      logLine("closed", "FCGI_STDIN before the end of FCGI_PARAMS");
      return Handled::kClose;
    default:
      return Handled::kGoOn;
  }
}

Connection::Handled Connection::checkParams() {
  // Each pair is checked as soon as its lengths are there, before the
  // bytes they announce have come.
  for (;;) {
    NameValuePair pair;
    std::size_t consumed = 0;
    PairStatus status = readNameValuePair(
        reinterpret_cast<const unsigned char*>(params_.data()) + paramsChecked_,
        params_.size() - paramsChecked_, kMaxPairBytes, &pair, &consumed);
    if (status == PairStatus::kTooLarge) {
      logLine("closed", "a parameter of more than 262144 bytes");
      return Handled::kClose;
    }
    if (status == PairStatus::kNeedMore) {
      return Handled::kGoOn;
    }
    paramsChecked_ += consumed;
  }
}

Connection::Handled Connection::endUnrun(ProtocolStatus status) {
  unsigned char end[kEndRequestRecordSize];
  encodeEndRequest(requestId_, 0, status, end);
  SendPiece piece{end, sizeof end};
  if (sendPieces(socket_, &piece, 1).value < 0) {
    return Handled::kClose;
  }
  params_.clear();
  params_.shrink_to_fit();
  // The records of a refused request may still come; they are skipped.
  phase_ = Phase::kIdle;
  if (!keepConnection_) {
    // Closing now could reset the connection over records still on their
    // way, and lose the answer: read until the web server closes, within
    // a head's time.
    shutdownWriting(socket_);
    phase_ = Phase::kDraining;
    startHead();
  } else {
    // A kept connection, idle as between requests; what still comes of a
    // refused request is skipped as it arrives.
    headDeadline_ = 0;
    awaitingFirstHead_ = false;
  }
  return Handled::kGoOn;
}

void Connection::handleSideRecord(const Record& record) {
  const RecordHeader& header = record.header;
  if (header.requestId != kManagementId) {
    if (header.type == kBeginRequest) {
      unsigned char end[kEndRequestRecordSize];
      encodeEndRequest(header.requestId, 0, kCantMultiplex, end);
      sendRecord(0, 0, end, sizeof end);
    }
    return;  // anything else of another request is no concern of this one
  }
  if (header.type != kGetValues) {
    unsigned char unknown[kUnknownTypeRecordSize];
    encodeUnknownType(header.type, unknown);
    sendRecord(0, 0, unknown, sizeof unknown);
    return;
  }
  std::string limit = std::to_string(context_->maxConnections);
  unsigned char answer[kMaxContentLength];
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < header.contentLength) {
    NameValuePair pair;
    std::size_t consumed = 0;
    if (readNameValuePair(record.content + at, header.contentLength - at,
                          kMaxPairBytes, &pair,
                          &consumed) != PairStatus::kPair) {
      break;
    }
    at += consumed;
    std::string value;
    if (nameIs(pair, kMaxConnectionsName) || nameIs(pair, kMaxRequestsName)) {
      value = limit;
    } else if (nameIs(pair, kMultiplexName)) {
      value = "0";
    } else {
      continue;
    }
    if (used + nameValuePairSize(pair.nameLength, value.size()) >
        sizeof answer) {
      break;
    }
    used += encodeNameValuePair(pair.name, pair.nameLength, value.data(),
                                value.size(), answer + used);
  }
  sendRecord(kGetValuesResult, kManagementId, answer, used);
}

Connection::Handled Connection::runRequest() {
  // The parameters as an environment list: "NAME=value" texts, each
  // followed by a zero byte, as the list's lookups want.
  std::size_t textSize = 0;
  std::size_t count = 0;
  for (std::size_t at = 0; at < params_.size();) {
    NameValuePair pair;
    std::size_t consumed = 0;
    PairStatus status = readNameValuePair(
        reinterpret_cast<const unsigned char*>(params_.data()) + at,
        params_.size() - at, kMaxPairBytes, &pair, &consumed);
    if (status == PairStatus::kTooLarge) {
      logLine("closed", "a parameter of more than 262144 bytes");
      return Handled::kClose;
    }
    if (status == PairStatus::kNeedMore) {
      logLine("closed", "malformed FCGI_PARAMS");
      return Handled::kClose;
    }
    textSize += pair.nameLength + pair.valueLength + 2;
    ++count;
    at += consumed;
  }
  std::string text;
  text.reserve(textSize);
  std::vector<TextView> entries;
  entries.reserve(count);
  for (std::size_t at = 0; at < params_.size();) {
    NameValuePair pair;
    std::size_t consumed = 0;
    readNameValuePair(
        reinterpret_cast<const unsigned char*>(params_.data()) + at,
        params_.size() - at, kMaxPairBytes, &pair, &consumed);
    std::size_t start = text.size();
    text.append(reinterpret_cast<const char*>(pair.name), pair.nameLength);
    text.push_back('=');
    text.append(reinterpret_cast<const char*>(pair.value), pair.valueLength);
    entries.emplace_back(text.data() + start, text.size() - start);
    text.push_back('\0');
    at += consumed;
  }
  params_.clear();
  params_.shrink_to_fit();

  headDeadline_ = 0;
  running_ = true;
  stdinEnded_ = aborted_ = broken_ = stderrWritten_ = false;
  outputError_ = 0;
  held_ = 0;
  stdinRecordSize_ = stdinTaken_ = stdinLength_ = 0;
  answerStatus_ = AnswerStatus();
  answerBytes_ = 0;
  firstByteAt_ = 0;
  std::int64_t started = monotonicMicroseconds();
  bodyEndAt_ = started;
  EnvironmentList environment{entries.data(), entries.size()};
  if (const char* given = givenRequestId(environment)) {
    std::snprintf(logId_, sizeof logId_, "%s", given);
  } else {
    newRequestId(logId_);
  }
  MetricsBoard* metrics = context_->metrics;
  bool limited = context_->maxInFlight > 0;
  long inFlight = metrics != nullptr ? countRequestBegun(*metrics, limited) : 0;
  int appStatus = 0;
  long outcomeCode = 0;
  bool relayed = false;
  // The application server's socket, closed once the answer has gone: its
  // teardown does not hold up the answer.
  SocketHandle serverSocket = kNoSocket;
  {
    // On the heap, not the thread's stack: the blocks of ended requests
    // serve the next ones on any thread, so that a burst of threads does
    // not leave stacks behind that grew by a request each.
    // Not zeroed first: the send buffer is written before it is read.
    std::unique_ptr<Request> owned(new Request);
    Request& request = *owned;
    request.programName = context_->programName;
    request.environment = environment;
    request.requestId = logId_;
    request.serverSocketLeftOpen = &serverSocket;
    request.streams = {{readStdinThunk, this},
                       {writeStdoutThunk, this},
                       {writeStderrThunk, this}};
    request.watch.socket = socket_;
    request.watch.check = checkWatchedThunk;
    request.watch.beforeWait = sendHeldThunk;
    request.watch.context = this;
    // Held until the request is done, also when the file changes meanwhile.
    std::shared_ptr<const LoadedConfiguration> loaded =
        context_->configurations->current();
    if (loaded != nullptr) {
      request.configuration = loaded->configuration();
      // The CGI program writes them as it reads the file, for every
      // request.
      const std::string& warnings = loaded->warningLines();
      writeStream(kStderr, warnings.data(), warnings.size());
    }
    RequestOutcome outcome;
    if (context_->maxInFlight > 0 && inFlight > context_->maxInFlight) {
      // Beyond the limit: answered at once, without its server, and
      // without waiting for its body, which is dropped after the answer.
      outcome = errorOutcome(kErrorBusy,
                             static_cast<unsigned long>(context_->maxInFlight));
      metrics->shed.fetch_add(1, std::memory_order_relaxed);
      writeRequestFailureBeforeBody(&request, outcome);
      appStatus = 1;
    } else {
      outcome = serveRequest(&request);
      relayed = answerBytes_ > 0;
      if (outcome.failed()) {
        writeRequestFailure(&request, outcome);
        appStatus = 1;
      }
    }
    outcomeCode = outcome.code;
  }
  // What has come of the body already is dropped first: when its end is
  // among it, the answer goes out with the end records in one send.
  drainStdin(false);
  auto closeServer = [&serverSocket] {
    if (serverSocket != kNoSocket) {
      closeSocket(serverSocket);
      serverSocket = kNoSocket;
    }
  };
  bool accounted = false;
  if (!stdinEnded_) {
    // The web server may wait for the answer before it sends the rest,
    // which may take long (a request shed before its body came): the
    // request no longer counts as in flight once its answer has gone.
    sendHeld();
    closeServer();
    account(environment, outcomeCode, started, relayed);
    accounted = true;
  }
  drainStdin(true);
  running_ = false;
  bool answered = !broken_ && outputError_ == 0 && sendEnd(appStatus);
  closeServer();
  if (!accounted) {
    account(environment, outcomeCode, started, relayed);
  }
  phase_ = Phase::kIdle;
  requestId_ = 0;
  answered_ = answered;
  awaitingFirstHead_ = false;
  bool stopping =
      context_->stopping != nullptr && context_->stopping->load() &&
      !(context_->handingOver != nullptr && context_->handingOver->load());
  if (!answered || !keepConnection_ || peerEnded_ || stopping) {
    return Handled::kClose;
  }
  return Handled::kGoOn;
}

void Connection::account(const EnvironmentList& environment, long outcome,
                         std::int64_t started, bool relayed) {
  std::int64_t ended = monotonicMicroseconds();
  int status = answerStatus_.code();
  if (MetricsBoard* metrics = context_->metrics) {
    countRequestEnded(*metrics, context_->maxInFlight > 0, outcome, status,
                      ended - started,
                      relayed ? firstByteAt_ - bodyEndAt_ : -1);
  }
  if (const AccessLog* log = context_->accessLog) {
    const char* method = lookupEnvironment(environment, "REQUEST_METHOD");
    std::string path;
    if (const char* uri = lookupEnvironment(environment, "REQUEST_URI")) {
      path = uri;
    } else {
      const char* script = lookupEnvironment(environment, "SCRIPT_NAME");
      const char* info = lookupEnvironment(environment, "PATH_INFO");
      const char* query = lookupEnvironment(environment, "QUERY_STRING");
      path = std::string(script != nullptr ? script : "") +
             (info != nullptr ? info : "");
      if (query != nullptr && query[0] != '\0') {
        path += std::string("?") + query;
      }
    }
    log->write({wallClockMilliseconds(), logId_,
                method != nullptr ? method : "-",
                TextView(path.data(), path.size()), status, answerBytes_,
                ended - started});
  }
}

long Connection::readStdin(void* buffer, std::size_t size) {
  bodyEndAt_ = monotonicMicroseconds();
  if (aborted_ || broken_) {
    return -1;
  }
  while (stdinTaken_ == stdinLength_) {
    dropCurrentStdin();
    if (stdinEnded_) {
      return 0;
    }
    Record record;
    if (!nextRecord(&record)) {
      return -1;
    }
    const RecordHeader& header = record.header;
    if (header.requestId == requestId_ && header.type == kStdin) {
      if (header.contentLength == 0) {
        consume(record.size);
        stdinEnded_ = true;
        return 0;
      }
      stdinRecordSize_ = record.size;
      stdinLength_ = header.contentLength;
      stdinTaken_ = 0;
      break;
    }
    consume(record.size);
    if (header.requestId == requestId_ && header.type == kAbortRequest) {
      aborted_ = true;
      return -1;
    }
    if (header.requestId == requestId_ && header.type == kParams) {
      logLine("closed", "FCGI_PARAMS after their end");
      broken_ = true;
      return -1;
    }
    handleSideRecord(record);
  }
  std::size_t count = std::min(size, stdinLength_ - stdinTaken_);
  std::memcpy(buffer, buffer_ + begin_ + kHeaderSize + stdinTaken_, count);
  stdinTaken_ += count;
  return static_cast<long>(count);
}

void Connection::dropCurrentStdin() {
  if (stdinRecordSize_ != 0) {
    consume(stdinRecordSize_);
  }
  stdinRecordSize_ = stdinTaken_ = stdinLength_ = 0;
}

void Connection::drainStdin(bool wait) {
  if (broken_ || aborted_) {
    return;
  }
  dropCurrentStdin();
  while (!stdinEnded_) {
    Record record;
    if (!wait) {
      if (readRecord(buffer_ + begin_, end_ - begin_, &record) !=
          ReadStatus::kRecord) {
        return;
      }
    } else if (!nextRecord(&record)) {
      return;
    }
    consume(record.size);
    const RecordHeader& header = record.header;
    if (header.requestId == requestId_) {
      if (header.type == kStdin && header.contentLength == 0) {
        stdinEnded_ = true;
      } else if (header.type == kAbortRequest) {
        aborted_ = true;
        return;
      }
      continue;
    }
    handleSideRecord(record);
  }
}

int Connection::checkWatched() {
  dropCurrentStdin();
  for (;;) {
    Record record;
    while (readRecord(buffer_ + begin_, end_ - begin_, &record) ==
           ReadStatus::kRecord) {
      consume(record.size);
      const RecordHeader& header = record.header;
      if (header.requestId == requestId_) {
        if (header.type == kAbortRequest) {
          aborted_ = true;
          return ECANCELED;
        }
        if (header.type == kStdin && header.contentLength == 0) {
          stdinEnded_ = true;
        }
        continue;  // the rest of STDIN, beyond CONTENT_LENGTH
      }
      handleSideRecord(record);
    }
    if (end_ - begin_ >= kHeaderSize && buffer_[begin_] != kVersion) {
      logLine("closed", "a record of an unknown FastCGI version");
      broken_ = true;
      return EPROTO;
    }
    long received = receive(false);
    if (received == kWouldBlock) {
      return 0;
    }
    if (received == 0) {
      // A web server may end its writing once it has sent the request,
      // and wait for the answer; one that closed its socket looks the same
      // until something is sent to it. An empty FCGI_STDERR record is
      // harmless to the one and makes the other's system answer with a
      // reset, which the wait then sees as a failure.
      peerEnded_ = true;
      unsigned char probe[kHeaderSize];
      headerOf(kStderr, requestId_, 0, probe);
      SendPiece piece{probe, sizeof probe};
      NetResult sent = sendPieces(socket_, &piece, 1);
      if (sent.value < 0) {
        broken_ = true;
        return sent.error;
      }
      return kWatchFailuresOnly;
    }
    if (received < 0) {
      broken_ = true;
      return lastError_ != 0 ? lastError_ : ECONNRESET;
    }
  }
}

namespace {

constexpr std::size_t kHeldOutput = 16 * 1024;

// The held-back output of the request that runs on this thread: a request
// runs on one thread from its start to its end.
unsigned char* heldOutput() {
  thread_local std::unique_ptr<unsigned char[]> held(
      new unsigned char[kHeldOutput]);
  return held.get();
}

}  // namespace

int Connection::sendHeld() {
  if (held_ == 0 || outputError_ != 0) {
    held_ = 0;
    return outputError_;
  }
  unsigned char header[kHeaderSize];
  headerOf(kStdout, requestId_, held_, header);
  SendPiece pieces[2] = {{header, sizeof header}, {heldOutput(), held_}};
  held_ = 0;
  NetResult sent = sendPieces(socket_, pieces, 2);
  if (sent.value < 0) {
    outputError_ = sent.error;
  }
  return outputError_;
}

int Connection::writeStream(unsigned char type, const void* bytes,
                            std::size_t count) {
  if (outputError_ != 0) {
    return outputError_;
  }
  if (type == kStdout && count > 0) {
    if (answerBytes_ == 0) {
      firstByteAt_ = monotonicMicroseconds();
    }
    answerBytes_ += count;
    answerStatus_.see(bytes, count);
    if (held_ + count <= kHeldOutput) {
      std::memcpy(heldOutput() + held_, bytes, count);
      held_ += count;
      return 0;
    }
  }
  // What is held goes first.
  if (sendHeld() != 0) {
    return outputError_;
  }
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    std::size_t piece = std::min(count, kMaxContentLength);
    unsigned char header[kHeaderSize];
    headerOf(type, requestId_, piece, header);
    SendPiece pieces[2] = {{header, sizeof header}, {next, piece}};
    NetResult sent = sendPieces(socket_, pieces, 2);
    if (sent.value < 0) {
      outputError_ = sent.error;
      return outputError_;
    }
    next += piece;
    count -= piece;
    if (type == kStderr) {
      stderrWritten_ = true;
    }
  }
  return 0;
}

bool Connection::sendEnd(std::uint32_t appStatus) {
  unsigned char heldHeader[kHeaderSize];
  unsigned char stdoutEnd[kHeaderSize];
  unsigned char stderrEnd[kHeaderSize];
  unsigned char end[kEndRequestRecordSize];
  headerOf(kStdout, requestId_, held_, heldHeader);
  headerOf(kStdout, requestId_, 0, stdoutEnd);
  headerOf(kStderr, requestId_, 0, stderrEnd);
  encodeEndRequest(requestId_, appStatus, kRequestComplete, end);
  SendPiece pieces[5] = {{heldHeader, held_ > 0 ? sizeof heldHeader : 0},
                         {heldOutput(), held_},
                         {stdoutEnd, sizeof stdoutEnd},
                         {stderrEnd, stderrWritten_ ? sizeof stderrEnd : 0},
                         {end, sizeof end}};
  held_ = 0;
  return sendPieces(socket_, pieces, 5).value >= 0;
}

bool Connection::sendRecord(unsigned char type, std::uint16_t requestId,
                            const void* content, std::size_t count) {
  // Type 0: `content` is a whole record already.
  if (type == 0) {
    SendPiece piece{content, count};
    return sendPieces(socket_, &piece, 1).value >= 0;
  }
  unsigned char header[kHeaderSize];
  headerOf(type, requestId, count, header);
  SendPiece pieces[2] = {{header, sizeof header}, {content, count}};
  return sendPieces(socket_, pieces, 2).value >= 0;
}

long Connection::receive(bool wait) {
  if (begin_ > 0 && (end_ == kReadBufferSize || begin_ == end_)) {
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kReadBufferSize) {
    // A whole record always fits, so one is there: nothing to read for.
    lastError_ = ENOBUFS;
    return -1;
  }
  for (;;) {
    NetResult received =
        receiveAvailable(socket_, buffer_ + end_, kReadBufferSize - end_);
    if (received.value > 0) {
      end_ += static_cast<std::size_t>(received.value);
      return received.value;
    }
    if (received.value == 0) {
      return 0;
    }
    if (received.error != EAGAIN) {
      lastError_ = received.error;
      return -1;
    }
    if (!wait) {
      return kWouldBlock;
    }
    NetResult ready = waitReadable(socket_, -1);
    if (ready.value < 0) {
      lastError_ = ready.error;
      return -1;
    }
  }
}

bool Connection::nextRecord(Record* record) {
  for (;;) {
    ReadStatus status = readRecord(buffer_ + begin_, end_ - begin_, record);
    if (status == ReadStatus::kRecord) {
      return true;
    }
    if (status == ReadStatus::kBadVersion) {
      logLine("closed", "a record of an unknown FastCGI version");
      broken_ = true;
      return false;
    }
    long received = receive(true);
    if (received == 0) {
      peerEnded_ = true;
      return false;
    }
    if (received < 0) {
      broken_ = true;
      return false;
    }
  }
}

void Connection::consume(std::size_t count) {
  begin_ += count;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  }
}

long Connection::readStdinThunk(void* context, void* buffer, std::size_t size) {
  return static_cast<Connection*>(context)->readStdin(buffer, size);
}

int Connection::writeStdoutThunk(void* context, const void* bytes,
                                 std::size_t count) {
  return static_cast<Connection*>(context)->writeStream(kStdout, bytes, count);
}

int Connection::writeStderrThunk(void* context, const void* bytes,
                                 std::size_t count) {
  return static_cast<Connection*>(context)->writeStream(kStderr, bytes, count);
}

int Connection::checkWatchedThunk(void* context) {
  return static_cast<Connection*>(context)->checkWatched();
}

int Connection::sendHeldThunk(void* context) {
  return static_cast<Connection*>(context)->sendHeld();
}

}  // namespace zedvarn::fcgi
