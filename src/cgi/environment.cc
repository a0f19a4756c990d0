// Building and searching the environment list.

#include "cgi/environment.h"

#include "util/ascii.h"

namespace zedvarn {

EnvironmentList processEnvironment;

EnvironmentList makeEnvironmentList(char** environment) {
  EnvironmentList list;
  if (environment == nullptr) {
    return list;
  }
  std::size_t count = 0;
  while (environment[count] != nullptr) {
    ++count;
  }
  list.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (environment[i][0] != '=') {
      list.entries.emplace_back(environment[i]);
    }
  }
  return list;
}

std::optional<std::string_view> lookupEnvironment(const EnvironmentList& list,
                                                  std::string_view name) {
  for (std::string_view entry : list.entries) {
    std::size_t equals = entry.find('=');
    if (equals != std::string_view::npos &&
        equalsIgnoringAsciiCase(entry.substr(0, equals), name)) {
      return entry.substr(equals + 1);
    }
  }
  return std::nullopt;
}

}  // namespace zedvarn
