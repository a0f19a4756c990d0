// The send buffer: gathers the many small pieces of the request stream and
// hands them to the socket in large sends.

#ifndef ZEDVARN_LINK_SEND_BUFFER_H_
#define ZEDVARN_LINK_SEND_BUFFER_H_

#include <stddef.h>

#include "platform/net.h"

namespace zedvarn {

inline constexpr size_t kSendBufferSize = 30000;

// The bytes waiting occupy the first `fill` bytes of `data`, in the order
// written. Once the request has gone, the empty storage is the receive area
// of the response relay.
struct SendBuffer {
  unsigned char data[kSendBufferSize];
  size_t fill;
};

// The process's one buffer, used by the link transaction.
extern SendBuffer sendBuffer;

// The relay's receive area, kSendBufferSize bytes: the send buffer's
// storage, which is empty once the request stream has gone.
unsigned char* relayReceiveArea();

// Empties the buffer, for tests.
void resetSendBuffer();

// Appends `count` bytes, of any size, sending as needed.
void bufferWrite(SocketHandle socket, const void* bytes, size_t count);

// bufferWrite of the text without its terminating NUL.
void bufferWriteText(SocketHandle socket, const char* text);

// One send of the waiting bytes, which must be at least one; returns the
// number the socket took and keeps the rest, in order, at the front. A
// failed send is error 10, a send that takes nothing error 15.
size_t bufferFlush(SocketHandle socket);

// Flushes until nothing is waiting.
void bufferSendAll(SocketHandle socket);

}  // namespace zedvarn

#endif  // ZEDVARN_LINK_SEND_BUFFER_H_
