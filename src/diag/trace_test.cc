#include "diag/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/request_id.h"

namespace zedvarn {
namespace {

// Keeps each write apart.
struct WriteLog {
  std::vector<std::string> writes;

  ByteSink sink() { return ByteSink{write, this}; }

  static int write(void* context, const void* bytes, std::size_t count) {
    static_cast<WriteLog*>(context)->writes.emplace_back(
        static_cast<const char*>(bytes), count);
    return 0;
  }
};

// Runs tracing into one file at once must not get their lines mixed, so a
// line goes out in one write even at its longest: a host of a whole
// configuration line, each byte of it a control byte written as four, after
// the longest request id.
TEST(TraceMessage, TheLongestLineGoesOutInOneWrite) {
  const std::string host(1023, '\x01');
  const std::string id(kMaxRequestIdLength, 'i');
  WriteLog log;
  traceMessage(Trace{log.sink(), id.c_str()},
               "could not connect to %s (%s) on port %hu, errno %d; %s",
               host.c_str(), "255.255.255.255", 65535, 111,
               "trying the next address");
  ASSERT_EQ(log.writes.size(), 1u);
  const std::string& line = log.writes[0];
  EXPECT_GT(line.size(), 4 * host.size());
  EXPECT_NE(line.find(id + ": could not connect to \\x01\\x01"),
            std::string::npos);
  const std::string end = "errno 111; trying the next address\n";
  ASSERT_GT(line.size(), end.size());
  EXPECT_EQ(line.substr(line.size() - end.size()), end);
}

}  // namespace
}  // namespace zedvarn
