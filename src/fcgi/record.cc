// Reading and writing FastCGI records.

#include "fcgi/record.h"

#include <cstring>

namespace zedvarn::fcgi {
namespace {

// The high byte goes first whatever the machine's own order: 0x0102 becomes 01 02.
void putUint16(std::uint16_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

std::uint16_t getUint16(const unsigned char* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

}  // namespace

// `out` must have room for kHeaderSize bytes. Fields are written one at a time, so the struct's
// layout in memory does not matter.
void encodeHeader(const RecordHeader& header, unsigned char* out) {
  out[0] = header.version;
  out[1] = header.type;
  putUint16(header.requestId, out + 2);
  putUint16(header.contentLength, out + 4);
  out[6] = header.paddingLength;
  out[7] = 0;
}

RecordHeader decodeHeader(const unsigned char* in) {
  RecordHeader header;
  header.version = in[0];
  header.type = in[1];
  header.requestId = getUint16(in + 2);
  header.contentLength = getUint16(in + 4);
  header.paddingLength = in[6];
  return header;
}

ReadStatus readRecord(const unsigned char* bytes, std::size_t count,
                      Record* record) {
  if (count < kHeaderSize) {
    return ReadStatus::kNeedMore;
  }
  RecordHeader header = decodeHeader(bytes);
  // Checked before the lengths are used, so a foreign version is reported from 8 bytes alone
  // instead of waiting for content it seems to announce.
  if (header.version != kVersion) {
    return ReadStatus::kBadVersion;
  }
  // At most 8 + 65535 + 255 = 65798.
  std::size_t size = kHeaderSize + header.contentLength + header.paddingLength;
  if (count < size) {
    return ReadStatus::kNeedMore;
  }
  // `*record` is written only for a whole record. Its content points into `bytes`, so it is valid
  // only as long as the caller keeps that buffer unchanged.
  record->header = header;
  record->content = bytes + kHeaderSize;
  record->size = size;
  return ReadStatus::kRecord;
}

bool decodeBeginRequest(const unsigned char* content, std::size_t size,
                        BeginRequest* begin) {
  if (size != kBeginRequestSize) {
    return false;
  }
  begin->role = getUint16(content);
  // Only the lowest flag bit counts: 0xfe reads as false.
  begin->keepConnection = (content[2] & kKeepConnection) != 0;
  return true;
}

void encodeBeginRequest(const BeginRequest& begin, unsigned char* out) {
  // Clears the reserved bytes too, which would otherwise carry whatever `out` held before.
  std::memset(out, 0, kBeginRequestSize);
  putUint16(begin.role, out);
  out[2] = begin.keepConnection ? kKeepConnection : 0;
}

void encodeEndRequest(std::uint16_t requestId, std::uint32_t appStatus,
                      ProtocolStatus status, unsigned char* out) {
  RecordHeader header;
  header.type = kEndRequest;
  header.requestId = requestId;
  header.contentLength = 8;
  encodeHeader(header, out);
  unsigned char* body = out + kHeaderSize;
  // The status takes four bytes, most significant first: 0x01020304 becomes 01 02 03 04.
  body[0] = static_cast<unsigned char>(appStatus >> 24);
  body[1] = static_cast<unsigned char>(appStatus >> 16);
  body[2] = static_cast<unsigned char>(appStatus >> 8);
  body[3] = static_cast<unsigned char>(appStatus);
  body[4] = status;
  body[5] = body[6] = body[7] = 0;
}

void encodeUnknownType(unsigned char type, unsigned char* out) {
  RecordHeader header;
  header.type = kUnknownType;
  header.requestId = kManagementId;
  header.contentLength = 8;
  encodeHeader(header, out);
  std::memset(out + kHeaderSize, 0, 8);
  // The type that was not understood is sent back in the first content byte; the other seven stay
  // 0.
  out[kHeaderSize] = type;
}

}  // namespace zedvarn::fcgi
