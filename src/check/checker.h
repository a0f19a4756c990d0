// zedvarn-check: reads a configuration file with the gateway's own reader
// and says what the gateway will make of it.

#ifndef ZEDVARN_CHECK_CHECKER_H_
#define ZEDVARN_CHECK_CHECKER_H_

namespace zedvarn {

// Exit statuses, for scripts.
inline constexpr int kCheckClean = 0;      // nothing to report
inline constexpr int kCheckFindings = 1;   // warnings, unused routes, no
                                           // route, error 8 for a --path, or
                                           // an unreachable route
inline constexpr int kCheckCannotRun = 2;  // the file cannot be read or
                                           // does not fit in memory, or the
                                           // command line is wrong

// The whole run, from the command line; returns the exit status.
int runCheck(int argumentCount, char** arguments);

}  // namespace zedvarn

#endif  // ZEDVARN_CHECK_CHECKER_H_
