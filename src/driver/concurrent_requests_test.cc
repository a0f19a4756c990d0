// Requests on several threads at once through serveRequest, against a real
// application server on the loopback: each gets its own answer, whole, and
// the errors of some leave the others alone. Linked with the real socket
// layer, in an executable of its own.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "driver/request.h"
#include "platform/net.h"
#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

// recv may hand over fewer bytes than asked for, so the loop moves the pointer on until the count
// is met. An end of stream (0) and an error (-1) both give false. A count of zero succeeds without
// a call to recv, which is how an empty field passes.
bool readExactly(int socket, char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t received = recv(socket, bytes, count, 0);
    if (received <= 0) {
      return false;
    }
    bytes += received;
    count -= static_cast<std::size_t>(received);
  }
  return true;
}

// A field is a four-byte length, highest byte first, and then that many bytes: 0, 1, 0x86, 0xa0
// means 65536 + 34464 = 100000. The length bytes are unsigned because a signed 0x86 would turn
// negative before the shift.
bool readField(int socket, std::string* field) {
  unsigned char length[4];
  if (!readExactly(socket, reinterpret_cast<char*>(length), 4)) {
    return false;
  }
  field->resize((std::size_t{length[0]} << 24) | (length[1] << 16) |
                (length[2] << 8) | length[3]);
  return readExactly(socket, field->data(), field->size());
}

// Reads one request stream and answers with its PATH_INFO and its body.
void answer(int socket) {
  char header[16];
  if (!readExactly(socket, header, sizeof header)) {
    close(socket);
    return;
  }
  // The last four of the sixteen header bytes count the name and value pairs that follow. The
  // first twelve are read past without a check.
  std::uint32_t keys =
      (std::uint32_t{static_cast<unsigned char>(header[12])} << 24) |
      (static_cast<unsigned char>(header[13]) << 16) |
      (static_cast<unsigned char>(header[14]) << 8) |
      static_cast<unsigned char>(header[15]);
  std::string pathInfo;
  std::string body;
  // Pairs of no interest are read as well, since only their lengths tell where the next one
  // starts. It also leaves no counted record unread at the close, which could reset the connection
  // and lose the answer.
  for (std::uint32_t i = 0; i < keys; ++i) {
    std::string name;
    std::string value;
    if (!readField(socket, &name) || !readField(socket, &value)) {
      close(socket);
      return;
    }
    if (name == "PATH_INFO") {
      pathInfo = value;
    } else if (name == "XGANTREL_CONTENT_DATA") {
      body = value;
    }
  }
  std::string response = "Status: 200 OK\r\n\r\n" + pathInfo + ":" + body;
  // Without MSG_NOSIGNAL, a peer that has already gone would raise SIGPIPE and end the whole test
  // process.
  send(socket, response.data(), response.size(), MSG_NOSIGNAL);
  close(socket);
}

// An application server on 127.0.0.1 that answers each connection on a
// thread of its own.
class EchoServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Listening
  // starts before the constructor returns, so a client may connect at once and wait in the queue
  // until the thread accepts it.
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address),
        0);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 128);
    thread_ = std::thread([this] {
      for (;;) {
        int connection = accept(listener_, nullptr, nullptr);
        // The flag is looked at after accept returns, because the destructor wakes a blocked
        // accept. A connection that slips in at that moment is closed unanswered.
        if (connection < 0 || stopping_) {
          if (connection >= 0) {
            close(connection);
          }
          return;
        }
        // Detached threads are never joined, so they may outlive the server object. They are given
        // only the socket number and touch none of its members.
        std::thread(answer, connection).detach();
      }
    });
  }
  ~EchoServer() {
    // The order matters: the flag is set before shutdown wakes the accept, and the listener is
    // closed only after the join, so that its number cannot be reused while the thread still
    // accepts on it.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }

 private:
  int listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A port on which nothing listens: bound, then closed.
int closedPort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  // From here a connect to the port is refused, as long as nothing else binds it in the meantime.
  close(probe);
  return ntohs(address.sin_port);
}

// The count includes ".", ".." and the descriptor that opendir itself uses. They are the same in
// each call, so only the difference between two counts means anything.
int openDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (directory != nullptr && readdir(directory) != nullptr) {
    ++count;
  }
  if (directory != nullptr) {
    closedir(directory);
  }
  return count;
}

struct Result {
  long code;
  std::string output;
  std::string errors;
};

// Everything but the configuration is local to the call, so threads share only that. The entries
// point into the two strings above them, which therefore have to outlive the request.
Result run(const Configuration* configuration, const std::string& pathInfo,
           const std::string& body, const std::string& announced) {
  std::string pathEntry = "PATH_INFO=" + pathInfo;
  std::string lengthEntry = "CONTENT_LENGTH=" + announced;
  const TextView entries[] = {pathEntry.c_str(), lengthEntry.c_str()};
  testing::StringSource input{body};
  testing::StringSink output;
  testing::StringSink errors;
  Request request;
  request.programName = "zv";
  request.environment = {entries, 2};
  request.streams = {input.source(), output.sink(), errors.sink()};
  request.configuration = configuration;
  RequestOutcome outcome = serveRequest(&request);
  if (outcome.failed()) {
    writeRequestFailure(&request, outcome);
  }
  return {outcome.code, output.bytes, errors.bytes};
}

TEST(ServeRequest, RequestsOnManyThreadsAtOnceKeepToThemselves) {
  startSocketLayer(1, 1);
  EchoServer server;
  std::string text = "link /echo tcp 127.0.0.1 " +
                     std::to_string(server.port()) + "\nlink /down tcp " +
                     "127.0.0.1 " + std::to_string(closedPort()) + "\n";
  Configuration* configuration = parseConfiguration(
      TextView(text.data(), text.size()),
      [](void*, const ConfigurationWarning&) {}, nullptr);
  // Taken once the listener is open and before any request, so the listener is in both counts and
  // only sockets left by requests make a difference.
  int descriptors = openDescriptors();

  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Length and letter vary so that mixed-up or cut answers show: thread 3 at i = 5 sends
        // "3-5" and 4985 times 'd', while i = 51 wraps round to 50847 - 50000 = 847 letters.
        std::string body =
            tag + std::string(static_cast<std::size_t>(i * 997 % 50000),
                              static_cast<char>('a' + t));
        Result result;
        bool right = false;
        // Of its 60 requests each thread has 30 echoed, 15 refused and 15 without a link, so
        // failures run alongside relays all the time.
        switch (i % 4) {
          case 0:
          case 1:
            result =
                run(configuration, "/echo", body, std::to_string(body.size()));
            right = result.code == 0 && result.errors.empty() &&
                    result.output == "Status: 200 OK\r\n\r\n/echo:" + body;
            break;
          case 2:
            result =
                run(configuration, "/down", body, std::to_string(body.size()));
            right = result.code == kErrorConnecting &&
                    result.output.rfind("Status: 503 Unavailable\n", 0) == 0;
            break;
          case 3:
            result = run(configuration, "/none/" + tag, "", "");
            right = result.code == kErrorNoLink &&
                    result.errors ==
                        "zv: error 8: No link found for path "
                        "info '/none/" +
                            tag + "'.\n";
            break;
        }
        if (!right) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // The server's own connections close after the answer; give them a
  // moment.
  for (int wait = 0; wait < 100 && openDescriptors() != descriptors; ++wait) {
    // At most 100 waits of 10 ms, so about a second, after which the check below decides.
    usleep(10000);
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  // Deleted only after the joins, since every thread routes by it.
  deleteConfiguration(configuration);
  stopSocketLayer();
}

}  // namespace
}  // namespace zedvarn
