// The checker's run: the command line, the file read by parseConfiguration
// exactly as the gateway reads it, then one line per finding on standard
// output. Every line starts with the file's name, and with the line number
// when it is about one line; the gateway's own lines follow that prefix
// letter for letter, as the web server's error log would show them for a
// gateway started as "zedvarn".

#include "check/checker.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "check/route_probe.h"
#include "config/configuration_file.h"
#include "config/link_options.h"
#include "config/link_table.h"
#include "diag/messages.h"
#include "diag/out_of_memory.h"
#include "diag/report.h"
#include "diag/text_format.h"
#include "link/connection.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "util/ascii.h"

#ifndef ZEDVARN_VERSION
#define ZEDVARN_VERSION "unknown"
#endif

namespace zedvarn {
namespace {

constexpr char kCheckerName[] = "zedvarn-check";
// The name the gateway's lines carry here; in a web server's log they carry
// the name the server started it by.
constexpr char kGatewayName[] = "zedvarn";
constexpr std::uint32_t kDefaultConnectTimeoutMs = 3000;

constexpr char kUsage[] =
    "Usage: zedvarn-check [--path PATH_INFO]... [--connect] [--timeout "
    "SECONDS]\n"
    "                     [FILE | DIRECTORY]\n";

void printOut(std::string_view text) { writeOutput(text.data(), text.size()); }

void printError(std::string_view text) { writeError(text.data(), text.size()); }

int appendTo(void* context, const void* bytes, std::size_t count) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(bytes),
                                             count);
  return 0;
}

// A sink that appends to `text`.
ByteSink sinkInto(std::string* text) { return ByteSink{appendTo, text}; }

int toStandardError(void*, const void* bytes, std::size_t count) {
  return writeError(bytes, count);
}

// Where memory runs out: the gateway's error 1 line after the file's name
// (`context`, a std::string), as for a file that cannot be read, or the
// checker's own line while no file is named yet; then the status of a
// check that cannot run. Takes no heap memory.
void reportOutOfMemory(void* context) {
  const std::string* label = static_cast<const std::string*>(context);
  ByteSink errors{toStandardError, nullptr};
  if (label != nullptr) {
    writeError(label->data(), label->size());
    writeError(": ", 2);
    writeErrorLine(errors, kGatewayName, errorOutcome(kErrorOutOfMemory));
  } else {
    writeErrorLine(errors, kCheckerName, errorOutcome(kErrorOutOfMemory));
  }
  endProcess(kCheckCannotRun);
}

// Running out of memory is reported for `label` while this lives.
class OutOfMemoryReport {
 public:
  explicit OutOfMemoryReport(std::string* label) {
    setOutOfMemoryHandler(reportOutOfMemory, label);
  }
  ~OutOfMemoryReport() { setOutOfMemoryHandler(reportOutOfMemory, nullptr); }
  OutOfMemoryReport(const OutOfMemoryReport&) = delete;
  OutOfMemoryReport& operator=(const OutOfMemoryReport&) = delete;
};

// Outside text as the gateway's lines show it: control bytes as \xHH, so
// that a file cannot write to the terminal through the checker either.
std::string shown(std::string_view text) {
  std::string escaped;
  TextOutput out = makeTextOutput(sinkInto(&escaped), Escaping::kControl);
  textEscaped(&out, TextView(text.data(), text.size()));
  textFlush(&out);
  return escaped;
}

// Milliseconds as the file writes seconds: "3", "0.25", "0.001".
std::string seconds(std::uint32_t milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  std::uint32_t fraction = milliseconds % 1000;
  if (fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text;
}

std::string dotted(std::uint32_t address) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// What follows the path on a route line: how its server is reached.
std::string endpoint(const Link& link) {
  if (link.protocol == kProtocolTcp) {
    return "tcp " + shown(link.host) + " " + std::to_string(link.port);
  }
  if (link.protocol == kProtocolUnix) {
    return "unix " + shown(link.host);
  }
  return "protocol " + std::to_string(link.protocol);
}

std::string optionsText(const Link& link) {
  std::string text;
  for (std::size_t i = 0; i < kLinkOptionCount; ++i) {
    const LinkOptionRow& row = kLinkOptionRows[i];
    text +=
        std::string(" ") + row.name + "=" + seconds(link.options.*row.field);
  }
  return text;
}

bool isDefaultRoute(const Link& link) {
  return std::strcmp(link.path, "*") == 0;
}

// A web server's PATH_INFO is empty (the default route's) or starts with
// "/", so it never reaches a route whose path does not; a request from
// elsewhere with that very PATH_INFO does.
bool reachedByNoWebServer(const Link& link) {
  return !isDefaultRoute(link) && link.path[0] != '/';
}

struct Options {
  const char* location = nullptr;
  std::vector<const char*> paths;
  bool connect = false;
  std::uint32_t timeoutMs = kDefaultConnectTimeoutMs;
};

struct Check {
  std::string label;  // the file as named on every line
  int warnings = 0;
};

void printWarning(void* context, const ConfigurationWarning& warning) {
  Check* check = static_cast<Check*>(context);
  ++check->warnings;
  std::string line = check->label + ":" + std::to_string(warning.line) + ": ";
  writeWarningLine(sinkInto(&line), kGatewayName, warning.code,
                   warning.arguments[0], warning.arguments[1]);
  printOut(line);
}

// `text` in lines of at most 78 columns, each after `indent`.
std::string wrapped(std::string_view text, std::string_view indent) {
  constexpr std::size_t kWidth = 78;
  std::string lines;
  std::string line(indent);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view word = text.substr(start, end - start);
    if (line.size() > indent.size() && line.size() + 1 + word.size() > kWidth) {
      lines += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) {
      line += ' ';
    }
    line += word;
    start = end + 1;
  }
  return lines + line + "\n";
}

void printHelp() {
  std::string text = kUsage;
  text +=
      "Reads FILE, or zedvarn.cnf in DIRECTORY or in the current directory,\n"
      "exactly as the gateway reads it, prints the gateway's warnings, then\n"
      "what the gateway will do: its switches, and its routes in file order.\n"
      "\n"
      "  --path PATH_INFO   say which route a request with this PATH_INFO "
      "takes\n"
      "  --connect          try to connect to the server of every route\n"
      "  --timeout SECONDS  time limit of each --connect attempt (default 3)\n"
      "  --version          print the version\n"
      "  --help             print this help\n"
      "\n"
      "Link options (name=SECONDS after a link's port, or a statement of the\n"
      "same name for every link):\n";
  for (std::size_t i = 0; i < kLinkOptionCount; ++i) {
    text += std::string("  ") + kLinkOptionRows[i].name + "=SECONDS\n";
    text += wrapped(kLinkOptionRows[i].help, "      ");
  }
  text +=
      "\n"
      "Exit status: 0 nothing found; 1 warnings, unused routes, routes that\n"
      "always fail, no route at all, error 8 for a --path, or a server not\n"
      "reachable; 2 the file cannot be read or does not fit in memory, or\n"
      "the command line is wrong.\n";
  printOut(text);
}

int usageError(const std::string& problem) {
  printError(std::string(kCheckerName) + ": " + problem + "\n" + kUsage);
  return kCheckCannotRun;
}

// Returns -1 to go on, or the exit status to end with at once.
int parseCommandLine(int argumentCount, char** arguments, Options* options) {
  bool optionsEnded = false;
  for (int i = 1; i < argumentCount; ++i) {
    std::string_view argument = arguments[i];
    if (optionsEnded || argument.empty() || argument[0] != '-' ||
        argument == "-") {
      if (options->location != nullptr) {
        return usageError("more than one file named");
      }
      options->location = arguments[i];
      continue;
    }
    std::string_view name = argument;
    const char* value = nullptr;
    std::size_t equals = argument.find('=');
    if (argument.substr(0, 2) == "--" && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = arguments[i] + equals + 1;
    }
    bool takesValue = name == "--path" || name == "--timeout";
    if (takesValue && value == nullptr) {
      if (i + 1 >= argumentCount) {
        return usageError(std::string(name) + " needs a value");
      }
      value = arguments[++i];
    } else if (!takesValue && value != nullptr) {
      return usageError(std::string(name) + " takes no value");
    }
    if (name == "--") {
      optionsEnded = true;
    } else if (name == "--help") {
      printHelp();
      return kCheckClean;
    } else if (name == "--version") {
      printOut(std::string(kCheckerName) + " " + ZEDVARN_VERSION + "\n");
      return kCheckClean;
    } else if (name == "--connect") {
      options->connect = true;
    } else if (name == "--path") {
      options->paths.push_back(value);
    } else if (name == "--timeout") {
      if (!parseSeconds(value, &options->timeoutMs) ||
          options->timeoutMs == 0) {
        return usageError("--timeout needs seconds above 0, at most " +
                          std::to_string(kMaxSeconds) + ", not '" +
                          shown(value) + "'");
      }
    } else {
      return usageError("unknown option " + std::string(argument));
    }
  }
  return -1;
}

// Where the configuration is: the file, and the directory the gateway
// would run in to read it (empty: the current one).
struct ConfigurationPlace {
  std::string path;
  std::string directory;
  bool namedFile;  // FILE was given, rather than a directory or nothing
};

// FILE as given, or zedvarn.cnf in a directory.
ConfigurationPlace configurationPlace(const char* location) {
  if (location == nullptr) {
    return {kConfigurationFileName, "", false};
  }
  std::error_code ignored;
  std::string path = location;
  if (std::filesystem::is_directory(location, ignored)) {
    if (path.back() != '/') {
      path += '/';
    }
    return {path + kConfigurationFileName, location, false};
  }
  std::size_t slash = path.rfind('/');
  return {path, slash == std::string::npos ? "" : path.substr(0, slash + 1),
          true};
}

// A route of the table, with the earliest link that serves the same
// requests: the route the gateway takes for them. Any other is only reached
// by failing over.
struct Route {
  const Link* link;
  const Link* first;
};

// Every link in file order; one pass, the paths keyed with ASCII letters
// folded, as findLink compares them.
std::vector<Route> routesOf(const LinkTable& links) {
  std::unordered_map<std::string, const Link*> firsts;
  std::vector<Route> routes;
  for (const Link* link = links.first; link != nullptr; link = link->next) {
    // The default route's key is its "*", which no other path folds to.
    std::string key = link->path;
    for (char& byte : key) {
      byte = static_cast<char>(foldAsciiCase(static_cast<unsigned char>(byte)));
    }
    routes.push_back({link, firsts.emplace(key, link).first->second});
  }
  return routes;
}

// Why every request that reaches the link fails before its server is
// asked, as the gateway finds out: a socket path too long (error 4), a host
// that is no address and no name (error 6), port 0 (error 4 once the host
// resolves). Empty when nothing says so before a connection is tried.
std::string whyItAlwaysFails(const Link& link) {
  if (link.protocol == kProtocolUnix) {
    if (std::strlen(link.host) > longestLocalSocketPath()) {
      return "always fails: the socket path is longer than the " +
             std::to_string(longestLocalSocketPath()) +
             " bytes a socket address holds";
    }
    return "";
  }
  // Host names hold only letters, digits, '-' and '.' (hosts(5)): no
  // resolver has an address for one with these in it.
  unsigned char address[16];
  if (link.protocol == kProtocolTcp &&
      std::strpbrk(link.host, ":[]") != nullptr &&
      !ipv6HostAddress(link.host, address)) {
    return "always fails: a host with ':', '[' or ']' must be an IPv6 "
           "address, bare or in brackets, without a port";
  }
  // Port 0 is never listened on: asking for it gets a port of the system's
  // choice.
  if (link.protocol == kProtocolTcp && link.port == 0) {
    return "always fails: no server listens on port 0";
  }
  return "";
}

bool isUnused(const Configuration& configuration, const Route& route) {
  return reachedByNoWebServer(*route.link) ||
         (configuration.failover == 0 && route.first != route.link);
}

// The settings, then every route; returns the number of findings.
int printRoutes(const Check& check, const Configuration& configuration,
                const std::vector<Route>& table) {
  int findings = 0;
  const std::string& label = check.label;
  auto onOff = [](int value) { return value != 0 ? "on" : "off"; };
  printOut(label + ": debug " + onOff(configuration.settings.debugEnabled) +
           "\n");
  printOut(label + ": terseErrors " +
           onOff(configuration.settings.terseErrors) + "\n");
  printOut(label + ": failover " + onOff(configuration.failover) + "\n");
  // Shown only when on: a file without the word is reported as always.
  if (configuration.settings.traceRequestId != 0) {
    printOut(label + ": traceRequestId on\n");
  }
  for (std::size_t i = 0; i < kLinkOptionCount; ++i) {
    const LinkOptionRow& row = kLinkOptionRows[i];
    printOut(label + ": " + row.name + " " +
             seconds(configuration.linkDefaults.*row.field) + "\n");
  }

  const Link* defaultRoute = nullptr;
  for (const Route& route : table) {
    const Link* link = route.link;
    const Link* first = route.first;
    std::string line = label + ":" + std::to_string(link->line) + ": route " +
                       shown(link->path) + " " + endpoint(*link) +
                       optionsText(*link);
    std::string note;
    if (reachedByNoWebServer(*link)) {
      note =
          "never reached from a web server: its PATH_INFO is empty or "
          "starts with /";
    } else if (first != link) {
      note = configuration.failover == 0
                 ? "never used: line " + std::to_string(first->line) +
                       " comes first and failover is off"
                 : "failover for line " + std::to_string(first->line);
    } else if (isDefaultRoute(*link)) {
      defaultRoute = link;
      note = "default route";
    }
    if (isUnused(configuration, route)) {
      ++findings;
    } else if (std::string failure = whyItAlwaysFails(*link);
               !failure.empty()) {
      ++findings;
      note += (note.empty() ? "" : "; ") + failure;
    }
    if (!note.empty()) {
      line += " (" + note + ")";
    }
    printOut(line + "\n");
  }
  if (table.empty()) {
    ++findings;
    printOut(label + ": no routes: every request gets error 8\n");
  } else if (defaultRoute != nullptr) {
    printOut(label + ": default route: line " +
             std::to_string(defaultRoute->line) + "\n");
  } else {
    printOut(label + ": no default route: a path without a route gets " +
             "error 8\n");
  }
  return findings;
}

// One line for each PATH_INFO; returns the number that get error 8.
int printPaths(const Check& check, const Configuration& configuration,
               const std::vector<const char*>& paths) {
  int findings = 0;
  for (const char* path : paths) {
    std::string line = check.label + ": path '" + shown(path) + "': ";
    const Link* link = findLink(configuration.links, path);
    if (link == nullptr) {
      ++findings;
      writeErrorLine(sinkInto(&line), kGatewayName,
                     errorOutcome(kErrorNoLink, path));
      printOut(line);
      continue;
    }
    line += "line " + std::to_string(link->line) + ", " + shown(link->path) +
            " " + endpoint(*link);
    if (configuration.failover != 0) {
      for (const Link* next = findNextLink(link); next != nullptr;
           next = findNextLink(next)) {
        line += ", then line " + std::to_string(next->line) + ", " +
                endpoint(*next);
      }
    }
    printOut(line + "\n");
  }
  return findings;
}

std::string systemError(int error) {
  return "errno " + std::to_string(error) + ": " + std::strerror(error);
}

// One line for each route that can be used; returns the number not
// reachable.
int printConnections(const Check& check, const Configuration& configuration,
                     const std::vector<Route>& table, std::uint32_t timeoutMs) {
  std::vector<const Link*> links;
  std::vector<std::uint32_t> timeouts;
  for (const Route& route : table) {
    if (isUnused(configuration, route)) {
      continue;
    }
    const Link* link = route.link;
    // A route's own time-out, when shorter, is what the gateway allows.
    std::uint32_t own = link->options.connectTimeoutMs;
    links.push_back(link);
    timeouts.push_back(own != 0 && own < timeoutMs ? own : timeoutMs);
  }
  std::vector<ProbeResult> results = probeRoutes(links, timeouts);
  int findings = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& link = *links[i];
    const ProbeResult& result = results[i];
    std::string line = check.label + ":" + std::to_string(link.line) +
                       ": connect " + shown(link.host);
    if (result.host != link.host) {
      line.append(" (").append(shown(result.host)).append(")");
    }
    line.append(" ").append(std::to_string(link.port)).append(": ");
    switch (result.outcome) {
      case ProbeOutcome::kReachable:
        line += "reachable at " + (result.family == AddressFamily::kIpv4
                                       ? dotted(result.address)
                                       : shown(result.host));
        break;
      case ProbeOutcome::kRefused:
        line += "refused, " + systemError(result.error);
        break;
      case ProbeOutcome::kTimedOut:
        line += "timed out";
        line += result.error != 0 ? ", " + systemError(result.error)
                                  : " after " + seconds(timeouts[i]) + " s";
        break;
      case ProbeOutcome::kNotResolved:
        line += "not resolved";
        break;
      case ProbeOutcome::kNoLocalName:
        line += "not resolved: this machine has no host name";
        break;
      case ProbeOutcome::kNoSocket:
        line += "no socket, " + systemError(result.error);
        break;
      case ProbeOutcome::kFailed:
        line += "failed, " + systemError(result.error);
        break;
    }
    if (result.outcome != ProbeOutcome::kReachable) {
      ++findings;
    }
    printOut(line + "\n");
  }
  return findings;
}

}  // namespace

int runCheck(int argumentCount, char** arguments) {
  setOutOfMemoryHandler(reportOutOfMemory, nullptr);
  Options options;
  int ended = parseCommandLine(argumentCount, arguments, &options);
  if (ended >= 0) {
    return ended;
  }

  Check check;
  ConfigurationPlace place = configurationPlace(options.location);
  check.label = shown(place.path);
  OutOfMemoryReport outOfMemory(&check.label);
  FileContents file;
  if (!readWholeFile(place.path.c_str(), &file)) {
    // The gateway names zedvarn.cnf; a file of another name is named as
    // given.
    std::string line = check.label + ": ";
    writeErrorLine(sinkInto(&line), kGatewayName,
                   errorOutcome(kErrorConfigurationUnreadable,
                                place.namedFile ? place.path.c_str()
                                                : kConfigurationFileName));
    if (options.location == nullptr) {
      // The gateway's file is where it runs, seldom where the checker is
      // started.
      line += std::string(kCheckerName) +
              ": name the file or its directory, as in: " + kCheckerName +
              " /usr/lib/cgi-bin\n";
    }
    printError(line);
    return kCheckCannotRun;
  }

  const Configuration* configuration =
      parseConfiguration(TextView(file.data, file.size), printWarning, &check);
  std::vector<Route> table = routesOf(*configuration->links);
  int findings = check.warnings;
  findings += printRoutes(check, *configuration, table);
  findings += printPaths(check, *configuration, options.paths);
  if (options.connect) {
    // A relative socket path is the gateway's, which runs in the
    // configuration's directory.
    if (!place.directory.empty()) {
      std::error_code failed;
      std::filesystem::current_path(place.directory, failed);
      if (failed) {
        printError(std::string(kCheckerName) + ": cannot change to " +
                   shown(place.directory) + ": " + failed.message() + "\n");
        return kCheckCannotRun;
      }
    }
    findings +=
        printConnections(check, *configuration, table, options.timeoutMs);
  }
  return findings == 0 ? kCheckClean : kCheckFindings;
}

}  // namespace zedvarn
