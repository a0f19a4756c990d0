// Buffered sending with every failure turned into its fatal error.

#include "link/send_buffer.h"

#include <cstring>

#include "diag/diagnostics.h"

namespace zedvarn {

SendBuffer sendBuffer;

void resetSendBuffer() { sendBuffer.fill = 0; }

std::size_t bufferFlush(SocketHandle socket) {
  NetResult sent = sendOnSocket(socket, sendBuffer.data, sendBuffer.fill);
  if (sent.value < 0) {
    reportError(10, static_cast<int>(socket), sent.error);
  }
  if (sent.value == 0) {
    reportError(15, static_cast<int>(socket));
  }
  std::size_t taken = static_cast<std::size_t>(sent.value);
  if (taken >= sendBuffer.fill) {
    sendBuffer.fill = 0;
  } else {
    std::memmove(sendBuffer.data, sendBuffer.data + taken,
                 sendBuffer.fill - taken);
    sendBuffer.fill -= taken;
  }
  return taken;
}

void bufferSendAll(SocketHandle socket) {
  while (sendBuffer.fill > 0) {
    bufferFlush(socket);
  }
}

void bufferWrite(SocketHandle socket, const void* bytes, std::size_t count) {
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  while (sendBuffer.fill + count > kSendBufferSize && sendBuffer.fill != 0) {
    bufferFlush(socket);
  }
  if (sendBuffer.fill + count <= kSendBufferSize) {
    if (count > 0) {
      std::memcpy(sendBuffer.data + sendBuffer.fill, next, count);
      sendBuffer.fill += count;
    }
    return;
  }
  // Larger than the whole buffer: in pieces of its size, the last one left
  // waiting.
  while (count > kSendBufferSize) {
    std::memcpy(sendBuffer.data, next, kSendBufferSize);
    sendBuffer.fill = kSendBufferSize;
    bufferSendAll(socket);
    next += kSendBufferSize;
    count -= kSendBufferSize;
  }
  std::memcpy(sendBuffer.data, next, count);
  sendBuffer.fill = count;
}

void bufferWriteText(SocketHandle socket, const char* text) {
  bufferWrite(socket, text, std::strlen(text));
}

}  // namespace zedvarn
