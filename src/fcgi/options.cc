// Command-line reading for zedvarn-fcgi. Every other setting comes from
// zedvarn.cnf, read for each request as the CGI program reads it.

#include "fcgi/options.h"

#include <string_view>

namespace zedvarn {

const char kResponderUsage[] =
    "usage: zedvarn-fcgi [--bind HOST:PORT | --unix PATH] [--children N]\n"
    "\n"
    "A FastCGI responder that runs each request as the zedvarn CGI program\n"
    "does, with zedvarn.cnf from the working directory.\n"
    "\n"
    "Without --bind or --unix it serves the listening socket it is given:\n"
    "systemd's (LISTEN_FDS) or the one on standard input (lighttpd, Apache\n"
    "mod_fcgid, spawn-fcgi).\n"
    "\n"
    "  --bind HOST:PORT  listen on TCP (IPv6 hosts in brackets: [::1]:9000)\n"
    "  --unix PATH       listen on a Unix socket at PATH\n"
    "  --children N      requests in flight at most (default 16)\n";

namespace {

bool splitHostPort(std::string_view text, ResponderOptions* options) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 ||
      colon + 1 == text.size()) {
    return false;
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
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
    if (number > 65535) {
      return false;
    }
  }
  options->bindHost = std::string(host);
  options->bindPort = std::string(port);
  return true;
}

bool parseChildren(std::string_view text, int* children) {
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
  if (number < 1 || number > kMaximumChildren) {
    return false;
  }
  *children = number;
  return true;
}

}  // namespace

bool parseResponderOptions(int argumentCount, char** arguments,
                           ResponderOptions* options, std::string* problem) {
  for (int index = 1; index < argumentCount; ++index) {
    std::string_view argument = arguments[index];
    std::string_view value;
    std::string_view name = argument;
    bool inlineValue = false;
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
    if (name != "--bind" && name != "--unix" && name != "--children") {
      *problem = "unknown option '" + std::string(argument) + "'";
      return false;
    }
    if (!inlineValue) {
      if (index + 1 >= argumentCount) {
        *problem = "option " + std::string(name) + " needs a value";
        return false;
      }
      value = arguments[++index];
    }
    if (name == "--bind") {
      if (!splitHostPort(value, options)) {
        *problem = "--bind wants HOST:PORT with a port from 0 to 65535, not '" +
                   std::string(value) + "'";
        return false;
      }
    } else if (name == "--unix") {
      if (value.empty()) {
        *problem = "--unix wants a path";
        return false;
      }
      options->unixPath = std::string(value);
    } else if (!parseChildren(value, &options->children)) {
      *problem = "--children wants a number from 1 to " +
                 std::to_string(kMaximumChildren) + ", not '" +
                 std::string(value) + "'";
      return false;
    }
  }
  if (!options->bindHost.empty() && !options->unixPath.empty()) {
    *problem = "--bind and --unix exclude each other";
    return false;
  }
  return true;
}

}  // namespace zedvarn
