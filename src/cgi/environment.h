// The environment list: the CGI variables as the process was given them.

#ifndef ZEDVARN_CGI_ENVIRONMENT_H_
#define ZEDVARN_CGI_ENVIRONMENT_H_

#include <optional>
#include <string_view>
#include <vector>

namespace zedvarn {

// Entries in the environment's own order, each normally name=value. Every
// entry views a NUL-terminated text of the process environment, so a value
// taken from its end can be handed on as a C string.
struct EnvironmentList {
  std::vector<std::string_view> entries;
};

// The list from the null-terminated array the start-up provides; entries
// that begin with "=" are not part of it.
EnvironmentList makeEnvironmentList(char** environment);

// The value of the first entry whose name (the text before its first "=")
// equals `name` ignoring ASCII case; nothing when no entry has that name.
std::optional<std::string_view> lookupEnvironment(const EnvironmentList& list,
                                                  std::string_view name);

// The environment of this run, set by runRequest first thing; read by the
// error page.
extern EnvironmentList processEnvironment;

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_ENVIRONMENT_H_
