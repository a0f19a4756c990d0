// Options of one link: what a route's connection may cost in time. Every
// default keeps the behaviour of a link written without options, so a file
// without them means what it always meant.

#ifndef ZEDVARN_CONFIG_LINK_OPTIONS_H_
#define ZEDVARN_CONFIG_LINK_OPTIONS_H_

#include <cstdint>
#include <string_view>

namespace zedvarn {

// Written as `name=value` tokens after a link's last argument, or for every
// link by statements of the same name. Times are kept in milliseconds.
struct LinkOptions {
  // How long a connection attempt may be neither accepted nor refused before
  // it ends as error 4 with the time-out code. 0: as long as the system
  // waits.
  std::uint32_t connectTimeoutMs = 0;

  // How long a send may make no progress (error 10) or a wait for response
  // bytes see none (error 11), with the time-out code. Bounds idle time, not
  // the whole exchange. 0: no limit.
  std::uint32_t ioTimeoutMs = 0;
};

// Reads a duration in seconds: digits with an optional fraction ("2",
// "0.25", ".5", "10."), no sign and no exponent, at most kMaxSeconds. A
// fraction of a millisecond counts as a whole one, so only zero means none.
// Returns false, leaving `milliseconds` alone, for any other text.
bool parseSeconds(std::string_view text, std::uint32_t* milliseconds);

// About 24 days: every time-out fits a signed 32-bit count of milliseconds.
inline constexpr std::uint32_t kMaxSeconds = 2000000;

// One row of the option table.
struct LinkOptionRow {
  const char* name;  // as written, matched ignoring ASCII case
  bool (*parse)(std::string_view text, std::uint32_t* value);
  std::uint32_t LinkOptions::*field;
  std::uint32_t defaultValue;  // what a link gets when nothing sets it
  const char* help;            // one line, for the checker and the manual
};

// Every option, in the order the documentation lists them. Each default
// equals that of the field in LinkOptions.
extern const LinkOptionRow kLinkOptionRows[];
extern const std::size_t kLinkOptionCount;

// The row named `name`, ignoring ASCII case; null when none is.
const LinkOptionRow* findLinkOption(std::string_view name);

}  // namespace zedvarn

#endif  // ZEDVARN_CONFIG_LINK_OPTIONS_H_
