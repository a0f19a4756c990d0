// Fuzzes the configuration file reader: any file bytes go through
// parseConfiguration, and the table (with every link's options), the
// switches, the link defaults and every warning line must equal those of a
// second reader written here from the file format alone. The table must
// also answer findLink and findNextLink as its records say.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration_file.h"
#include "config/link_table.h"
#include "diag/settings.h"
#include "fuzz/captured_output.h"
#include "fuzz/escaped_text.h"
#include "fuzz/reference_decimal.h"
#include "util/testing/string_streams.h"

namespace {

using zedvarn::fuzz::escapedText;

// Checks parseConfiguration against an independent reader of the same format. For each input the
// real parser runs first, with both standard streams captured and its warnings collected in a
// string. expectedFor then turns the same bytes into an Expected: it normalises line ends, cuts
// the text into pieces and hands each to expectLine, which adds links, switches, defaults and
// warning lines. checkTable compares the link list and the lookups, and the entry point compares
// the rest. A difference ends in fault, whose abort makes libFuzzer report the input.
constexpr char kProgram[] = "zedvarn-fuzz";

// Times in milliseconds; -1 where the link line did not set the option, so
// that the file's default applies.
struct ExpectedOptions {
  // The marker cannot collide with a parsed value, because referenceSeconds gives 0 or more for
  // valid text. A 0 written on the link line therefore stays 0 and is not replaced by the default.
  long long connectTimeout = -1;
  long long ioTimeout = -1;
};

struct ExpectedLink {
  std::string path;
  int protocol;  // 1 tcp, 2 unix
  // For a unix link this holds the socket path, and port is 0.
  std::string host;
  std::uint32_t port;
  ExpectedOptions options;
};

// What the second reader makes of one file. The zeros are what must come out when no line sets the
// value.
struct Expected {
  std::vector<ExpectedLink> links;
  int debugEnabled = 0;
  int terseErrors = 0;
  int traceRequestId = 0;
  int failover = 0;
  long long connectTimeoutDefault = 0;
  long long ioTimeoutDefault = 0;
  std::string warnings;  // the lines on standard error, in order
};

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "configuration_file_fuzzer: %s\n", what.c_str());
  std::abort();
}

// ---- The second reader ----------------------------------------------------

bool separator(unsigned char byte) {
  // The range takes in BEL and backspace as well as tab, LF, VT, FF and CR, so it is wider than
  // isspace in the C locale.
  return byte == 0x20 || (byte >= 0x07 && byte <= 0x0d);
}

char lowerAscii(char byte) {
  // Only A to Z change, whatever the locale; bytes from 0x80 up compare exactly.
  return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a')
                                    : byte;
}

bool sameWord(std::string_view a, std::string_view b) {
  // Comparing the lengths first keeps a prefix such as "deb" from matching "debug", and keeps the
  // index below inside both texts.
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// A cursor over one line's content: where the next token starts its search.
struct Cursor {
  std::string_view line;
  std::size_t at;
};

// Skips separators and takes a token; `restEmpty` says whether nothing at all
// follows the separator that ended it.
bool takeToken(Cursor* cursor, std::string* token, bool* restEmpty) {
  std::size_t i = cursor->at;
  const std::string_view line = cursor->line;
  while (i < line.size() && separator(static_cast<unsigned char>(line[i]))) {
    ++i;
  }
  // Only separators were left. token and restEmpty keep their old values here, so a caller may use
  // them only after a true result.
  if (i >= line.size()) {
    cursor->at = line.size();
    return false;
  }
  std::size_t end = i;
  while (end < line.size() &&
         !separator(static_cast<unsigned char>(line[end]))) {
    ++end;
  }
  token->assign(line.substr(i, end - i));
  // The one separator that ends the token is consumed with it.
  std::size_t after = end < line.size() ? end + 1 : end;
  *restEmpty = after >= line.size();
  // Only one separator is passed over, which is what restEmpty depends on. In "debug\n" the token
  // ends at 5 and after is 6, the size, so nothing follows. In "debug \n" after is 6 of 7, so
  // restEmpty is false although no further token exists.
  cursor->at = after;
  return true;
}

// A warning line as the gateway writes it. Its messages hold no control
// byte of their own, so every one in `message` came from the file and is
// written as \x and two lower-case hex digits.
void warn(Expected* expected, int code, const std::string& message) {
  std::string shown;
  for (char byte : message) {
    // Where char is signed, a byte such as 0xe9 would be negative and pass the test for being
    // below 0x20. Through unsigned char it is 233 and is kept as it is.
    unsigned char value = static_cast<unsigned char>(byte);
    if (value < 0x20 || value == 0x7f) {
      // Room for the backslash, the x, two digits and the terminating null.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", value);
      shown += escape;
    } else {
      shown += byte;
    }
  }
  expected->warnings += std::string(kProgram) + ": warning " +
                        std::to_string(code) + ": " + shown + "\n";
}

// Takes the keyword in its fixed spelling, so the warning reads the same however the file wrote
// it.
void warnMissing(Expected* expected, const char* keyword) {
  warn(expected, 3,
       std::string("Not enough parameters for keyword '") + keyword +
           "' in configuration file.");
}

// Gives 1 for on, 0 for off and -1 for any other word, so that the caller can tell a bad word from
// a real "off".
int booleanWord(const std::string& word) {
  for (const char* on : {"true", "on", "1", "+"}) {
    if (sameWord(word, on)) {
      return 1;
    }
  }
  for (const char* off : {"false", "off", "0", "-"}) {
    if (sameWord(word, off)) {
      return 0;
    }
  }
  return -1;
}

// A duration in seconds: digits and at most one point, at least one digit,
// no more than 2000000 seconds. In milliseconds, a fraction of one rounded
// up; -1 for any other text.
long long referenceSeconds(const std::string& text) {
  // Splits at the first point. A second one lands in fraction and fails the digit test, as a sign
  // or a space would. "5." and ".5" are valid, while "." and the empty text have no digit and give
  // -1.
  std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction =
      point == std::string::npos ? std::string() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) {
    return -1;
  }
  for (const std::string* part : {&whole, &fraction}) {
    for (char byte : *part) {
      if (byte < '0' || byte > '9') {
        return -1;
      }
    }
  }
  // Leading zeros go before the length is tested, so "0000000005" is still 5. At most seven digits
  // then reach stoll, enough for 2000000 and far from overflowing once multiplied by 1000.
  std::size_t firstDigit = whole.find_first_not_of('0');
  whole = firstDigit == std::string::npos ? "0" : whole.substr(firstDigit);
  if (whole.size() > 7) {
    return -1;
  }
  long long milliseconds = std::stoll(whole) * 1000;
  // Padding makes a short fraction count as thousandths: "5" becomes "5000" and then "500", so
  // "1.5" gives 1000 + 500 = 1500.
  std::string thousandths = (fraction + "000").substr(0, 3);
  milliseconds += std::stoll(thousandths);
  // Any non-zero digit past the third rounds up: "1.0001" gives 1001, while "1.0000" stays 1000.
  if (fraction.size() > 3 &&
      fraction.find_first_not_of('0', 3) != std::string::npos) {
    milliseconds += 1;
  }
  // The limit applies after rounding. "2000000" gives exactly 2000000000 and passes;
  // "2000000.0001" gives 2000000001 and is refused.
  return milliseconds <= 2000000000LL ? milliseconds : -1;
}

// The option of that name, ignoring ASCII case, as the warnings name it;
// null for none.
const char* optionName(const std::string& name) {
  // The result is the constant, not the text from the file, so expectOptions can print it and tell
  // the two options apart by their first letter.
  for (const char* option : {"connectTimeout", "ioTimeout"}) {
    if (sameWord(name, option)) {
      return option;
    }
  }
  return nullptr;
}

// The tokens after a link's last argument: those with "=" set options.
ExpectedOptions expectOptions(Expected* expected, Cursor* cursor) {
  ExpectedOptions options;
  std::string token;
  bool ignored = false;
  while (takeToken(cursor, &token, &ignored)) {
    // Splits at the first "=", so "ioTimeout=1=2" has the value "1=2", which is not a duration. A
    // token that starts with "=" has an empty name and gets warning 8.
    std::size_t equals = token.find('=');
    // A token without "=" is passed over with no warning.
    if (equals == std::string::npos) {
      continue;
    }
    const char* name = optionName(token.substr(0, equals));
    if (name == nullptr) {
      warn(expected, 8,
           "Invalid link option '" + token +
               "' specified in configuration file.");
      continue;
    }
    std::string value = token.substr(equals + 1);
    long long milliseconds = referenceSeconds(value);
    if (milliseconds < 0) {
      warn(expected, 9,
           "Invalid data '" + value + "' for link option '" + name +
               "' in configuration file.");
      // A bad value leaves the option as it was: "ioTimeout=2 ioTimeout=x" keeps 2000. Of several
      // valid settings the last one counts.
      continue;
    }
    (name[0] == 'c' ? options.connectTimeout : options.ioTimeout) =
        milliseconds;
  }
  return options;
}

// Applies one piece of the file to expected. The order of the tests decides which warning a faulty
// line gets, and every path that refuses a line returns before anything is added to links.
void expectLine(Expected* expected, std::string_view line) {
  Cursor cursor{line, 0};
  std::string keyword;
  bool restEmpty = false;
  if (!takeToken(&cursor, &keyword, &restEmpty)) {
    return;
  }
  // Tested before the keyword is looked up, so an unknown word alone on its line gets warning 4,
  // not 1. With a space before the line feed, "debug \n" passes this test and gets warning 3
  // further down.
  if (restEmpty) {
    warn(expected, 4,
         "No parameters for keyword '" + keyword + "' in configuration file.");
    return;
  }
  if (sameWord(keyword, "link")) {
    std::string path, protocol, host, port;
    bool pathRestEmpty = false, protocolRestEmpty = false;
    // Both path and protocol must have something after their separator. An unknown protocol that
    // ends the line therefore gets warning 3, and only one with more text behind it reaches
    // warning 5.
    if (!takeToken(&cursor, &path, &pathRestEmpty) || pathRestEmpty ||
        !takeToken(&cursor, &protocol, &protocolRestEmpty) ||
        protocolRestEmpty) {
      warnMissing(expected, "link");
      return;
    }
    bool ignored = false;
    if (sameWord(protocol, "unix")) {
      std::string socketPath;
      // A unix link needs just this one argument; what follows it is read as options.
      if (!takeToken(&cursor, &socketPath, &ignored)) {
        warnMissing(expected, "link");
        return;
      }
      ExpectedOptions options = expectOptions(expected, &cursor);
      expected->links.push_back({path, 2, socketPath, 0, options});
      return;
    }
    if (!sameWord(protocol, "tcp")) {
      warn(expected, 5,
           "Invalid link protocol '" + protocol +
               "' specified in configuration file.");
      return;
    }
    if (!takeToken(&cursor, &host, &ignored) ||
        !takeToken(&cursor, &port, &ignored)) {
      warnMissing(expected, "link");
      return;
    }
    std::uint32_t number = 0;
    // The number is read as 32 bits and bounded here: 65535 passes and 65536 gets warning 6. The
    // bound itself does not refuse port 0.
    if (!zedvarn::fuzz::referenceDecimal32(port, &number) || number > 65535) {
      warn(expected, 6,
           "Bad port number '" + port + "' specified in configuration file.");
      return;
    }
    // Options are read only once the port is accepted, so a link dropped for its port adds no
    // option warnings. Those of an accepted link join the list in token order.
    ExpectedOptions options = expectOptions(expected, &cursor);
    expected->links.push_back({path, 1, host, number, options});
    return;
  }
  for (const char* option : {"connectTimeout", "ioTimeout"}) {
    if (!sameWord(keyword, option)) {
      continue;
    }
    long long& target = option[0] == 'c' ? expected->connectTimeoutDefault
                                         : expected->ioTimeoutDefault;
    std::string value;
    bool ignored = false;
    // With no value the default set earlier stays as it is, unlike with a bad value.
    if (!takeToken(&cursor, &value, &ignored)) {
      warnMissing(expected, option);
      return;
    }
    target = referenceSeconds(value);
    if (target < 0) {
      warn(expected, 2,
           "Invalid data '" + value + "' for keyword '" + option +
               "' in configuration file.");
      // A bad value also wipes out an earlier good one: "ioTimeout 5" followed by "ioTimeout x"
      // ends at 0. Leaving -1 here would let expectedFor copy it into the links.
      target = 0;
    }
    // Tokens after the value are ignored without a warning.
    return;
  }
  // The chain below picks the spelling for the warnings and the switch to set, so that all four
  // switches share the value handling after it.
  const char* name = nullptr;
  int* target = nullptr;
  if (sameWord(keyword, "debug")) {
    name = "debug";
    target = &expected->debugEnabled;
  } else if (sameWord(keyword, "terseErrors")) {
    name = "terseErrors";
    target = &expected->terseErrors;
  } else if (sameWord(keyword, "failover")) {
    name = "failover";
    target = &expected->failover;
  } else if (sameWord(keyword, "traceRequestId")) {
    name = "traceRequestId";
    target = &expected->traceRequestId;
  } else {
    warn(expected, 1,
         "Invalid keyword '" + keyword + "' in configuration file.");
    return;
  }
  std::string value;
  bool ignored = false;
  if (!takeToken(&cursor, &value, &ignored)) {
    warnMissing(expected, name);
    return;
  }
  int parsed = booleanWord(value);
  if (parsed < 0) {
    warn(expected, 2,
         "Invalid data '" + value + "' for keyword '" + name +
             "' in configuration file.");
    // A bad word switches the setting off, even if an earlier line had turned it on. A missing
    // value, by contrast, returned above without touching it.
    parsed = 0;
  }
  *target = parsed;
}

Expected expectedFor(std::string_view file) {
  // What a reader in Windows text mode sees: CR LF as LF, 0x1A as the end.
  std::string text;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\x1a') {
      break;
    }
    // Only a CR directly before a LF is dropped. "\r\r\n" becomes "\r\n", and a lone CR stays and
    // separates tokens.
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') {
      continue;
    }
    text.push_back(file[i]);
  }

  Expected expected;
  std::size_t at = 0;
  while (at < text.size()) {
    // A piece: up to and including a line feed, at most 1023 bytes.
    std::size_t end = at;
    // A longer line is cut, and the remainder is read as a statement of its own. A line of 1500
    // bytes gives pieces of 1023 and 477.
    while (end < text.size() && end - at < 1023) {
      ++end;
      if (text[end - 1] == '\n') {
        break;
      }
    }
    std::string_view piece(text.data() + at, end - at);
    at = end;
    std::size_t cut = 0;
    // A null byte or "#" ends the content even inside a token: "debug#1" is read as "debug" alone
    // and gets warning 4. The cut holds for this piece only, so the tail of a comment longer than
    // a piece is read as a statement.
    while (cut < piece.size() && piece[cut] != '\0' && piece[cut] != '#') {
      ++cut;
    }
    expectLine(&expected, piece.substr(0, cut));
  }
  // Options a link line did not set take the file's defaults, as its last
  // statement for each set them, wherever that stands.
  for (ExpectedLink& link : expected.links) {
    // This waits until the whole file is read, because a default may stand below the links it
    // applies to.
    if (link.options.connectTimeout < 0) {
      link.options.connectTimeout = expected.connectTimeoutDefault;
    }
    if (link.options.ioTimeout < 0) {
      link.options.ioTimeout = expected.ioTimeoutDefault;
    }
  }
  return expected;
}

// ---- Comparison -----------------------------------------------------------

bool tokenText(const char* text) {
  // False for any text takeToken could not have produced from a cut line, null included.
  if (text == nullptr || *text == '\0') {
    return false;
  }
  for (const char* byte = text; *byte != '\0'; ++byte) {
    if (separator(static_cast<unsigned char>(*byte)) || *byte == '#') {
      return false;
    }
  }
  return true;
}

void checkTable(const zedvarn::LinkTable* table, const Expected& expected) {
  if (table == nullptr) {
    fault("parseConfiguration returned no table");
  }
  // Either both ends are null, for an empty table, or neither is.
  if ((table->first == nullptr) != (table->last == nullptr)) {
    fault("table ends disagree about emptiness");
  }
  std::size_t index = 0;
  const zedvarn::Link* previous = nullptr;
  for (const zedvarn::Link* link = table->first; link != nullptr;
       link = link->next, ++index) {
    // Comes before the comparisons below, which read both fields as C strings and must not meet a
    // null pointer.
    if (!tokenText(link->path) || !tokenText(link->host)) {
      fault("link " + std::to_string(index) +
            " has an empty path or host, or one holding a separator or #");
    }
    // Keeps the indexing below in range, and also ends the walk if the chain loops back on itself.
    if (index >= expected.links.size()) {
      fault("more links than expected (" +
            std::to_string(expected.links.size()) + ")");
    }
    const ExpectedLink& want = expected.links[index];
    if (link->protocol != want.protocol) {
      fault("link " + std::to_string(index) + " has protocol " +
            std::to_string(link->protocol) + ", expected " +
            std::to_string(want.protocol));
    }
    if (link->options.connectTimeoutMs != want.options.connectTimeout ||
        link->options.ioTimeoutMs != want.options.ioTimeout) {
      fault("link " + std::to_string(index) + " has time-outs " +
            std::to_string(link->options.connectTimeoutMs) + "/" +
            std::to_string(link->options.ioTimeoutMs) + " ms, expected " +
            std::to_string(want.options.connectTimeout) + "/" +
            std::to_string(want.options.ioTimeout));
    }
    // This comparison is exact, so the table must keep the letter case of the file, although
    // lookups ignore it.
    if (want.path != link->path || want.host != link->host ||
        want.port != link->port) {
      fault("link " + std::to_string(index) + " is '" +
            escapedText(link->path) + "' '" + escapedText(link->host) + "' " +
            std::to_string(link->port) + ", expected '" +
            escapedText(want.path) + "' '" + escapedText(want.host) + "' " +
            std::to_string(want.port));
    }
    previous = link;
  }
  // The loop caught a surplus of links; this catches a shortage.
  if (index != expected.links.size()) {
    fault(std::to_string(index) + " links, expected " +
          std::to_string(expected.links.size()));
  }
  // For an empty table previous is still null, which last must then be too.
  if (table->last != previous) {
    fault("table's last record is not the end of its chain");
  }

  // findLink: the earliest record with the same path ignoring ASCII case,
  // and for a path that no record has, the earliest "*".
  for (const ExpectedLink& want : expected.links) {
    std::size_t earliest = 0;
    // Stops at want itself at the latest, so the index cannot run past the end.
    while (!sameWord(expected.links[earliest].path, want.path)) {
      ++earliest;
    }
    const zedvarn::Link* found = zedvarn::findLink(table, want.path.c_str());
    // The chain was shown above to match expected.links one for one, so the same number of steps
    // leads to the same record.
    const zedvarn::Link* wanted = table->first;
    for (std::size_t i = 0; i < earliest; ++i) {
      wanted = wanted->next;
    }
    if (found != wanted) {
      fault("findLink('" + escapedText(want.path) + "') is not record " +
            std::to_string(earliest));
    }
  }
  // Stays null when no record has the path "*", and findLink must then return null as well.
  const zedvarn::Link* fallback = nullptr;
  for (const zedvarn::Link* link = table->first; link != nullptr;
       link = link->next) {
    if (std::string_view(link->path) == "*") {
      fallback = link;
      break;
    }
  }
  if (zedvarn::findLink(table, "") != fallback) {
    fault("findLink of an unknown path is not the earliest default route");
  }

  // findNextLink: the next record with the same path ignoring ASCII case,
  // a default route's next default route.
  std::size_t at = 0;
  for (const zedvarn::Link* link = table->first; link != nullptr;
       link = link->next, ++at) {
    // wanted and i advance together, so wanted is always record i. It ends as null when no later
    // record has the path, and that is then the required answer.
    const zedvarn::Link* wanted = link->next;
    for (std::size_t i = at + 1; wanted != nullptr;
         wanted = wanted->next, ++i) {
      if (sameWord(expected.links[i].path, expected.links[at].path)) {
        break;
      }
    }
    if (zedvarn::findNextLink(link) != wanted) {
      fault("findNextLink of record " + std::to_string(at) +
            " is not the next record of its path");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this before the first input, so the slots are filled before a capture starts.
  zedvarn::fuzz::prepareOutputCapture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);

  zedvarn::Configuration* configuration = nullptr;
  zedvarn::testing::StringSink warningLines;
  {
    // The block ends both captures before the comparisons start, so their messages reach the real
    // standard error.
    zedvarn::fuzz::CapturedOutput output(1);
    zedvarn::fuzz::CapturedOutput errors(2);
    // The parser reports through this callback into a string. It gets the same program name that
    // warn puts before each line.
    zedvarn::WarningLines lines{warningLines.sink(), kProgram};
    configuration =
        zedvarn::parseConfiguration(zedvarn::TextView(file.data(), file.size()),
                                    zedvarn::writeWarningLines, &lines);
    if (!output.finish().empty() || !errors.finish().empty()) {
      fault("the configuration reader wrote to a standard stream");
    }
  }
  const std::string& warnings = warningLines.bytes;

  Expected expected = expectedFor(file);
  zedvarn::LinkTable* table = configuration->links;
  checkTable(table, expected);
  const zedvarn::Settings& settings = configuration->settings;
  if (settings.debugEnabled != expected.debugEnabled ||
      settings.terseErrors != expected.terseErrors ||
      settings.traceRequestId != expected.traceRequestId ||
      configuration->failover != expected.failover) {
    fault("switches debug=" + std::to_string(settings.debugEnabled) +
          " terseErrors=" + std::to_string(settings.terseErrors) +
          " failover=" + std::to_string(configuration->failover) +
          ", expected " + std::to_string(expected.debugEnabled) + ", " +
          std::to_string(expected.terseErrors) + " and " +
          std::to_string(expected.failover));
  }
  const zedvarn::LinkOptions& defaults = configuration->linkDefaults;
  if (defaults.connectTimeoutMs != expected.connectTimeoutDefault ||
      defaults.ioTimeoutMs != expected.ioTimeoutDefault) {
    fault("link defaults " + std::to_string(defaults.connectTimeoutMs) + "/" +
          std::to_string(defaults.ioTimeoutMs) + " ms, expected " +
          std::to_string(expected.connectTimeoutDefault) + "/" +
          std::to_string(expected.ioTimeoutDefault));
  }
  // Compared as one text, so the number, order, codes and wording of the warnings all have to
  // agree.
  if (warnings != expected.warnings) {
    fault("warnings differ:\n--- got\n" + escapedText(warnings) +
          "\n--- expected\n" + escapedText(expected.warnings));
  }
  // Each input builds its own configuration, which has to be released here or memory would grow
  // over the run. table points into it and must not be used afterwards.
  zedvarn::deleteConfiguration(configuration);
  return 0;
}
