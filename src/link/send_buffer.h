// The send buffer: gathers the many small pieces of the request stream and
// hands them to the socket in large sends.

#ifndef ZEDVARN_LINK_SEND_BUFFER_H_
#define ZEDVARN_LINK_SEND_BUFFER_H_

#include <stddef.h>

#include "diag/outcome.h"
#include "platform/net.h"

namespace zedvarn {

inline constexpr size_t kSendBufferSize = 30000;

// The bytes waiting occupy the first `fill` bytes of `data`, in the order
// written. Once the request has gone, the empty storage is the receive area
// of the response relay. Each request has its own.
struct SendBuffer {
  unsigned char data[kSendBufferSize];
  size_t fill = 0;
};

// Appends `count` bytes, of any size, sending as needed.
RequestOutcome bufferWrite(SendBuffer* buffer, SocketHandle socket,
                           const void* bytes, size_t count);

// One send of the waiting bytes, which must be at least one; keeps what the
// socket did not take, in order, at the front. A failed send is error 10, a
// send that takes nothing error 15.
RequestOutcome bufferFlush(SendBuffer* buffer, SocketHandle socket);

// Flushes until nothing is waiting.
RequestOutcome bufferSendAll(SendBuffer* buffer, SocketHandle socket);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_SEND_BUFFER_H_
