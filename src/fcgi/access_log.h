// The access log: one line a request, with its id, method, path, status,
// bytes and duration, as text or as one JSON object a line. Outside text
// has its control bytes escaped, so that no request can forge a line.

#ifndef ZEDVARN_FCGI_ACCESS_LOG_H_
#define ZEDVARN_FCGI_ACCESS_LOG_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "util/text_view.h"

namespace zedvarn::fcgi {

enum class AccessLogFormat { kText, kJson };

struct AccessRecord {
  std::int64_t unixMilliseconds;  // when the request ended
  TextView id;
  TextView method;
  TextView path;
  int status;           // the answer's HTTP status; 0 for none
  std::uint64_t bytes;  // of the answer
  std::int64_t durationMicroseconds;
};

// The line, line feed included:
//   2026-12-21T12:00:00.123Z 4f2a9c "GET /app?x=1" 200 1234 0.001234
// or {"time":"...","id":"...","method":"GET","path":"/app?x=1",
//     "status":200,"bytes":1234,"duration":0.001234}
std::string formatAccessLine(const AccessRecord& record,
                             AccessLogFormat format);

// Where the lines go: a descriptor that takes each in one append, without
// waiting for a reader that stopped reading. A write that fails (a full
// disk, a stalled reader) loses its line and is said on `complaints` (a
// descriptor, appended to in the same way) as "<complaint><the system's
// reason>", once until a write succeeds again.
struct AccessLog {
  int descriptor = -1;
  bool stream = false;  // logIsStream(descriptor)
  AccessLogFormat format = AccessLogFormat::kText;
  int complaints = -1;
  bool complaintsStream = false;
  std::string complaint;
  mutable std::atomic<bool> failing{false};

  void write(const AccessRecord& record) const;
};

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_ACCESS_LOG_H_
