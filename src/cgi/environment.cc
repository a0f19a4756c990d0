// Building and searching the environment list.

#include "cgi/environment.h"

#include "util/ascii.h"

namespace zedvarn {

EnvironmentList makeEnvironmentList(char** environment) {
  if (environment == nullptr) {
    return {nullptr, 0};
  }
  size_t given = 0;
  while (environment[given] != nullptr) {
    ++given;
  }
  // Room for every entry, dropped ones included, so count may stay below the array's size.
  TextView* entries = new TextView[given];
  size_t count = 0;
  for (size_t i = 0; i < given; ++i) {
    if (environment[i][0] != '=') {
      entries[count++] = TextView(environment[i]);
    }
  }
  return {entries, count};
}

void freeEnvironmentList(EnvironmentList* list) {
  // Frees the array alone; the texts its entries view are left as they are.
  delete[] list->entries;
  *list = {nullptr, 0};
}

const char* lookupEnvironment(const EnvironmentList& list, TextView name) {
  for (size_t i = 0; i < list.count; ++i) {
    TextView entry = list.entries[i];
    size_t equals = entry.find('=');
    // An entry without "=" never matches, so a bare CONTENT_LENGTH counts as unset.
    if (equals != TextView::npos &&
        equalsIgnoringAsciiCase(entry.substr(0, equals), name)) {
      // For "X=a=b", equals is 1 and the result points at "a=b".
      return entry.data() + equals + 1;
    }
  }
  return nullptr;
}

}  // namespace zedvarn
