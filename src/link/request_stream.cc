// Writing the request stream through the send buffer.

#include "link/request_stream.h"

namespace zedvarn {
namespace {

// Passing the value through four explicit bytes makes the wire order independent of the machine's
// own: 5 goes out as 00 00 00 05.
RequestOutcome writeUint32(SendBuffer* buffer, SocketHandle socket,
                           uint32_t value) {
  unsigned char bytes[4];
  encodeUint32(value, bytes);
  return bufferWrite(buffer, socket, bytes, sizeof bytes);
}

// The length goes first because nothing marks the end of the bytes: "ABC" becomes 00 00 00 03 and
// then its three letters. An empty field is four zero bytes, since a write of 0 bytes adds
// nothing.
RequestOutcome writeField(SendBuffer* buffer, SocketHandle socket,
                          TextView field) {
  RequestOutcome written =
      writeUint32(buffer, socket, static_cast<uint32_t>(field.size()));
  if (written.failed()) {
    return written;
  }
  return bufferWrite(buffer, socket, field.data(), field.size());
}

// A key record of `entry`, split at its first "=".
RequestOutcome writeEntry(SendBuffer* buffer, SocketHandle socket,
                          TextView entry) {
  // "A=b=c" gives the name "A" and the value "b=c"; "ABC" is all name. Without the test for npos,
  // adding 1 would wrap to 0 and the whole entry would be sent as its value too.
  size_t equals = entry.find('=');
  TextView name = equals == TextView::npos ? entry : entry.substr(0, equals);
  TextView value =
      equals == TextView::npos ? TextView() : entry.substr(equals + 1);
  RequestOutcome written = writeField(buffer, socket, name);
  if (written.failed()) {
    return written;
  }
  return writeField(buffer, socket, value);
}

// The header: the magic cookie, the version and the number of keys.
RequestOutcome writeHeader(SendBuffer* buffer, SocketHandle socket,
                           uint32_t keyCount, const Trace& trace) {
  traceMessage(trace, "sending magic cookie");
  RequestOutcome written =
      bufferWrite(buffer, socket, kMagicCookie, sizeof kMagicCookie);
  if (written.failed()) {
    return written;
  }
  traceMessage(trace, "sending version info");
  written = writeUint32(buffer, socket, 1);
  if (!written.failed()) {
    written = writeUint32(buffer, socket, 0);
  }
  if (written.failed()) {
    return written;
  }
  traceMessage(trace, "sending number of keys: (%d)",
               static_cast<int>(keyCount));
  return writeUint32(buffer, socket, keyCount);
}

}  // namespace

// Each cast keeps the low eight bits of the shifted value, so 0x01020304 is written as 01, 02, 03,
// 04. The caller provides room for four bytes.
void encodeUint32(uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

RequestOutcome writeRequestStream(SendBuffer* buffer, SocketHandle socket,
                                  const EnvironmentList& environment,
                                  TextView addedEntry,
                                  const unsigned char* content,
                                  uint32_t contentLength, const Trace& trace) {
  // The count travels ahead of the records, so it has to be known before the first one is written.
  // It starts at 1 for the content key, or at 2 with an added entry.
  uint32_t keyCount = addedEntry.empty() ? 1 : 2;
  for (size_t i = 0; i < environment.count; ++i) {
    // This must skip exactly the entries that the sending loop below skips, or the announced count
    // would disagree with the records that follow.
    if (!environment.entries[i].empty()) {
      ++keyCount;
    }
  }
  RequestOutcome written = writeHeader(buffer, socket, keyCount, trace);
  if (written.failed()) {
    return written;
  }

  traceMessage(trace, "sending keys");
  for (size_t i = 0; i < environment.count; ++i) {
    TextView entry = environment.entries[i];
    if (entry.empty()) {
      continue;
    }
    written = writeEntry(buffer, socket, entry);
    if (written.failed()) {
      return written;
    }
  }
  if (!addedEntry.empty()) {
    written = writeEntry(buffer, socket, addedEntry);
    if (written.failed()) {
      return written;
    }
  }

  traceMessage(trace, "sending content (length=%ld)",
               static_cast<long>(contentLength));
  // The array converts to a view without its terminator, so the length sent is 21, not 22.
  written = writeField(buffer, socket, kContentKeyName);
  if (!written.failed()) {
    written = writeUint32(buffer, socket, contentLength);
  }
  if (written.failed()) {
    return written;
  }
  // With a length of 0 the pointer may be null, because bufferWrite then copies nothing. The tail
  // of the stream can still be waiting in the buffer on return.
  return bufferWrite(buffer, socket, content, contentLength);
}

}  // namespace zedvarn
