// Writing the request stream through the send buffer.

#include "link/request_stream.h"

#include "diag/trace.h"
#include "link/send_buffer.h"

namespace zedvarn {
namespace {

void writeUint32(SocketHandle socket, uint32_t value) {
  unsigned char bytes[4];
  encodeUint32(value, bytes);
  bufferWrite(socket, bytes, sizeof bytes);
}

void writeField(SocketHandle socket, TextView field) {
  writeUint32(socket, static_cast<uint32_t>(field.size()));
  bufferWrite(socket, field.data(), field.size());
}

}  // namespace

void encodeUint32(uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

void writeRequestStream(SocketHandle socket, const EnvironmentList& environment,
                        const unsigned char* content, uint32_t contentLength) {
  uint32_t keyCount = 1;
  for (size_t i = 0; i < environment.count; ++i) {
    if (!environment.entries[i].empty()) {
      ++keyCount;
    }
  }

  traceMessage("sending magic cookie");
  bufferWrite(socket, kMagicCookie, sizeof kMagicCookie);
  traceMessage("sending version info");
  writeUint32(socket, 1);
  writeUint32(socket, 0);
  traceMessage("sending number of keys: (%d)", static_cast<int>(keyCount));
  writeUint32(socket, keyCount);

  traceMessage("sending keys");
  for (size_t i = 0; i < environment.count; ++i) {
    TextView entry = environment.entries[i];
    if (entry.empty()) {
      continue;
    }
    size_t equals = entry.find('=');
    if (equals == TextView::npos) {
      writeField(socket, entry);
      writeField(socket, {});
    } else {
      writeField(socket, entry.substr(0, equals));
      writeField(socket, entry.substr(equals + 1));
    }
  }

  traceMessage("sending content (length=%ld)",
               static_cast<long>(contentLength));
  writeField(socket, kContentKeyName);
  writeUint32(socket, contentLength);
  bufferWrite(socket, content, contentLength);
}

}  // namespace zedvarn
