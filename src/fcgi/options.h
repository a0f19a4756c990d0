// The responder's command line: where it listens and how many requests it
// runs at once.

#ifndef ZEDVARN_FCGI_OPTIONS_H_
#define ZEDVARN_FCGI_OPTIONS_H_

#include <string>

namespace zedvarn {

// Requests in flight when --children is not given.
constexpr int kDefaultChildren = 16;
constexpr int kMaximumChildren = 4096;

struct ResponderOptions {
  // --bind HOST:PORT, split; both empty when not given. An IPv6 host is
  // written in brackets on the command line and kept without them.
  std::string bindHost;
  std::string bindPort;
  // --unix PATH; empty when not given.
  std::string unixPath;
  // --children N: worker processes, each running one request at a time.
  int children = kDefaultChildren;
  bool help = false;
};

// Reads the arguments after argument zero. Returns false with a message for
// the user in `*problem` when they cannot be used.
bool parseResponderOptions(int argumentCount, char** arguments,
                           ResponderOptions* options, std::string* problem);

// The text that --help prints.
extern const char kResponderUsage[];

}  // namespace zedvarn

#endif  // ZEDVARN_FCGI_OPTIONS_H_
