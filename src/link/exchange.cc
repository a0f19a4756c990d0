// Sending and relaying, each step traced when debug is on.

#include "link/exchange.h"

#include "link/request_stream.h"
#include "link/send_buffer.h"

namespace zedvarn {

RequestOutcome exchangeRequest(LinkSession* session, SocketHandle socket,
                               uint32_t ioTimeoutMs) {
  SendBuffer* buffer = &session->sendBuffer;
  RequestOutcome sent = writeRequestStream(
      buffer, socket, session->environment, session->addedEntry,
      session->content, session->contentLength, session->trace);
  if (!sent.failed()) {
    sent = bufferSendAll(buffer, socket);
  }
  if (sent.failed()) {
    return sent;
  }

  traceMessage(session->trace, "waiting for response");
  // The send buffer is empty now: its storage takes the response.
  unsigned char* receiveArea = buffer->data;
  // With a watch the socket is only read once it has bytes; after bytes,
  // more (or the end) have often come with them, and are taken at once.
  bool watched = session->watch.check != nullptr;
  bool maybeMore = false;
  for (;;) {
    NetResult received{kNothingYet, 0};
    if (watched && maybeMore) {
      received = receiveArrived(socket, receiveArea, kSendBufferSize);
    }
    if (received.value == kNothingYet) {
      if (watched) {
        if (session->watch.beforeWait != nullptr) {
          int written = session->watch.beforeWait(session->watch.context);
          if (written != 0) {
            return errorOutcome(kErrorWritingOutput,
                                static_cast<long>(written));
          }
        }
        NetResult ready = waitForBytes(socket, ioTimeoutMs, &session->watch);
        if (ready.value < 0) {
          return errorOutcome(kErrorReceiving, static_cast<int>(socket),
                              ready.error);
        }
      }
      received = receiveFromSocket(socket, receiveArea, kSendBufferSize);
    }
    maybeMore = received.value > 0;
    traceMessage(session->trace, "received %d bytes",
                 static_cast<int>(received.value));
    if (received.value == 0) {
      return {};
    }
    if (received.value < 0) {
      return errorOutcome(kErrorReceiving, static_cast<int>(socket),
                          received.error);
    }
    // Whoever reads the output has gone: nobody takes the rest, so the
    // relay ends here rather than when the server closes, which for a
    // stream may be never.
    int written = writeTo(session->output, receiveArea,
                          static_cast<size_t>(received.value));
    if (written != 0) {
      return errorOutcome(kErrorWritingOutput, static_cast<long>(written));
    }
  }
}

}  // namespace zedvarn
