// zedvarn-fcgi: the gateway as a FastCGI responder. Worker processes run
// each request as the CGI program runs one, through the same core, on
// threads of their own.

#include <cstring>
#include <string>
#include <vector>

#include "config/configuration_file.h"
#include "diag/out_of_memory.h"
#include "diag/outcome.h"
#include "diag/report.h"
#include "fcgi/access_log.h"
#include "fcgi/configuration_cache.h"
#include "fcgi/listen_socket.h"
#include "fcgi/metrics.h"
#include "fcgi/metrics_endpoint.h"
#include "fcgi/options.h"
#include "fcgi/supervisor.h"
#include "fcgi/worker.h"
#include "platform/directory.h"
#include "platform/log_file.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/server_process.h"
#include "platform/standard_streams.h"

#ifndef ZEDVARN_VERSION
#define ZEDVARN_VERSION "1.0"
#endif

namespace {

const char* programName = "zedvarn-fcgi";

int toStandardError(void*, const void* bytes, std::size_t count) {
  return zedvarn::writeError(bytes, count);
}

constexpr zedvarn::ByteSink kStandardError{toStandardError, nullptr};

void say(const std::string& text) {
  std::string line = std::string(programName) + ": " + text + "\n";
  zedvarn::writeError(line.data(), line.size());
}

// A worker whose memory ran out ends; its supervisor starts another.
void endOutOfMemory(void*) {
  zedvarn::writeErrorLine(kStandardError, programName,
                          zedvarn::errorOutcome(zedvarn::kErrorOutOfMemory));
  zedvarn::endProcess(1);
}

// FCGI_WEB_SERVER_ADDRS: the addresses, separated by commas, of the web
// servers that may connect over TCP; false for one that is no address.
bool allowedPeers(std::vector<zedvarn::PeerAddress>* peers,
                  std::string* problem) {
  const char* list = std::getenv("FCGI_WEB_SERVER_ADDRS");
  if (list == nullptr) {
    return true;
  }
  std::string text = list;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string word = text.substr(start, end - start);
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t") + 1);
    if (!word.empty()) {
      zedvarn::PeerAddress address;
      if (!zedvarn::parsePeerAddress(word.c_str(), &address)) {
        *problem = "FCGI_WEB_SERVER_ADDRS holds '" + word +
                   "', which is no IP address";
        return false;
      }
      peers->push_back(address);
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argumentCount, char** arguments) {
  // Standard streams that a parent left closed are taken before anything
  // is opened, so that no socket becomes "standard error"; standard input
  // may be the listening socket and is left as it is.
  zedvarn::prepareProcess();
  if (argumentCount > 0 && arguments[0] != nullptr && arguments[0][0] != '\0') {
    programName = arguments[0];
  }
  zedvarn::setOutOfMemoryHandler(endOutOfMemory, nullptr);

  zedvarn::ResponderOptions options;
  std::string problem;
  if (!zedvarn::parseResponderOptions(argumentCount, arguments, &options,
                                      &problem)) {
    std::string text = std::string(programName) + ": " + problem + "\n" +
                       zedvarn::kResponderUsage;
    zedvarn::writeError(text.data(), text.size());
    return 2;
  }
  if (options.help) {
    zedvarn::writeOutput(zedvarn::kResponderUsage,
                         std::strlen(zedvarn::kResponderUsage));
    return 0;
  }
  if (options.version) {
    std::string text = std::string("zedvarn-fcgi ") + ZEDVARN_VERSION + "\n";
    zedvarn::writeOutput(text.data(), text.size());
    return 0;
  }

  zedvarn::blockServerSignals();
  zedvarn::startSocketLayer(1, 1);
  long descriptors = zedvarn::raiseDescriptorLimit();
  zedvarn::ServiceAccount account;
  std::vector<zedvarn::PeerAddress> peers;
  zedvarn::ListenSocket listener;
  if (!zedvarn::resolveAccount(options, &account, &problem) ||
      !allowedPeers(&peers, &problem) ||
      !zedvarn::openListenSocket(options, account, &listener, &problem)) {
    say(problem);
    return 2;
  }
  bool dropToAccount = zedvarn::runningAsRoot() && account.user >= 0;
  zedvarn::fcgi::MetricsEndpoint metrics;
  if (!options.metrics.empty() && !metrics.open(options.metrics, &problem)) {
    say(problem);
    return 2;
  }
  zedvarn::fcgi::AccessLog accessLog;
  if (!options.accessLog.empty()) {
    int error = 0;
    accessLog.descriptor =
        zedvarn::openLogFile(options.accessLog.c_str(), &error);
    if (accessLog.descriptor < 0) {
      say("cannot open the access log '" + options.accessLog +
          "': " + zedvarn::systemErrorText(error));
      return 2;
    }
    accessLog.format = options.accessLogJson
                           ? zedvarn::fcgi::AccessLogFormat::kJson
                           : zedvarn::fcgi::AccessLogFormat::kText;
    accessLog.stream = zedvarn::logIsStream(accessLog.descriptor);
    accessLog.complaints = zedvarn::openLogFile("-", &error);  // stderr
    accessLog.complaintsStream = zedvarn::logIsStream(accessLog.complaints);
    accessLog.complaint = std::string(programName) +
                          ": cannot write the access log '" +
                          options.accessLog + "': ";
  }
  // Shared with the workers, which count into it.
  zedvarn::fcgi::MetricsBoard* board = zedvarn::fcgi::createSharedBoard();
  if (board == nullptr) {
    say("no shared memory for the metrics");
    return 2;
  }

  // Read once now, so that a responder started in the wrong directory says
  // so at once, and its warnings come before any request.
  zedvarn::fcgi::ConfigurationCache configurations(programName, kStandardError);
  if (configurations.current() == nullptr) {
    char directory[1024] = "";
    zedvarn::currentDirectory(directory, sizeof directory);
    say(std::string(zedvarn::kConfigurationFileName) + " cannot be read in '" +
        directory + "': every request ends with error 2 until it can");
  }

  zedvarn::fcgi::WorkerSettings worker;
  worker.listener = listener.socket;
  worker.context.programName = programName;
  worker.context.configurations = &configurations;
  worker.context.log = kStandardError;
  worker.context.maxConnections = descriptors;
  worker.context.headerTimeoutMs = options.headerTimeoutMs;
  worker.context.metrics = board;
  worker.context.accessLog = accessLog.descriptor >= 0 ? &accessLog : nullptr;
  worker.context.maxInFlight = options.maxInFlight;
  worker.gracefulTimeoutMs = options.gracefulTimeoutMs;
  worker.allowedPeers = peers;

  zedvarn::fcgi::SupervisorSettings supervisor;
  supervisor.workers =
      options.workers > 0 ? options.workers : zedvarn::processorCount();
  worker.sharedListener = supervisor.workers > 1;
  supervisor.programName = programName;
  supervisor.log = kStandardError;
  supervisor.gracefulTimeoutMs = options.gracefulTimeoutMs;
  supervisor.board = board;
  supervisor.metrics = options.metrics.empty() ? nullptr : &metrics;
  supervisor.listener = listener.socket;
  // A reload opens the access log anew for the new workers, so that it
  // can be rotated: rename it, then SIGHUP. The old workers write to the
  // old file until they end.
  supervisor.beforeReload = [&]() {
    if (accessLog.descriptor < 0) {
      return;
    }
    int error =
        zedvarn::reopenLogFile(accessLog.descriptor, options.accessLog.c_str());
    if (error != 0) {
      say("cannot open the access log '" + options.accessLog +
          "' again, and goes on with the old one: " +
          zedvarn::systemErrorText(error));
    }
  };
  supervisor.runWorker = [&](zedvarn::SocketHandle channel) {
    worker.channel = channel;
    if (dropToAccount) {
      int error = zedvarn::dropPrivileges(options.user.c_str(), account.user,
                                          account.group);
      if (error != 0) {
        say("cannot run as '" + options.user +
            "': " + zedvarn::systemErrorText(error));
        return 1;
      }
    }
    return zedvarn::fcgi::runWorker(worker);
  };
  int status = zedvarn::fcgi::runSupervisor(supervisor);
  zedvarn::closeSocket(listener.socket);
  zedvarn::removeOwnedSocket(listener);
  return status;
}
