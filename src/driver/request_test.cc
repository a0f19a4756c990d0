#include "driver/request.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/testing/served_request.h"

namespace zedvarn {
namespace {

using testing::Configured;
using testing::kResponse;
using testing::Script;
using testing::serve;
using testing::Served;
using testing::workingServer;

constexpr char kRoutes[] = "link /app tcp app 9000\n";

TEST(ServeRequest, RelaysTheResponseAndReportsNothing) {
  Configured configuration(kRoutes);
  Served served =
      serve(configuration.get(), {"PATH_INFO=/app", "CONTENT_LENGTH=4"},
            "bodyrest", workingServer());
  EXPECT_EQ(served.code, 0);
  EXPECT_EQ(served.output, kResponse);
  EXPECT_EQ(served.errors, "");
  EXPECT_EQ(served.bodyTaken, 4u) << "never beyond CONTENT_LENGTH";
  EXPECT_EQ(served.sent.substr(served.sent.size() - 8),
            std::string("\0\0\0\4body", 8));
  EXPECT_EQ(served.trace, "") << "debug is off";
}

// A long-lived caller may close the server's socket only once it has passed
// the answer on; a request that failed has closed it already.
TEST(ServeRequest, LeavesTheServersSocketToTheCallerOnlyAfterASuccess) {
  Configured configuration(kRoutes);
  Script failing = workingServer();
  failing.receives = {{"Status: 200 OK\r\n\r\npart", 0}, {"", 104}};
  struct Case {
    const char* name;
    Script script;
    long code;
    bool leftOpen;
  } cases[] = {{"answered", workingServer(), 0, true},
               {"cut off", failing, 11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served =
        serve(configuration.get(), {"PATH_INFO=/app"}, "", c.script, 0, true);
    EXPECT_EQ(served.code, c.code);
    EXPECT_EQ(served.socketLeftOpen, c.leftOpen);
    EXPECT_EQ(served.socketsOpen, c.leftOpen ? 1 : 0);
  }
  EXPECT_EQ(serve(configuration.get(), {"PATH_INFO=/app"}, "", workingServer())
                .socketsOpen,
            0)
      << "closed by the request itself unless asked";
}

// A body that the web server streams without CONTENT_LENGTH (it names a
// Transfer-Encoding) is the whole input, and the application server gets
// its length as one more CONTENT_LENGTH record after the forwarded ones.
TEST(ServeRequest, StreamedBodyIsReadToTheEndAndAnnounced) {
  Configured configuration(kRoutes);
  std::string input(100000, 'b');
  Served served = serve(configuration.get(),
                        {"PATH_INFO=/app", "HTTP_TRANSFER_ENCODING=chunked"},
                        input, workingServer());
  EXPECT_EQ(served.code, 0);
  EXPECT_EQ(served.output, kResponse);
  EXPECT_EQ(served.bodyTaken, input.size());
  std::string tail = std::string("\0\0\0\x0e", 4) + "CONTENT_LENGTH" +
                     std::string("\0\0\0\6", 4) + "100000" +
                     std::string("\0\0\0\x15", 4) + "XGANTREL_CONTENT_DATA" +
                     std::string("\0\1\x86\xa0", 4) + input;
  ASSERT_GE(served.sent.size(), tail.size());
  EXPECT_EQ(served.sent.substr(served.sent.size() - tail.size()), tail);
  // Three records: the two forwarded and the added one, then the content.
  EXPECT_EQ(served.sent.substr(12, 4), std::string("\0\0\0\4", 4));
}

// A failure's line, then the announced body read and dropped (the web
// server reads the answer only once it has written the body), then the
// page; the page is terse when the configuration says so.
TEST(WriteRequestFailure, LineThenDrainThenPage) {
  Configured configuration(std::string("terseErrors on\n") + kRoutes);
  Script refused = workingServer();
  refused.host.connectError = 111;
  Served served =
      serve(configuration.get(), {"PATH_INFO=/app", "CONTENT_LENGTH=3"},
            "abcdef", refused);
  EXPECT_EQ(served.code, kErrorConnecting);
  EXPECT_EQ(served.errors,
            "/cgi-bin/zv: error 4: Unable to connect to host 'app' at port "
            "9000, errno 111.\n");
  EXPECT_EQ(served.output.substr(0, 24), "Status: 503 Unavailable\n");
  EXPECT_NE(served.output.find("<b>zv: error 4</b>\n</body>\n"),
            std::string::npos);
  EXPECT_EQ(served.bodyTaken, 3u);

  // Before the body was read: drained up to its length, never beyond.
  served = serve(configuration.get(), {"PATH_INFO=/none", "CONTENT_LENGTH=3"},
                 "abcdef", workingServer());
  EXPECT_EQ(served.code, kErrorNoLink);
  EXPECT_EQ(served.bodyTaken, 3u);

  // A streamed body is drained to the input's end.
  served = serve(configuration.get(),
                 {"PATH_INFO=/none", "HTTP_TRANSFER_ENCODING=chunked"},
                 std::string(50000, 'x'), workingServer());
  EXPECT_EQ(served.code, kErrorNoLink);
  EXPECT_EQ(served.bodyTaken, 50000u);

  // A CONTENT_LENGTH that is no number announces nothing to drain.
  served = serve(configuration.get(), {"PATH_INFO=/app", "CONTENT_LENGTH=3x"},
                 "abcdef", workingServer());
  EXPECT_EQ(served.code, kErrorBadContentLength);
  EXPECT_EQ(served.errors,
            "/cgi-bin/zv: error 12: Bad data in CONTENT_LENGTH environment "
            "variable: '3x'.\n");
  EXPECT_EQ(served.bodyTaken, 0u);

  // A body that ended early was taken: nothing is left to drain.
  served = serve(configuration.get(), {"PATH_INFO=/app", "CONTENT_LENGTH=10"},
                 "four", workingServer());
  EXPECT_EQ(served.code, kErrorShortBody);
  EXPECT_EQ(served.errors,
            "/cgi-bin/zv: error 18: Request body ended after 4 of 10 "
            "bytes.\n");
  EXPECT_EQ(served.sent, "") << "nothing is sent";
}

// An output that fails ends the relay with error 19 and no page, and the
// server's connection is closed.
TEST(WriteRequestFailure, FailedOutputIsError19WithoutAPage) {
  Configured configuration(kRoutes);
  Script endless = workingServer();
  endless.receives = {{std::string(100000, 'r'), 0}, {"more", 0}};
  Served served = serve(configuration.get(), {"PATH_INFO=/app"}, "", endless,
                        /*outputError=*/32);
  EXPECT_EQ(served.code, kErrorWritingOutput);
  EXPECT_EQ(served.errors,
            "/cgi-bin/zv: error 19: Error writing data to standard output, "
            "errno 32.\n");
  EXPECT_EQ(served.output, "");
  EXPECT_EQ(served.socketsOpen, 0);
}

// With traceRequestId, each message begins with the request's id: the
// caller's, else a valid X-Request-ID, else the process's.
TEST(ServeRequest, TraceLinesBeginWithTheRequestId) {
  Configured configuration(std::string("debug on\ntraceRequestId on\n") +
                           kRoutes);
  const struct {
    std::vector<std::string> entries;
    const char* prefix;
  } cases[] = {
      {{"PATH_INFO=/app", "HTTP_X_REQUEST_ID=web-7"}, "web-7: "},
      {{"PATH_INFO=/app", "HTTP_X_REQUEST_ID=web 7"}, "4242: "},
      {{"PATH_INFO=/app"}, "4242: "},
  };
  for (const auto& c : cases) {
    Served served = serve(configuration.get(), c.entries, "", workingServer());
    EXPECT_EQ(served.trace.substr(0, std::string(c.prefix).size() + 46),
              std::string(c.prefix) + std::string(46, '-'))
        << c.prefix;
    EXPECT_NE(
        served.trace.find(std::string("|") + c.prefix + "closing socket|"),
        std::string::npos)
        << served.trace;
  }
}

TEST(ServeRequest, TraceGoesToTheCallersSink) {
  Configured configuration(std::string("debug on\n") + kRoutes);
  Served served =
      serve(configuration.get(), {"PATH_INFO=/app"}, "", workingServer());
  EXPECT_EQ(served.code, 0);
  EXPECT_EQ(served.trace,
            "----------------------------------------------|"
            "resolving hostname for 'app'|"
            "connecting to server app on port 9000|"
            "sending magic cookie|sending version info|"
            "sending number of keys: (2)|sending keys|"
            "sending content (length=0)|waiting for response|"
            "received 20 bytes|received 0 bytes|closing socket|");
}

}  // namespace
}  // namespace zedvarn
