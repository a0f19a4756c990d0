// Buffered sending with every failure turned into its error.

#include "link/send_buffer.h"

#include <string.h>

namespace zedvarn {
namespace {

// One send of `count` bytes (at least one); `*taken` is the number taken.
RequestOutcome sendPiece(SocketHandle socket, const unsigned char* bytes,
                         size_t count, size_t* taken) {
  NetResult sent = sendOnSocket(socket, bytes, count);
  if (sent.value < 0) {
    return errorOutcome(kErrorSending, static_cast<int>(socket), sent.error);
  }
  if (sent.value == 0) {
    return errorOutcome(kErrorServerClosed, static_cast<int>(socket));
  }
  *taken = static_cast<size_t>(sent.value);
  return {};
}

}  // namespace

RequestOutcome bufferFlush(SendBuffer* buffer, SocketHandle socket) {
  size_t taken = 0;
  RequestOutcome sent = sendPiece(socket, buffer->data, buffer->fill, &taken);
  if (sent.failed()) {
    return sent;
  }
  if (taken >= buffer->fill) {
    buffer->fill = 0;
  } else {
    memmove(buffer->data, buffer->data + taken, buffer->fill - taken);
    buffer->fill -= taken;
  }
  return {};
}

RequestOutcome bufferSendAll(SendBuffer* buffer, SocketHandle socket) {
  while (buffer->fill > 0) {
    RequestOutcome flushed = bufferFlush(buffer, socket);
    if (flushed.failed()) {
      return flushed;
    }
  }
  return {};
}

RequestOutcome bufferWrite(SendBuffer* buffer, SocketHandle socket,
                           const void* bytes, size_t count) {
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  while (buffer->fill + count > kSendBufferSize && buffer->fill != 0) {
    RequestOutcome flushed = bufferFlush(buffer, socket);
    if (flushed.failed()) {
      return flushed;
    }
  }
  if (buffer->fill + count <= kSendBufferSize) {
    if (count > 0) {
      memcpy(buffer->data + buffer->fill, next, count);
      buffer->fill += count;
    }
    return {};
  }
  // Larger than the whole buffer: in pieces of its size, the last one left
  // waiting. Each whole piece is sent from where it lies rather than copied
  // first; the socket sees the same sends either way.
  while (count > kSendBufferSize) {
    size_t pieceLeft = kSendBufferSize;
    while (pieceLeft > 0) {
      size_t taken = 0;
      RequestOutcome sent = sendPiece(socket, next, pieceLeft, &taken);
      if (sent.failed()) {
        return sent;
      }
      next += taken;
      pieceLeft -= taken;
    }
    count -= kSendBufferSize;
  }
  memcpy(buffer->data, next, count);
  buffer->fill = count;
  return {};
}

}  // namespace zedvarn
