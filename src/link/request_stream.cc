// Writing the request stream through the send buffer.

#include "link/request_stream.h"

#include "diag/trace.h"
#include "link/send_buffer.h"

namespace zedvarn {
namespace {

void writeUint32(SocketHandle socket, std::uint32_t value) {
  unsigned char bytes[4];
  encodeUint32(value, bytes);
  bufferWrite(socket, bytes, sizeof bytes);
}

void writeField(SocketHandle socket, std::string_view field) {
  writeUint32(socket, static_cast<std::uint32_t>(field.size()));
  bufferWrite(socket, field.data(), field.size());
}

}  // namespace

void encodeUint32(std::uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

void writeRequestStream(SocketHandle socket, const EnvironmentList& environment,
                        const unsigned char* content,
                        std::uint32_t contentLength) {
  std::uint32_t keyCount = 1;
  for (std::string_view entry : environment.entries) {
    if (!entry.empty()) {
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
  for (std::string_view entry : environment.entries) {
    if (entry.empty()) {
      continue;
    }
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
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
