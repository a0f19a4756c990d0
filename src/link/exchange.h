// The exchange on a connected socket: the request stream out, then the
// response relayed to standard output until the server closes.

#ifndef ZEDVARN_LINK_EXCHANGE_H_
#define ZEDVARN_LINK_EXCHANGE_H_

#include <stdint.h>

#include "cgi/environment.h"
#include "platform/net.h"

namespace zedvarn {

// Sends the whole request stream before reading anything, then writes every
// received chunk to standard output at once. Returns when the server has
// closed; a failed send is error 10 or 15, a failed receive error 11 (its
// page after the bytes relayed so far). With an I/O time-out on the socket,
// a send or a wait for bytes that sees no progress for that long is error 10
// or 11 with the time-out code; a slow but steady response is never cut.
// `content` holds `contentLength` bytes and may be null when that is 0.
void exchangeRequest(SocketHandle socket, const EnvironmentList& environment,
                     const unsigned char* content, uint32_t contentLength);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_EXCHANGE_H_
