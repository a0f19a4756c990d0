// The link transaction: one connection to the route's application server,
// the request stream out, the response relayed until the server closes.

#ifndef ZEDVARN_LINK_TRANSACTION_H_
#define ZEDVARN_LINK_TRANSACTION_H_

#include <stdint.h>

#include "cgi/environment.h"
#include "config/link_table.h"
#include "diag/outcome.h"
#include "diag/trace.h"
#include "link/connection.h"
#include "link/send_buffer.h"
#include "util/byte_stream.h"

namespace zedvarn {

// One request's side of the link: what it sends, where the answer and the
// trace go, and the storage the transaction works in. The request owns it
// and fills in the first six fields; the texts of a failed outcome point
// into it, so it must outlive the outcome.
struct LinkSession {
  EnvironmentList environment = {nullptr, 0};
  // One more entry sent after the environment's, unless empty: the
  // CONTENT_LENGTH of a body the web server streamed without announcing it.
  TextView addedEntry;
  const unsigned char* content = nullptr;  // contentLength bytes; may be
  uint32_t contentLength = 0;              // null when that is 0
  ByteSink output = {nullptr, nullptr};    // the relayed response
  Trace trace;
  // Watched while the server is connected to and its response awaited;
  // none by default.
  SocketWatch watch;
  // Where given, a successful exchange leaves the server's socket open
  // here instead of closing it; the caller closes it.
  SocketHandle* closeLater = nullptr;

  SendBuffer sendBuffer;
  // The server's host as errors 4 and 6 name it.
  char serverHost[kHostTextSize] = "";
};

// For links of protocol tcp and unix. Returns once the server has closed
// and its bytes are on the session's output, or at the first failure, with
// its error; the socket is closed either way, but for a success with the
// session's closeLater. With `failover` the links
// after `link` with the same path stand in for a server that cannot be
// reached (see connectToServer); nothing is tried again once the request
// stream has started.
RequestOutcome runTransaction(LinkSession* session, const Link& link,
                              bool failover);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_TRANSACTION_H_
