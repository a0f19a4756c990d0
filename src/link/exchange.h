// The exchange on a connected socket: the request stream out, then the
// response relayed to the session's output until the server closes.

#ifndef ZEDVARN_LINK_EXCHANGE_H_
#define ZEDVARN_LINK_EXCHANGE_H_

#include "diag/outcome.h"
#include "link/transaction.h"
#include "platform/net.h"

namespace zedvarn {

// Sends the whole request stream before reading anything, then writes every
// received chunk to the output at once. Returns when the server has closed;
// a failed send is error 10 or 15, a failed receive error 11 (its page
// comes after the bytes relayed so far), a failed write to the output
// error 19. With an I/O time-out on the
// socket, a send or a wait for bytes that sees no progress for that long is
// error 10 or 11 with the time-out code; a slow but steady response is
// never cut; `ioTimeoutMs` is the one set on the socket. While it waits for
// response bytes it watches the session's watch socket, when there is one;
// a watch that ends the wait is error 11 with the watch's code.
// Leaves the socket open.
RequestOutcome exchangeRequest(LinkSession* session, SocketHandle socket,
                               uint32_t ioTimeoutMs);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_EXCHANGE_H_
