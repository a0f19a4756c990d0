// The responder's command line: where it listens, for whom, with how many
// worker processes, and its time-outs. Every other setting comes from
// zedvarn.cnf, as for the CGI program.

#ifndef ZEDVARN_FCGI_OPTIONS_H_
#define ZEDVARN_FCGI_OPTIONS_H_

#include <cstdint>
#include <string>

namespace zedvarn {

// Worker processes at most; the default is one a processor.
constexpr int kMaximumWorkers = 4096;

struct ResponderOptions {
  // --bind HOST:PORT, split; both empty when not given. An IPv6 host is
  // written in brackets on the command line and kept without them.
  std::string bindHost;
  std::string bindPort;
  // --unix PATH; empty when not given.
  std::string unixPath;
  // --mode MODE: the --unix socket's permission bits; -1: the umask's.
  int socketMode = -1;
  // --user USER, --group GROUP: the --unix socket's owner, and the user
  // the workers run as when started as root; empty when not given.
  std::string user;
  std::string group;
  // --workers N (also --children N): worker processes; 0 is one for each
  // processor.
  int workers = 0;
  // --header-timeout SECONDS: how long a request's head may take.
  std::uint32_t headerTimeoutMs = 10000;
  // --graceful-timeout SECONDS: what the requests in flight get at a stop.
  std::uint32_t gracefulTimeoutMs = 30000;
  bool help = false;
  bool version = false;
};

// Reads the arguments after argument zero. Returns false with a message for
// the user in `*problem` when they cannot be used.
bool parseResponderOptions(int argumentCount, char** arguments,
                           ResponderOptions* options, std::string* problem);

// The text that --help prints.
extern const char kResponderUsage[];

}  // namespace zedvarn

#endif  // ZEDVARN_FCGI_OPTIONS_H_
