// For tests: one request served through serveRequest over strings and the
// scripted socket layer, with what it left behind.

#ifndef ZEDVARN_DRIVER_TESTING_SERVED_REQUEST_H_
#define ZEDVARN_DRIVER_TESTING_SERVED_REQUEST_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "driver/request.h"
#include "platform/testing/scripted_net.h"
#include "util/testing/string_streams.h"

namespace zedvarn::testing {

inline constexpr char kResponse[] = "Status: 200 OK\r\n\r\nok";

// A request's CGI variables as entries of its environment list; each entry
// a NUL-terminated text, as the list's lookups require.
class Environment {
 public:
  explicit Environment(std::vector<std::string> entries)
      : texts_(std::move(entries)) {
    for (const std::string& text : texts_) {
      views_.emplace_back(text.c_str());
    }
  }
  EnvironmentList list() const { return {views_.data(), views_.size()}; }

 private:
  std::vector<std::string> texts_;
  std::vector<TextView> views_;
};

// What one request left behind, with a failure written as the CGI program
// writes it.
struct Served {
  long code = 0;
  std::string output;
  std::string errors;
  std::string trace;            // each line without its time stamp, then "|"
  std::size_t bodyTaken = 0;    // bytes of the input that were read
  std::string sent;             // bytes the scripted server received
  int socketsOpen = 0;          // scripted sockets the request left open
  bool socketLeftOpen = false;  // to the caller, which closed it after that

  bool operator==(const Served& other) const = default;
};

// How the scripted socket layer answers one request.
struct Script {
  ScriptedHost host;
  std::vector<ScriptedSend> sends;
  std::vector<ScriptedReceive> receives;
};

// "app" resolves, connects, takes the stream and answers kResponse.
inline Script workingServer() {
  Script script;
  script.host.names = {{"app", 0x0100007F}};
  script.receives = {{kResponse, 0}};
  return script;
}

// A configuration made from `text`, its warnings dropped; freed with it.
class Configured {
 public:
  explicit Configured(const std::string& text)
      : configuration_(parseConfiguration(TextView(text.data(), text.size()),
                                          ignoreWarning, nullptr)) {}
  ~Configured() { deleteConfiguration(configuration_); }
  Configured(const Configured&) = delete;
  Configured& operator=(const Configured&) = delete;

  Configuration* get() const { return configuration_; }

 private:
  static void ignoreWarning(void*, const ConfigurationWarning&) {}

  Configuration* configuration_;
};

// Serves one request with the program name "/cgi-bin/zv", the environment
// `entries` and the body source `input`; a null `configuration` is read
// from the working directory. Writes to the output fail with
// `outputError` when it is not 0. With `leaveSocketOpen` the request
// leaves its server's socket to the caller (serverSocketLeftOpen), which
// closes it once it has counted the open sockets.
inline Served serve(const Configuration* configuration,
                    const std::vector<std::string>& entries,
                    const std::string& input, const Script& script,
                    int outputError = 0, bool leaveSocketOpen = false) {
  resetScriptedNet();
  scriptHost(script.host);
  scriptSends(script.sends);
  scriptReceives(script.receives);

  Environment environment(entries);
  StringSource body{input};
  StringSink output;
  output.failWith = outputError;
  StringSink errors;
  StringSink trace;
  Served served;
  SocketHandle leftOpen = kNoSocket;
  {
    Request request;
    if (leaveSocketOpen) {
      request.serverSocketLeftOpen = &leftOpen;
    }
    request.programName = "/cgi-bin/zv";
    request.environment = environment.list();
    request.streams = {body.source(), output.sink(), errors.sink()};
    request.configuration = configuration;
    request.traceSink = trace.sink();
    RequestOutcome outcome = serveRequest(&request);
    if (outcome.failed()) {
      writeRequestFailure(&request, outcome);
    }
    served.code = outcome.code;
  }
  served.output = output.bytes;
  served.errors = errors.bytes;
  // Trace lines begin with a time stamp of 24 characters and ": ".
  for (std::size_t start = 0; start < trace.bytes.size();) {
    std::size_t end = trace.bytes.find('\n', start);
    served.trace += trace.bytes.substr(start + 26, end - start - 26) + "|";
    start = end + 1;
  }
  served.bodyTaken = body.taken;
  served.sent = allSentBytes();
  served.socketsOpen = openSockets();
  served.socketLeftOpen = leftOpen != kNoSocket;
  if (served.socketLeftOpen) {
    closeSocket(leftOpen);
  }
  return served;
}

}  // namespace zedvarn::testing

#endif  // ZEDVARN_DRIVER_TESTING_SERVED_REQUEST_H_
