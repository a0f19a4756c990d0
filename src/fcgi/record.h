// FastCGI records, as the web server and the responder exchange them:
//
//   version        1
//   type           one of RecordType
//   request id     16 bits; 0 for the management records
//   content length 16 bits
//   padding length 8 bits
//   reserved       1 byte
//   content, then padding
//
// Every integer is unsigned, most significant byte first. Reading and
// writing are pure: bytes in, records out, and the other way round; nothing
// here allocates.

#ifndef ZEDVARN_FCGI_RECORD_H_
#define ZEDVARN_FCGI_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace zedvarn::fcgi {

inline constexpr unsigned char kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxContentLength = 65535;
inline constexpr std::size_t kMaxPaddingLength = 255;
// The longest record, header and padding included.
inline constexpr std::size_t kMaxRecordSize =
    kHeaderSize + kMaxContentLength + kMaxPaddingLength;

enum RecordType : unsigned char {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

// The request id of the management records (FCGI_GET_VALUES and its kin).
inline constexpr std::uint16_t kManagementId = 0;

enum Role : std::uint16_t {
  kResponder = 1,
  kAuthorizer = 2,
  kFilter = 3,
};

// FCGI_KEEP_CONN: the web server keeps the connection for more requests.
inline constexpr unsigned char kKeepConnection = 1;

enum ProtocolStatus : unsigned char {
  kRequestComplete = 0,
  kCantMultiplex = 1,
  kOverloaded = 2,
  kUnknownRole = 3,
};

struct RecordHeader {
  unsigned char version = kVersion;
  unsigned char type = 0;
  std::uint16_t requestId = 0;
  std::uint16_t contentLength = 0;
  unsigned char paddingLength = 0;
};

// The 8 bytes of `header` into `out`; the reserved byte is 0.
void encodeHeader(const RecordHeader& header, unsigned char* out);

// The header in the first kHeaderSize bytes of `in`.
RecordHeader decodeHeader(const unsigned char* in);

// A whole record at the front of a buffer: its header, a view of its
// content, and how many bytes it takes with its padding.
struct Record {
  RecordHeader header;
  const unsigned char* content = nullptr;
  std::size_t size = 0;
};

enum class ReadStatus {
  kRecord,      // `*record` is the first record
  kNeedMore,    // the bytes end inside the first record
  kBadVersion,  // the first record is of a version this reader does not know
};

// Reads the record at the front of `count` bytes. A record is never longer
// than kMaxRecordSize, so a buffer of that size always holds one.
ReadStatus readRecord(const unsigned char* bytes, std::size_t count,
                      Record* record);

// FCGI_BEGIN_REQUEST's content: the role and the flags.
struct BeginRequest {
  std::uint16_t role = kResponder;
  bool keepConnection = false;
};
inline constexpr std::size_t kBeginRequestSize = 8;

// False when `size` is not that of FCGI_BEGIN_REQUEST's body.
bool decodeBeginRequest(const unsigned char* content, std::size_t size,
                        BeginRequest* begin);

void encodeBeginRequest(const BeginRequest& begin, unsigned char* out);

// A whole FCGI_END_REQUEST record, kEndRequestRecordSize bytes, into `out`.
inline constexpr std::size_t kEndRequestRecordSize = kHeaderSize + 8;
void encodeEndRequest(std::uint16_t requestId, std::uint32_t appStatus,
                      ProtocolStatus status, unsigned char* out);

// A whole FCGI_UNKNOWN_TYPE record for `type`, kUnknownTypeRecordSize
// bytes.
inline constexpr std::size_t kUnknownTypeRecordSize = kHeaderSize + 8;
void encodeUnknownType(unsigned char type, unsigned char* out);

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_RECORD_H_
