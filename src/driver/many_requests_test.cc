// Hundreds of requests through serveRequest in one process: what a
// long-lived server does. POSIX only: it counts the process's descriptors
// and its heap.

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver/request.h"
#include "driver/testing/served_request.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEDVARN_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEDVARN_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(ZEDVARN_TEST_ADDRESS_SANITIZER)
// The sanitizer's own count of the heap in use; not every compiler ships
// its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zedvarn {
namespace {

using testing::Configured;
using testing::Script;
using testing::serve;
using testing::Served;
using testing::workingServer;

constexpr char kRoutes[] =
    "debug on\n"
    "link /app tcp app 9000\n"
    "link /nowhere tcp nowhere 9001\n"
    "link /local tcp - 9002\n"
    "link /unix unix /run/app.sock\n"
    "bogus word\n";

// One kind of request for the mix: its environment, its input and how the
// scripted server answers.
struct Kind {
  const char* name;
  long code;
  std::vector<std::string> entries;
  std::string input;
  Script script;
  int outputError = 0;
};

std::vector<Kind> everyWayARequestEnds() {
  Script noSocket = workingServer();
  noSocket.host.socketError = 24;
  Script refused = workingServer();
  refused.host.connectError = 111;
  Script noLocalName = workingServer();
  noLocalName.host.hasLocalName = false;
  Script sendFails = workingServer();
  sendFails.sends = {{-1, 104}};
  Script sendTakesNothing = workingServer();
  sendTakesNothing.sends = {{0, 0}};
  Script receiveFails = workingServer();
  receiveFails.receives = {{"Status: 200 OK\r\n\r\npart", 0}, {"", 104}};
  Script large = workingServer();
  large.receives = {{std::string(70000, 'r'), 0}};
  return {
      {"relayed",
       0,
       {"PATH_INFO=/app", "CONTENT_LENGTH=5"},
       "hello",
       workingServer()},
      {"relayed over unix", 0, {"PATH_INFO=/unix"}, "", workingServer()},
      {"large response", 0, {"PATH_INFO=/app"}, "", large},
      {"protocol without transaction",
       0,
       {"PATH_INFO=/odd"},
       "",
       workingServer()},
      {"body memory",
       kErrorOutOfMemory,
       {"PATH_INFO=/app", "CONTENT_LENGTH=4294967295"},
       "abc",
       workingServer()},
      {"no socket", kErrorCreatingSocket, {"PATH_INFO=/app"}, "", noSocket},
      {"refused",
       kErrorConnecting,
       {"PATH_INFO=/app", "CONTENT_LENGTH=2"},
       "xy",
       refused},
      {"unresolvable",
       kErrorResolvingHost,
       {"PATH_INFO=/nowhere"},
       "",
       workingServer()},
      {"no link",
       kErrorNoLink,
       {"PATH_INFO=/none", "CONTENT_LENGTH=3"},
       "abc",
       workingServer()},
      {"send fails", kErrorSending, {"PATH_INFO=/app"}, "", sendFails},
      {"receive fails", kErrorReceiving, {"PATH_INFO=/app"}, "", receiveFails},
      {"bad CONTENT_LENGTH",
       kErrorBadContentLength,
       {"PATH_INFO=/app", "CONTENT_LENGTH=-x"},
       "",
       workingServer()},
      {"no local name",
       kErrorLocalHostName,
       {"PATH_INFO=/local"},
       "",
       noLocalName},
      {"server took nothing",
       kErrorServerClosed,
       {"PATH_INFO=/app"},
       "",
       sendTakesNothing},
      {"short body",
       kErrorShortBody,
       {"PATH_INFO=/app", "CONTENT_LENGTH=10"},
       "four",
       workingServer()},
  };
}

int openDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) {
    return -1;
  }
  while (readdir(directory) != nullptr) {
    ++count;
  }
  closedir(directory);
  return count;
}

std::size_t heapInUse() {
#if defined(ZEDVARN_TEST_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A working directory of the test's own, for the requests that read
// "zedvarn.cnf" themselves; the one before comes back at the end.
class WorkingDirectory {
 public:
  WorkingDirectory() {
    char pattern[] = "/tmp/zedvarn-request-test-XXXXXX";
    path_ = mkdtemp(pattern);
    previous_ = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ~WorkingDirectory() {
    EXPECT_EQ(chdir(previous_), 0);
    free(previous_);
    removeConfiguration();
    rmdir(path_.c_str());
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  void writeConfiguration(const std::string& text) {
    std::FILE* file = std::fopen("zedvarn.cnf", "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  void removeConfiguration() { std::remove((path_ + "/zedvarn.cnf").c_str()); }

 private:
  std::string path_;
  char* previous_;
};

// Every way a request ends, mixed in turn, with a shared configuration and
// with one each request reads itself: each ends exactly as the first of its
// kind did, and afterwards no socket, descriptor or byte of the heap is
// left over.
TEST(ServeRequest, ManyRequestsInOneProcessLeaveNothingBehind) {
  WorkingDirectory directory;
  Configured shared(kRoutes);
  addLink(shared.get()->links, "/odd", 3, "x", 1);
  std::vector<Kind> kinds = everyWayARequestEnds();

  // The first of each kind, whose every byte the later ones must repeat.
  std::map<std::string, Served> first;
  auto round = [&] {
    for (const Kind& kind : kinds) {
      Served served =
          serve(shared.get(), kind.entries, kind.input, kind.script);
      EXPECT_EQ(served.code, kind.code) << kind.name;
      EXPECT_EQ(served.socketsOpen, 0) << kind.name;
      auto [known, isFirst] = first.emplace(kind.name, served);
      if (!isFirst) {
        EXPECT_EQ(served, known->second) << kind.name;
      }
    }
    // Read from the working directory: with warnings, and error 2 once
    // the file is gone.
    directory.writeConfiguration(kRoutes);
    Served read = serve(nullptr, {"PATH_INFO=/app"}, "", workingServer());
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.errors,
              "/cgi-bin/zv: warning 1: Invalid keyword 'bogus' in "
              "configuration file.\n");
    directory.removeConfiguration();
    Served missing = serve(nullptr, {"PATH_INFO=/app", "CONTENT_LENGTH=2"},
                           "xy", workingServer());
    EXPECT_EQ(missing.code, kErrorConfigurationUnreadable);
    EXPECT_EQ(missing.errors,
              "/cgi-bin/zv: error 2: Configuration file zedvarn.cnf not "
              "found or unreadable.\n");
    EXPECT_EQ(missing.bodyTaken, 2u);
  };

  // Two rounds warm up what the libraries and the scripted socket layer
  // keep for themselves.
  round();
  round();
  int descriptors = openDescriptors();
  std::size_t heap = heapInUse();
  for (int i = 0; i < 20; ++i) {
    round();
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(heapInUse(), heap);
  EXPECT_NE(first["relayed"].trace, "") << "debug on: each request traced";
  EXPECT_EQ(first["receive fails"].output.substr(0, 40),
            "Status: 200 OK\r\n\r\npartStatus: 500 Error\n");
}

}  // namespace
}  // namespace zedvarn
