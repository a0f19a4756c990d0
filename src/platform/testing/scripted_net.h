// A scripted stand-in for the socket layer, linked into tests in place of
// the real one: sends answer as the test says and record what they were
// given. Nothing here opens a socket.

#ifndef ZEDVARN_PLATFORM_TESTING_SCRIPTED_NET_H_
#define ZEDVARN_PLATFORM_TESTING_SCRIPTED_NET_H_

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

namespace zedvarn::testing {

// What one send answers: take up to `take` bytes, or fail with `error` when
// `take` is -1.
struct ScriptedSend {
  long take;
  int error;
};

inline constexpr long kTakeAll = LONG_MAX;

struct SendCall {
  std::size_t offered;  // bytes the caller asked to send
  std::string taken;    // bytes the fake took
};

// Forgets the script and the record. Sends beyond the script take all.
void resetScriptedNet();
void scriptSends(std::vector<ScriptedSend> sends);
const std::vector<SendCall>& sendCalls();
std::string allSentBytes();

}  // namespace zedvarn::testing

#endif  // ZEDVARN_PLATFORM_TESTING_SCRIPTED_NET_H_
