// The option table and the reading of durations.

#include "config/link_options.h"

#include "util/ascii.h"

namespace zedvarn {

// Row i owns bit i of a link's optionsSetMask, and the manual must list the options in this order,
// so inserting or moving a row affects both.
const LinkOptionRow kLinkOptionRows[] = {
    {"connectTimeout", parseSeconds, &LinkOptions::connectTimeoutMs, 0,
     "seconds a connection attempt may take (0: as long as the system waits)"},
    {"ioTimeout", parseSeconds, &LinkOptions::ioTimeoutMs, 0,
     "seconds a send or a wait for response bytes may see no progress (0: "
     "no limit)"},
};
const std::size_t kLinkOptionCount =
    sizeof kLinkOptionRows / sizeof kLinkOptionRows[0];

const LinkOptionRow* findLinkOption(std::string_view name) {
  for (const LinkOptionRow& row : kLinkOptionRows) {
    if (equalsIgnoringAsciiCase(name, row.name)) {
      return &row;
    }
  }
  return nullptr;
}

bool parseSeconds(std::string_view text, std::uint32_t* milliseconds) {
  std::uint64_t whole = 0;
  std::uint64_t thousandths = 0;
  bool roundUp = false;
  bool anyDigit = false;
  bool inFraction = false;
  int fractionDigits = 0;
  for (char byte : text) {
    if (byte == '.' && !inFraction) {
      inFraction = true;
      continue;
    }
    // A second point also ends up here, because `inFraction` is already set, so "1.2.3" is
    // refused.
    if (byte < '0' || byte > '9') {
      return false;
    }
    anyDigit = true;
    unsigned digit = static_cast<unsigned>(byte - '0');
    if (!inFraction) {
      whole = whole * 10 + digit;
      // Testing after each digit keeps `whole` at or below 2000000 before the next multiplication,
      // so no length of text can overflow it: "99999999999999" is refused at its seventh digit.
      if (whole > kMaxSeconds) {
        return false;
      }
    } else if (fractionDigits < 3) {
      thousandths = thousandths * 10 + digit;
      ++fractionDigits;
    } else if (digit != 0) {
      // "1.0009" keeps 000 as its thousandths and rounds up for the 9, giving 1001.
      roundUp = true;
    }
  }
  if (!anyDigit) {
    return false;
  }
  // Scales a short fraction to thousandths: ".5" holds 5 after one digit and becomes 500.
  for (; fractionDigits < 3; ++fractionDigits) {
    thousandths *= 10;
  }
  std::uint64_t total = whole * 1000 + thousandths + (roundUp ? 1 : 0);
  // "2000000.001" passes the check on whole seconds but totals 2000000001, one over the limit.
  if (total > std::uint64_t{kMaxSeconds} * 1000) {
    return false;
  }
  *milliseconds = static_cast<std::uint32_t>(total);
  return true;
}

}  // namespace zedvarn
