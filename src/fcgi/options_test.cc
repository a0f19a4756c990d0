/*
 * Runs the command-line parser on lists of words and compares the fields it fills, or the refusal
 * it returns. The helper parse turns the words into an argument array with a program name in
 * front, as main would receive it. Cases with accepted and refused forms are kept in tables, and
 * each row starts from a fresh ResponderOptions, because the parser changes only what the
 * arguments mention.
 */
#include "fcgi/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zedvarn {
namespace {

// Takes the words by value to have writable characters for the char* array. They last until the
// call returns, which is long enough because the parser stores copies in `options`.
bool parse(std::vector<std::string> words, ResponderOptions* options,
           std::string* problem) {
  std::vector<char*> arguments;
  static char name[] = "zedvarn-fcgi";
  arguments.push_back(name);
  for (std::string& word : words) {
    arguments.push_back(word.data());
  }
  return parseResponderOptions(static_cast<int>(arguments.size()),
                               arguments.data(), options, problem);
}

TEST(ParseResponderOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> words;
    std::string host, port, unixPath;
    int children;
  };
  // --children is the earlier name of --workers; 0 is one a processor.
  const Case cases[] = {
      {{}, "", "", "", 0},
      {{"--bind", "127.0.0.1:9000"}, "127.0.0.1", "9000", "", 0},
      {{"--bind=localhost:0"}, "localhost", "0", "", 0},
      {{"--bind", "[::1]:65535"}, "::1", "65535", "", 0},
      {{"--unix", "/run/z.sock", "--children", "4"}, "", "", "/run/z.sock", 4},
      {{"--children=4096"}, "", "", "", 4096},
      {{"--children", "1", "--children", "2"}, "", "", "", 2},
      {{"--workers", "3"}, "", "", "", 3},
  };
  // A row lists the fields it expects, with empty strings and 0 where the defaults should remain.
  // The row with --children twice expects the later value.
  for (const Case& c : cases) {
    ResponderOptions options;
    std::string problem;
    ASSERT_TRUE(parse(c.words, &options, &problem)) << problem;
    EXPECT_EQ(options.bindHost, c.host);
    EXPECT_EQ(options.bindPort, c.port);
    EXPECT_EQ(options.unixPath, c.unixPath);
    EXPECT_EQ(options.workers, c.children);
  }
}

TEST(ParseResponderOptions, SocketOwnerAndTimeouts) {
  ResponderOptions options;
  std::string problem;
  // The units differ on the two sides: 2.5 seconds become 2500 milliseconds. A graceful time-out
  // of 0 is accepted, while the same value for --header-timeout is among the refused forms.
  ASSERT_TRUE(parse({"--unix", "/run/z.sock", "--mode", "0660", "--user",
                     "www-data", "--group=web", "--header-timeout", "2.5",
                     "--graceful-timeout", "0", "--version"},
                    &options, &problem))
      << problem;
  EXPECT_EQ(options.socketMode, 0660);
  EXPECT_EQ(options.user, "www-data");
  EXPECT_EQ(options.group, "web");
  EXPECT_EQ(options.headerTimeoutMs, 2500u);
  EXPECT_EQ(options.gracefulTimeoutMs, 0u);
  EXPECT_TRUE(options.version);
  ResponderOptions defaults;
  EXPECT_EQ(defaults.headerTimeoutMs, 10000u);
  EXPECT_EQ(defaults.gracefulTimeoutMs, 30000u);
}

TEST(ParseResponderOptions, RefusedForms) {
  // Several rows lie one step past a limit, such as port 65536 and 4097 workers. Others differ in
  // the check that stops them: 0999 has digits that are not octal, 66666 is too long, and --mode
  // without --unix fails only after the last argument is read.
  const std::vector<std::string> cases[] = {
      {"--bind", "9000"},
      {"--bind", ":9000"},
      {"--bind", "host:"},
      {"--bind", "host:65536"},
      {"--bind", "host:9x"},
      {"--bind", "[::1:9000"},
      {"--bind", "[]:9000"},
      {"--children", "0"},
      {"--children", "4097"},
      {"--children", "-1"},
      {"--children", "99999"},
      {"--children="},
      {"--unix", ""},
      {"--unix"},
      {"--unix", "a", "--bind", "h:1"},
      {"-x"},
      {"bind"},
      {"--mode", "0660"},
      {"--unix", "a", "--mode", "0999"},
      {"--unix", "a", "--mode", "66666"},
      {"--header-timeout", "0"},
      {"--header-timeout", "-1"},
      {"--header-timeout", "soon"},
      {"--graceful-timeout", "-3"},
      {"--user", ""},
      {"--workers", "0"},
  };
  for (const auto& words : cases) {
    ResponderOptions options;
    std::string problem;
    EXPECT_FALSE(parse(words, &options, &problem)) << words[0];
    // A refusal must also bring a message, since that is all the user gets to see of it.
    EXPECT_FALSE(problem.empty());
  }
}

}  // namespace
}  // namespace zedvarn
