// Buffered sending with every failure turned into its fatal error.

#include "link/send_buffer.h"

#include <string.h>

#include "diag/report.h"

namespace zedvarn {

SendBuffer sendBuffer;

void resetSendBuffer() { sendBuffer.fill = 0; }

unsigned char* relayReceiveArea() { return sendBuffer.data; }

namespace {

// One send of `count` bytes (at least one); returns the number taken.
size_t sendPiece(SocketHandle socket, const unsigned char* bytes,
                 size_t count) {
  NetResult sent = sendOnSocket(socket, bytes, count);
  if (sent.value < 0) {
    reportError(kErrorSending, static_cast<int>(socket), sent.error);
  }
  if (sent.value == 0) {
    reportError(kErrorServerClosed, static_cast<int>(socket));
  }
  return static_cast<size_t>(sent.value);
}

}  // namespace

size_t bufferFlush(SocketHandle socket) {
  size_t taken = sendPiece(socket, sendBuffer.data, sendBuffer.fill);
  if (taken >= sendBuffer.fill) {
    sendBuffer.fill = 0;
  } else {
    memmove(sendBuffer.data, sendBuffer.data + taken, sendBuffer.fill - taken);
    sendBuffer.fill -= taken;
  }
  return taken;
}

void bufferSendAll(SocketHandle socket) {
  while (sendBuffer.fill > 0) {
    bufferFlush(socket);
  }
}

void bufferWrite(SocketHandle socket, const void* bytes, size_t count) {
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  while (sendBuffer.fill + count > kSendBufferSize && sendBuffer.fill != 0) {
    bufferFlush(socket);
  }
  if (sendBuffer.fill + count <= kSendBufferSize) {
    if (count > 0) {
      memcpy(sendBuffer.data + sendBuffer.fill, next, count);
      sendBuffer.fill += count;
    }
    return;
  }
  // Larger than the whole buffer: in pieces of its size, the last one left
  // waiting. Each whole piece is sent from where it lies rather than copied
  // first; the socket sees the same sends either way.
  while (count > kSendBufferSize) {
    size_t pieceLeft = kSendBufferSize;
    while (pieceLeft > 0) {
      size_t taken = sendPiece(socket, next, pieceLeft);
      next += taken;
      pieceLeft -= taken;
    }
    count -= kSendBufferSize;
  }
  memcpy(sendBuffer.data, next, count);
  sendBuffer.fill = count;
}

void bufferWriteText(SocketHandle socket, const char* text) {
  bufferWrite(socket, text, strlen(text));
}

}  // namespace zedvarn
