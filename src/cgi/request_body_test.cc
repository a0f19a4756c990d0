#include "cgi/request_body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

using testing::StringSource;

// The CGI variables of one request, as entries of its environment list.
class Variables {
 public:
  explicit Variables(std::vector<std::string> entries)
      : texts_(std::move(entries)) {
    for (const std::string& text : texts_) {
      views_.emplace_back(text.c_str());
    }
  }
  EnvironmentList list() const { return {views_.data(), views_.size()}; }

 private:
  std::vector<std::string> texts_;
  std::vector<TextView> views_;
};

// A source that gives out `bytes`, then fails instead of ending.
struct FailingSource {
  std::string bytes;
  std::size_t taken = 0;

  ByteSource source() { return ByteSource{read, this}; }

  static long read(void* context, void* buffer, std::size_t size) {
    FailingSource* self = static_cast<FailingSource*>(context);
    std::size_t left = self->bytes.size() - self->taken;
    if (left == 0) {
      return -1;
    }
    std::size_t count = left < size ? left : size;
    std::memcpy(buffer, self->bytes.data() + self->taken, count);
    self->taken += count;
    return static_cast<long>(count);
  }
};

std::string bodyOf(const RequestBody& body) {
  return body.data() == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(body.data()),
                           body.length());
}

std::string entryOf(const RequestBody& body) {
  TextView entry = body.addedLengthEntry();
  return std::string(entry.data(), entry.size());
}

// Bytes of every value, in a length that no block size divides.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  }
  return bytes;
}

// Which variables decide how the body's end is known, and what is read.
TEST(RequestBodyRead, LengthComesFromContentLengthOrTheInputsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    std::string input;
    std::string body;        // what read gives
    std::size_t taken;       // bytes of the input read
    std::string addedEntry;  // the CONTENT_LENGTH record added
  };
  const std::string streamed = patterned(100000);
  const Case cases[] = {
      {"announced", {"CONTENT_LENGTH=4"}, "bodyrest", "body", 4, ""},
      {"announced, transfer encoding as well",
       {"CONTENT_LENGTH=4", "HTTP_TRANSFER_ENCODING=chunked"},
       "bodyrest", "body", 4, ""},
      {"empty length, transfer encoding as well",
       {"CONTENT_LENGTH=", "HTTP_TRANSFER_ENCODING=chunked"}, "rest", "", 0,
       ""},
      {"neither variable", {"PATH_INFO=/x"}, "rest", "", 0, ""},
      {"streamed", {"HTTP_TRANSFER_ENCODING=chunked"}, "body", "body", 4,
       "CONTENT_LENGTH=4"},
      {"streamed, any value, any letter case",
       {"http_transfer_encoding="}, "x", "x", 1, "CONTENT_LENGTH=1"},
      {"streamed, empty", {"HTTP_TRANSFER_ENCODING=chunked"}, "", "", 0,
       "CONTENT_LENGTH=0"},
      {"streamed, beyond several blocks", {"HTTP_TRANSFER_ENCODING=chunked"},
       streamed, streamed, streamed.size(), "CONTENT_LENGTH=100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variables variables(c.variables);
    StringSource input{c.input, 1000};
    RequestBody body;
    EXPECT_EQ(body.read(variables.list(), input.source()),
              RequestBody::Status::kRead);
    EXPECT_EQ(bodyOf(body), c.body);
    EXPECT_EQ(body.length(), c.body.size());
    EXPECT_EQ(input.taken, c.taken);
    EXPECT_EQ(entryOf(body), c.addedEntry);
    if (body.data() != nullptr) {
      EXPECT_EQ(body.data()[body.length()], 0) << "the byte after the body";
    }
    // Read whole: nothing is left to drain.
    body.drain(variables.list(), input.source());
    EXPECT_EQ(input.taken, c.taken);
  }
}

// A streamed body has no length to check it against, so a read that fails
// must not pass for its end: the application would take the part that came
// for the whole upload.
TEST(RequestBodyRead, StreamedBodyThatFailsIsNotTakenAsEnded) {
  Variables variables({"HTTP_TRANSFER_ENCODING=chunked"});
  FailingSource input{"partial"};
  RequestBody body;
  EXPECT_EQ(body.read(variables.list(), input.source()),
            RequestBody::Status::kFailed);
  EXPECT_EQ(body.received(), 7u);
  EXPECT_EQ(entryOf(body), "");
}

TEST(RequestBodyRead, AnnouncedBodyThatEndsEarlyIsShort) {
  Variables variables({"CONTENT_LENGTH=10", "HTTP_TRANSFER_ENCODING=chunked"});
  StringSource input{"four"};
  RequestBody body;
  EXPECT_EQ(body.read(variables.list(), input.source()),
            RequestBody::Status::kShort);
  EXPECT_EQ(body.received(), 4u);
  EXPECT_EQ(body.length(), 10u);
  EXPECT_EQ(entryOf(body), "");
}

// After an early error the rest of the body is read and dropped: up to the
// announced length, or for a streamed body to the input's end.
TEST(RequestBodyDrain, ReadsTheBodyThatWasNotRead) {
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    std::size_t taken;
  };
  const std::string input = patterned(50000);
  const Case cases[] = {
      {"announced", {"CONTENT_LENGTH=30000"}, 30000},
      {"announced beyond the input", {"CONTENT_LENGTH=90000"}, 50000},
      {"streamed", {"HTTP_TRANSFER_ENCODING=chunked"}, 50000},
      {"streamed, announced too",
       {"HTTP_TRANSFER_ENCODING=chunked", "CONTENT_LENGTH=3"}, 3},
      {"no number", {"CONTENT_LENGTH=3x", "HTTP_TRANSFER_ENCODING=chunked"}, 0},
      {"neither variable", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variables variables(c.variables);
    StringSource source{input, 7000};
    RequestBody body;
    body.drain(variables.list(), source.source());
    EXPECT_EQ(source.taken, c.taken);
  }
}

}  // namespace
}  // namespace zedvarn
