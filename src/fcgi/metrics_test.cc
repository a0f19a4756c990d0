/*
 * Checks which bucket a duration falls into, and how the exposition adds up and names what a board
 * holds. Both tests write to chosen blocks of a board on the heap, so neither shared memory nor
 * the choice of a block by thread plays a part. The second renders the same board twice, as
 * Prometheus text and as OpenMetrics, and looks for the expected pieces in the result.
 */
#include "fcgi/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zedvarn::fcgi {
namespace {

TEST(Histogram, BucketsByTheirUpperBound) {
  // make_unique value-initializes the board, so the counters start at 0 here as they do in shared
  // memory.
  auto board = std::make_unique<MetricsBoard>();
  Histogram& histogram = board->counts[0].duration;
  // Values on and just above the first and the last bound, and 0; together they make the sum of
  // 20010002.
  for (std::int64_t microseconds : {0, 5000, 5001, 10000000, 10000001}) {
    histogram.observe(microseconds);
  }
  EXPECT_EQ(histogram.buckets[0].load(), 2u) << "0 and 0.005 are <= 0.005";
  EXPECT_EQ(histogram.buckets[1].load(), 1u);
  EXPECT_EQ(histogram.buckets[kBuckets - 2].load(), 1u) << "10 s is <= 10";
  EXPECT_EQ(histogram.buckets[kBuckets - 1].load(), 1u) << "+Inf";
  EXPECT_EQ(histogram.sumMicroseconds.load(), 20010002u);
}

TEST(RenderMetrics, CumulativeBucketsAndOpenMetricsNames) {
  auto board = std::make_unique<MetricsBoard>();
  // Counted into different blocks, added up in the exposition.
  board->counts[0].requests[0][2] = 5;
  // With the 5 in the first block this must show as 7.
  board->counts[kCountBlocks - 1].requests[0][2] = 2;
  board->counts[3].requests[4][5] = 2;
  board->counts[1].duration.observe(3000);
  // 0.2 s falls under the bound 0.25, where the cumulative count reaches 2.
  board->counts[2].duration.observe(200000);
  std::string text = renderMetrics(*board, {3, 128}, false);
  EXPECT_NE(text.find("# TYPE zedvarn_fcgi_requests_total counter\n"),
            std::string::npos);
  EXPECT_NE(text.find("zedvarn_fcgi_requests_total{outcome=\"ok\","
                      "status=\"2xx\"} 7\n"),
            std::string::npos);
  EXPECT_NE(text.find("zedvarn_fcgi_requests_total{outcome=\"error_4\","
                      "status=\"5xx\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("zedvarn_fcgi_request_duration_seconds_bucket{le="
                      "\"0.005\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("zedvarn_fcgi_request_duration_seconds_bucket{le="
                      "\"0.25\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("zedvarn_fcgi_request_duration_seconds_count 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("zedvarn_fcgi_listen_queue_limit 128\n"),
            std::string::npos);
  EXPECT_EQ(text.find("# EOF"), std::string::npos);

  // -1 stands for a queue the kernel tells nothing of.
  std::string open = renderMetrics(*board, {-1, -1}, true);
  EXPECT_NE(open.find("# TYPE zedvarn_fcgi_requests counter\n"),
            std::string::npos);
  EXPECT_EQ(open.find("listen_queue"), std::string::npos)
      << "nothing the kernel does not tell";
  EXPECT_EQ(open.substr(open.size() - 6), "# EOF\n");
}

}  // namespace
}  // namespace zedvarn::fcgi
