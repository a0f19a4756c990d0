// Command-line reading for zedvarn-fcgi.

#include "fcgi/options.h"

#include <string_view>

#include "config/link_options.h"

namespace zedvarn {

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be visible in this file alone. The text lists --workers but not
// --children, which the parser takes as well.
const char kResponderUsage[] =
    "usage: zedvarn-fcgi [--bind HOST:PORT | --unix PATH [--mode MODE]]\n"
    "                    [--user USER] [--group GROUP] [--workers N]\n"
    "                    [--header-timeout SECONDS] [--graceful-timeout "
    "SECONDS]\n"
    "       zedvarn-fcgi --help | --version\n"
    "\n"
    "A FastCGI responder that runs each request as the zedvarn CGI program\n"
    "does, with zedvarn.cnf from the working directory.\n"
    "\n"
    "Without --bind or --unix it serves the listening socket it is given:\n"
    "systemd's (LISTEN_FDS) or the one on standard input (lighttpd, Apache\n"
    "mod_fcgid, spawn-fcgi).\n"
    "\n"
    "  --bind HOST:PORT          listen on TCP (IPv6 hosts in brackets: "
    "[::1]:9000)\n"
    "  --unix PATH               listen on a Unix socket at PATH\n"
    "  --mode MODE               the Unix socket's permission bits (0660)\n"
    "  --user USER               the Unix socket's owner; started as root, "
    "the\n"
    "                            workers run as USER\n"
    "  --group GROUP             the Unix socket's group, and the workers'\n"
    "  --workers N               worker processes (default: one a "
    "processor)\n"
    "  --header-timeout SECONDS  longest wait for a request's head (10)\n"
    "  --graceful-timeout SECONDS  time the requests in flight get at a stop "
    "(30)\n"
    "  --version                 show the version\n";

namespace {

// Writes host and port only after every check has passed, so a refused text leaves `options` as it
// was.
bool splitHostPort(std::string_view text, ResponderOptions* options) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:9000" splits
  // into "[::1]" and "9000".
  std::size_t colon = text.rfind(':');
  // Refuses a text with no colon, an empty host and an empty port. A host of at least one
  // character is also what makes host.front() below valid.
  if (colon == std::string_view::npos || colon == 0 ||
      colon + 1 == text.size()) {
    return false;
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    // Three characters is the least that leaves something between the brackets; "[]" would give an
    // empty host, which elsewhere means that --bind was not given.
    if (host.size() < 3 || host.back() != ']') {
      return false;
    }
    host = host.substr(1, host.size() - 2);
  }
  std::string_view port = text.substr(colon + 1);
  unsigned long number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + static_cast<unsigned long>(c - '0');
    // Testing after each digit keeps the number small however long the text is: it is at most
    // 65535 before a step, so at most 655359 after it.
    if (number > 65535) {
      return false;
    }
  }
  options->bindHost = std::string(host);
  // The port is kept as text, just as it was typed; the number served for the range check alone.
  options->bindPort = std::string(port);
  return true;
}

bool parseWorkers(std::string_view text, int* workers) {
  // Four digits are enough for kMaximumWorkers and keep the sum at 9999 or less, so the int cannot
  // overflow. Leading zeros count towards the four.
  if (text.empty() || text.size() > 4) {
    return false;
  }
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + (c - '0');
  }
  // 0 is refused here although the field uses it for one worker a processor; that default is had
  // by leaving the option out.
  if (number < 1 || number > kMaximumWorkers) {
    return false;
  }
  *workers = number;
  return true;
}

// Reads octal with or without a leading 0: "0660" goes 0, 6, 54, 432, which is 0660. Four digits
// give at most 07777, and the result is never negative, so it cannot be mistaken for the -1 of a
// mode not given.
bool parseMode(std::string_view text, int* mode) {
  if (text.empty() || text.size() > 4) {
    return false;
  }
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '7') {
      return false;
    }
    number = number * 8 + (c - '0');
  }
  *mode = number;
  return true;
}

// Seconds as zedvarn.cnf writes them ("10", "0.5"); above 0 when `positive`.
bool parseTimeout(std::string_view text, bool positive,
                  std::uint32_t* milliseconds) {
  // Parsed into a local first, so that a refused text, or a 0 where `positive` forbids it, leaves
  // the caller's default in place.
  std::uint32_t value = 0;
  if (!parseSeconds(TextView(text.data(), text.size()), &value) ||
      (positive && value == 0)) {
    return false;
  }
  *milliseconds = value;
  return true;
}

// The options that take a value.
constexpr std::string_view kValued[] = {
    "--bind",     "--unix",           "--mode",
    "--user",     "--group",          "--workers",
    "--children", "--header-timeout", "--graceful-timeout"};

}  // namespace

// Goes through the arguments once, from left to right, storing each value as it is accepted. A
// repeated option therefore overwrites the earlier one, and after a false return `options` may
// hold part of the command line. --help and --version only set a flag; the arguments after them
// are still checked.
bool parseResponderOptions(int argumentCount, char** arguments,
                           ResponderOptions* options, std::string* problem) {
  for (int index = 1; index < argumentCount; ++index) {
    std::string_view argument = arguments[index];
    std::string_view value;
    std::string_view name = argument;
    bool inlineValue = false;
    // Splits at the first '=', so "--unix=/run/a=b" has the value "/run/a=b". `inlineValue` tells
    // "--unix=", whose value is empty, from "--unix", whose value is the next argument.
    if (std::size_t equals = argument.find('=');
        argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") {
      options->help = true;
      continue;
    }
    if (name == "--version") {
      options->version = true;
      continue;
    }
    // Names are checked before a value is looked for, so an unknown option in last place is
    // reported as unknown, not as lacking a value. The final branch below also relies on this:
    // only the two time-outs can reach it.
    bool valued = false;
    for (std::string_view known : kValued) {
      valued = valued || name == known;
    }
    if (!valued) {
      *problem = "unknown option '" + std::string(argument) + "'";
      return false;
    }
    if (!inlineValue) {
      if (index + 1 >= argumentCount) {
        *problem = "option " + std::string(name) + " needs a value";
        return false;
      }
      // The next argument is the value whatever it looks like, even with a leading dash, so
      // "--workers -1" fails on its number. Advancing `index` keeps the loop from reading it again
      // as an option.
      value = arguments[++index];
    }
    std::string shown(value);
    if (name == "--bind") {
      if (!splitHostPort(value, options)) {
        *problem = "--bind wants HOST:PORT with a port from 0 to 65535, not '" +
                   shown + "'";
        return false;
      }
    } else if (name == "--unix") {
      // An empty path stands for an option not given, so accepting one would make --unix vanish
      // without a word.
      if (value.empty()) {
        *problem = "--unix wants a path";
        return false;
      }
      options->unixPath = shown;
    } else if (name == "--mode") {
      if (!parseMode(value, &options->socketMode)) {
        *problem = "--mode wants octal permission bits such as 0660, not '" +
                   shown + "'";
        return false;
      }
    } else if (name == "--user" || name == "--group") {
      if (value.empty()) {
        *problem = std::string(name) + " wants a name";
        return false;
      }
      (name == "--user" ? options->user : options->group) = shown;
    } else if (name == "--workers" || name == "--children") {
      // Both spellings fill the same field, so the last one given counts.
      if (!parseWorkers(value, &options->workers)) {
        *problem = std::string(name) + " wants a number from 1 to " +
                   std::to_string(kMaximumWorkers) + ", not '" + shown + "'";
        return false;
      }
    } else if (!parseTimeout(value, name == "--header-timeout",
                             name == "--header-timeout"
                                 ? &options->headerTimeoutMs
                                 : &options->gracefulTimeoutMs)) {
      *problem = std::string(name) + " wants seconds" +
                 (name == "--header-timeout" ? " above 0" : "") +
                 ", such as 10 or 0.5, not '" + shown + "'";
      return false;
    }
  }
  // These checks wait until all arguments are read, since the options may come in any order. Empty
  // can stand for "not given" because empty hosts and paths were refused above.
  if (!options->bindHost.empty() && !options->unixPath.empty()) {
    *problem = "--bind and --unix exclude each other";
    return false;
  }
  // A mode of 0 or more was given on the command line; -1 is the untouched default.
  if (options->socketMode >= 0 && options->unixPath.empty()) {
    *problem = "--mode needs --unix";
    return false;
  }
  return true;
}

}  // namespace zedvarn
