/*
 * Feeds configuration text held in memory to the parser and compares the links, settings and
 * warnings that come out with literal expectations. The tables of cases mostly go through `parse`,
 * which runs the parser with the gateway's own warning writer, flattens the result to strings and
 * frees the configuration, so that a case is compared as plain text. Tests that need line numbers
 * pass `collectWarning` as the sink instead, and those that look at link options or line fields
 * walk the link list themselves and free the configuration afterwards. The platform's support for
 * local sockets is state shared by the whole process, so the one test that changes it puts it
 * back.
 */
#include "config/configuration_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/settings.h"
#include "platform/testing/scripted_net.h"
#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

// Passes the size explicitly, so a zero byte inside the text reaches the parser instead of ending
// the view. The view borrows the string's bytes, so the string must outlive the parse.
TextView viewOf(const std::string& text) {
  return TextView(text.data(), text.size());
}

// Holds copies only, so it stays valid after `parse` has freed the configuration the values came
// from.
struct ParsedFile {
  std::string links;  // "path protocol host port" per link, one per line
  std::string warnings;
  int debugEnabled;
  int terseErrors;
};

// Warnings as the gateway writes them, with "zv" for the program.
struct GatewayWarnings {
  // Must be declared before `lines`: members are initialized in declaration order, and the
  // initializer of `lines` calls `errors.sink()`.
  testing::StringSink errors;
  WarningLines lines{errors.sink(), "zv"};
};

// Parses with the real warning writer, so the warning texts and their order are checked together
// with the parsing. The sink runs during `parseConfiguration`, which means the collected bytes are
// complete once it returns.
ParsedFile parse(const std::string& bytes) {
  GatewayWarnings warnings;
  Configuration* configuration =
      parseConfiguration(viewOf(bytes), writeWarningLines, &warnings.lines);
  ParsedFile parsed;
  parsed.warnings = warnings.errors.bytes;
  // Follows the table's own order, which lets the expected text also check that links keep the
  // order of the file.
  for (const Link* link = configuration->links->first; link != nullptr;
       link = link->next) {
    parsed.links += std::string(link->path) + " " +
                    std::to_string(link->protocol) + " " + link->host + " " +
                    std::to_string(link->port) + "\n";
  }
  parsed.debugEnabled = configuration->settings.debugEnabled;
  parsed.terseErrors = configuration->settings.terseErrors;
  // Has to come after the loop and the two switch reads, since the links and settings belong to
  // the configuration.
  deleteConfiguration(configuration);
  return parsed;
}

// Builds the full line with program name, code and line feed, so expectations for several warnings
// can simply be joined.
std::string warning(int code, const std::string& message) {
  std::string line = "zv: warning ";
  line += std::to_string(code);
  line += ": ";
  line += message;
  line += "\n";
  return line;
}

// The keyword here is spelled as in the parser's statement table, whatever case the file uses:
// "DEBUG " followed by a line feed is reported as 'debug'.
std::string w3(const std::string& keyword) {
  return warning(3, "Not enough parameters for keyword '" + keyword +
                        "' in configuration file.");
}

// Unlike warning 3, this one quotes the word as the file writes it, because it is given before the
// keyword is looked up. "Debug" keeps its capital, and the unknown word "Bogus" gets this warning
// rather than warning 1.
std::string w4(const std::string& keyword) {
  return warning(
      4, "No parameters for keyword '" + keyword + "' in configuration file.");
}

std::string w6(const std::string& port) {
  return warning(
      6, "Bad port number '" + port + "' specified in configuration file.");
}

// `links` and `warnings` are compared whole, so a case fails on an extra link or warning as well
// as on a missing one.
struct Case {
  const char* name;
  std::string file;
  std::string links;
  std::string warnings;
};

TEST(ParseConfiguration, LinesGiveLinksAndWarnings) {
  const std::string longValue(1100, 'x');
  // Several cases differ by one separator. In "link /a udp" plus a line feed, the line feed ends
  // the protocol and nothing follows it, so warning 3 comes before the protocol is judged; with a
  // space before the line feed, the line feed itself is left over and the protocol is rejected
  // with warning 5. The zero-byte case needs its length of 21, as the literal would otherwise stop
  // at that byte. In the last case the first piece takes "#" and 1022 of the 1100 x's, leaving 78
  // as a keyword without parameters.
  const std::vector<Case> cases = {
      {"two links in file order",
       "link /orders tcp apphost 900\nlink * tcp - 901\n",
       "/orders 1 apphost 900\n* 1 - 901\n", ""},
      {"keyword case ignored", "LINK /a TCP h 1\nLink /b Tcp h 2\n",
       "/a 1 h 1\n/b 1 h 2\n", ""},
      {"unknown keyword", "lnk /a tcp h 1\n", "",
       warning(1, "Invalid keyword 'lnk' in configuration file.")},
      {"unknown keyword alone is warning 4", "Bogus\n", "", w4("Bogus")},
      {"debug then line feed", "Debug\n", "", w4("Debug")},
      {"debug, space, line feed", "DEBUG \n", "", w3("debug")},
      {"debug, space, end of file", "debug ", "", w4("debug")},
      {"terseErrors without value", "TERSEERRORS \t\n", "", w3("terseErrors")},
      {"link with nothing after protocol", "link /a udp\n", "", w3("link")},
      {"link with space after protocol", "link /a udp \n", "",
       warning(5,
               "Invalid link protocol 'udp' specified in configuration "
               "file.")},
      {"link without host", "link /a tcp \n", "", w3("link")},
      {"link without port", "link /a tcp host\n", "", w3("link")},
      {"link with path only", "link /a\n", "", w3("link")},
      {"hash cuts a value", "link /a tcp host#1 80\n", "", w3("link")},
      {"zero byte hides the rest", std::string("link /a tcp host\0 80\n", 21),
       "", w3("link")},
      {"comment and blank lines", "# comment\n\n   \t\n  # another\n", "", ""},
      {"last line without line end", "link /a tcp h 7", "/a 1 h 7\n", ""},
      {"tokens after the port are ignored", "link /a tcp h 7 extra words\n",
       "/a 1 h 7\n", ""},
      {"CR LF line ends", "link /a tcp h 7\r\nlink /b tcp h 8\r\n",
       "/a 1 h 7\n/b 1 h 8\n", ""},
      {"byte 0x1A ends the file", "link /a tcp h 7\n\x1alink /b tcp h 8\n",
       "/a 1 h 7\n", ""},
      {"all eight separators", "\a\b\t\v\f\r link\a/a\btcp\vh\f9\r\n",
       "/a 1 h 9\n", ""},
      {"long comment's rest is a line of its own", "#" + longValue + "\n", "",
       w4(std::string(1100 - 1022, 'x'))},
  };
  for (const Case& c : cases) {
    ParsedFile parsed = parse(c.file);
    EXPECT_EQ(parsed.links, c.links) << c.name;
    EXPECT_EQ(parsed.warnings, c.warnings) << c.name;
  }
}

// A leading minus is accepted and wraps modulo 2^32, and the range check against 65535 is made on
// the wrapped value.
TEST(ParseConfiguration, PortsAreSigned32BitDecimals) {
  struct PortCase {
    const char* text;
    int port;  // -1: warning 6
  };
  // For example, -4294901761 wraps to 4294967296 - 4294901761 = 65535 and is accepted, while
  // -4294901760 wraps to 65536 and is refused. -1 becomes 4294967295, also too large. "8 0" is two
  // tokens: the port is 8, and the 0 is ignored as a trailing word without "=".
  const PortCase cases[] = {
      {"65535", 65535},
      {"65536", -1},
      {"-1", -1},
      {"4294967296", -1},
      {"+80", 80},
      {"0080", 80},
      {"0", 0},
      {"-0", 0},
      {"-4294967295", 1},
      {"-4294901761", 65535},
      {"-4294901760", -1},
      {"-99999999999", 1},
      {"+", -1},
      {"-", -1},
      {"80x", -1},
      {"8 0", 8},
      {"0x50", -1},
  };
  for (const PortCase& c : cases) {
    ParsedFile parsed = parse(std::string("link /a tcp h ") + c.text + "\n");
    if (c.port < 0) {
      EXPECT_EQ(parsed.links, "") << c.text;
      EXPECT_EQ(parsed.warnings, w6(c.text)) << c.text;
    } else {
      EXPECT_EQ(parsed.links, "/a 1 h " + std::to_string(c.port) + "\n")
          << c.text;
      EXPECT_EQ(parsed.warnings, "") << c.text;
    }
  }
}

// The last statement for a switch wins, and an invalid word counts as a statement: it warns and
// sets 0, so "DEBUG maybe" undoes an earlier "debug on". Words after the first are ignored without
// a warning.
TEST(ParseConfiguration, SwitchesTakeBooleanWords) {
  struct SwitchCase {
    std::string file;
    int debugEnabled;
    int terseErrors;
    std::string warnings;
  };
  const SwitchCase cases[] = {
      {"debug on\n", 1, 0, ""},
      {"debug  on\n", 1, 0, ""},
      {"debug TRUE\nterseErrors +\n", 1, 1, ""},
      {"debug 1\ndebug off\n", 0, 0, ""},
      {"terseerrors On\nterseErrors -\n", 0, 0, ""},
      {"terseErrors 0\nterseErrors yes\n", 0, 0,
       warning(2,
               "Invalid data 'yes' for keyword 'terseErrors' in "
               "configuration file.")},
      {"debug on\nDEBUG maybe\n", 0, 0,
       warning(2,
               "Invalid data 'maybe' for keyword 'debug' in configuration "
               "file.")},
      {"debug false extra\n", 0, 0, ""},
  };
  for (const SwitchCase& c : cases) {
    ParsedFile parsed = parse(c.file);
    EXPECT_EQ(parsed.debugEnabled, c.debugEnabled) << c.file;
    EXPECT_EQ(parsed.terseErrors, c.terseErrors) << c.file;
    EXPECT_EQ(parsed.warnings, c.warnings) << c.file;
  }
}

TEST(ParseConfiguration, LinesAreReadInPiecesOf1023Bytes) {
  // 1023 bytes then the line feed: one line, then a piece holding only the
  // line feed.
  std::string exact = "link /a tcp h 1 ";
  // The opening text is 16 bytes long, so 1007 y's fill the piece. They form a single word without
  // "=", which the option parser skips silently.
  exact += std::string(1023 - exact.size(), 'y');
  ASSERT_EQ(exact.size(), 1023u);
  ParsedFile parsed = parse(exact + "\n");
  EXPECT_EQ(parsed.links, "/a 1 h 1\n");
  EXPECT_EQ(parsed.warnings, "");

  // A longer line goes on as a line of its own, split again every 1023.
  std::string longer = "link /a tcp h 1 " + std::string(1007, 'y') +
                       "debug on " + std::string(1014, 'z') + "link /b";
  // The three pieces are 16 + 1007 bytes, 9 + 1014 bytes, and "link /b" with the line feed. The
  // second works as a "debug" statement of its own, and the third has a path but no protocol,
  // hence the single warning 3.
  parsed = parse(longer + "\n");
  EXPECT_EQ(parsed.links, "/a 1 h 1\n");
  EXPECT_EQ(parsed.debugEnabled, 1);
  EXPECT_EQ(parsed.warnings, w3("link"));
}

TEST(ParseConfiguration, ReadsLikeWindowsTextMode) {
  // CR LF is one LF, a lone CR stays (a separator), 0x1A ends the file.
  EXPECT_EQ(parse("link /a tcp h 1\r\nlink /b\rtcp h 2\r\r\n").links,
            "/a 1 h 1\n/b 1 h 2\n");
  EXPECT_EQ(
      parse(std::string("link /a tcp h 1\n\x1alink /b tcp h 2\n", 33)).links,
      "/a 1 h 1\n");
  // A carriage return as the very last byte has no line feed after it, so it is kept and acts as
  // the separator that ends the port.
  EXPECT_EQ(parse("link /a tcp h 1\r").links, "/a 1 h 1\n");
  // CR LF counts as one byte of a 1023-byte piece.
  std::string line = "link /a tcp h 1 ";
  // The carriage return is skipped without being stored, so 1022 bytes and the line feed fill one
  // piece exactly.
  line += std::string(1022 - line.size(), 'y');
  EXPECT_EQ(parse(line + "\r\nlink /b tcp h 2\n").links,
            "/a 1 h 1\n/b 1 h 2\n");
}

// The port in the record is 0 even when a number follows the path, as the 9 in "UNIX s 9" is just
// an ignored word. An unknown option warns but the link is still added.
TEST(ParseConfiguration, UnixRoutesTakeASocketPath) {
  const std::vector<Case> cases = {
      {"path, then port 0", "link /a unix /run/app.sock\nLINK * UNIX s 9\n",
       "/a 2 /run/app.sock 0\n* 2 s 0\n", ""},
      {"no socket path", "link /a unix \n", "", w3("link")},
      {"protocol last on its line", "link /a unix\n", "", w3("link")},
      {"options after the path", "link /a unix s bogus=1\n", "/a 2 s 0\n",
       warning(8,
               "Invalid link option 'bogus=1' specified in configuration "
               "file.")},
  };
  for (const Case& c : cases) {
    ParsedFile parsed = parse(c.file);
    EXPECT_EQ(parsed.links, c.links) << c.name;
    EXPECT_EQ(parsed.warnings, c.warnings) << c.name;
  }
  testing::ScriptedHost noLocalSockets;
  noLocalSockets.localSockets = false;
  // Set only after the loop above, whose cases need "unix" to be accepted. The parser asks about
  // local sockets while it reads a link line, so the script must be in place before `parse`; the
  // word is then refused like an unknown protocol, and the tcp line after it still gives its link.
  testing::scriptHost(noLocalSockets);
  ParsedFile parsed = parse("link /a unix /run/app.sock\nlink /b tcp h 1\n");
  // Restores the shared state as soon as the parse is done, so tests that run later do not see
  // "unix" refused.
  testing::resetScriptedNet();
  EXPECT_EQ(parsed.links, "/b 1 h 1\n");
  EXPECT_EQ(parsed.warnings,
            warning(5,
                    "Invalid link protocol 'unix' specified in configuration "
                    "file."));
}

// Shows the options as they stand after the file's defaults have been filled in, in milliseconds,
// whereas the file gives seconds: "2.5" reads back as 2500.
std::string optionsOf(const Configuration* configuration) {
  std::string text;
  for (const Link* link = configuration->links->first; link != nullptr;
       link = link->next) {
    text += std::string(link->path) +
            " connect=" + std::to_string(link->options.connectTimeoutMs) +
            " io=" + std::to_string(link->options.ioTimeoutMs) + "\n";
  }
  return text;
}

TEST(ParseConfiguration, LinkOptionsAndTheirDefaults) {
  struct OptionCase {
    const char* name;
    std::string file;
    std::string options;
    int failover;
    std::string warnings;
  };
  // Defaults are applied after the whole file is read, so "ConnectTimeout 4" also reaches links
  // above it. A link's explicit `connectTimeout=0` counts as set and stays 0. The two kinds of bad
  // value differ: on a link line the option counts as not set and takes the default, 7000 here,
  // while in a statement the default itself becomes 0.
  const OptionCase cases[] = {
      {"none: every option 0", "link /a tcp h 1\n", "/a connect=0 io=0\n", 0,
       ""},
      {"per link, any case", "link /a tcp h 1 IOTIMEOUT=2.5 connectTimeout=1\n",
       "/a connect=1000 io=2500\n", 0, ""},
      {"defaults from the last statement, wherever it stands",
       "connectTimeout 3\nlink /a tcp h 1\nlink /b tcp h 1 connectTimeout=0\n"
       "ConnectTimeout 4\nioTimeout .5\n",
       "/a connect=4000 io=500\n/b connect=0 io=500\n", 0, ""},
      {"words without = stay ignored", "link /a tcp h 1 fast ioTimeout=1 x\n",
       "/a connect=0 io=1000\n", 0, ""},
      {"unknown option: the link stays, without it",
       "link /a tcp h 1 retries=3 ioTimeout=1\n", "/a connect=0 io=1000\n", 0,
       warning(8,
               "Invalid link option 'retries=3' specified in configuration "
               "file.")},
      {"bad option value: the default stays",
       "ioTimeout 7\nlink /a tcp h 1 ioTimeout=-1\n", "/a connect=0 io=7000\n",
       0,
       warning(9,
               "Invalid data '-1' for link option 'ioTimeout' in "
               "configuration file.")},
      {"bad statement value: warning 2 and none",
       "ioTimeout 7\nIOTIMEOUT soon\nlink /a tcp h 1\n", "/a connect=0 io=0\n",
       0,
       warning(2,
               "Invalid data 'soon' for keyword 'ioTimeout' in configuration "
               "file.")},
      {"statement without value", "connectTimeout \n", "", 0,
       w3("connectTimeout")},
      {"failover is a switch", "failover on\n", "", 1, ""},
      {"failover with a bad word", "failover on\nFailover maybe\n", "", 0,
       warning(2,
               "Invalid data 'maybe' for keyword 'failover' in configuration "
               "file.")},
  };
  for (const OptionCase& c : cases) {
    GatewayWarnings warnings;
    Configuration* configuration =
        parseConfiguration(viewOf(c.file), writeWarningLines, &warnings.lines);
    EXPECT_EQ(warnings.errors.bytes, c.warnings) << c.name;
    EXPECT_EQ(optionsOf(configuration), c.options) << c.name;
    EXPECT_EQ(configuration->failover, c.failover) << c.name;
    deleteConfiguration(configuration);
  }
}

// Copies the arguments into the string at once, because they are valid only during the call. A
// null argument is written as "-", which makes an unused placeholder visible in the expected text.
void collectWarning(void* context, const ConfigurationWarning& warning) {
  std::string& seen = *static_cast<std::string*>(context);
  seen += std::to_string(warning.line) + ":" + std::to_string(warning.code);
  for (const char* argument : warning.arguments) {
    seen += std::string(" ") + (argument != nullptr ? argument : "-");
  }
  seen += "\n";
}

TEST(ParseConfiguration, SinkGetsEachWarningWithItsLine) {
  std::string seen;
  std::string longLine =
      "link /a tcp h 1 " + std::string(1100, 'y') + " bogus x\n";
  std::string file = "debug\r\n# fine\nlink /a udp x\n" + longLine +
                     "terseErrors yes\nlink /b tcp h 1 a=b";
  // The last line has no line feed, yet its warning must still carry number 6: the counter moves
  // on after a line feed has been read, not when a warning is given.
  deleteConfiguration(parseConfiguration(viewOf(file), collectWarning, &seen));
  EXPECT_EQ(seen,
            "1:4 debug -\n"
            "3:5 udp -\n"
            // The long line's second piece starts with the rest of the
            // y's: 16 + 1007 bytes went into the first.
            "4:1 " +
                std::string(1100 - 1007, 'y') + " -\n" +
                "5:2 yes terseErrors\n"
                "6:8 a=b -\n");
}

// The checker names each route by its line; a piece of a long line counts
// as the line it is part of, and lines that add nothing still count.
TEST(ParseConfiguration, LinksKnowTheirLines) {
  // 1023 bytes, then a link in the line's second piece.
  std::string longLine(1, 'x');
  longLine.append(1022, ' ').append("link /c tcp h 3\n");
  std::string file =
      "link /a tcp h 1\r\n\n# comment\nlink /bad tcp h x\nlink /b tcp h 2\n" +
      longLine + "debug on\nlink * tcp h 4";
  std::string seen;
  Configuration* configuration =
      parseConfiguration(viewOf(file), collectWarning, &seen);
  std::string lines;
  for (const Link* link = configuration->links->first; link != nullptr;
       link = link->next) {
    lines += std::string(link->path) + "@" + std::to_string(link->line) + " ";
  }
  EXPECT_EQ(lines, "/a@1 /b@5 /c@6 *@8 ");
  deleteConfiguration(configuration);
}

TEST(ParseBoolean, Words) {
  for (const char* word : {"true", "ON", "1", "+", "True"}) {
    EXPECT_EQ(parseBoolean(word), 1) << word;
  }
  for (const char* word : {"false", "Off", "0", "-", "FALSE"}) {
    EXPECT_EQ(parseBoolean(word), 0) << word;
  }
  // Words must match in full: a longer word such as "onn" is not accepted for its beginning. Only
  // ASCII case is ignored, so the word ending in a two-byte UTF-8 letter does not pass as "true".
  for (const char* word : {"yes", "no", "", "2", "onn", "tru\xc3\xa9"}) {
    EXPECT_EQ(parseBoolean(word), -1) << word;
  }
}

}  // namespace
}  // namespace zedvarn
