// The working directory from getcwd.

#include <unistd.h>

#include "platform/directory.h"

namespace zedvarn {

bool currentDirectory(char* buffer, std::size_t size) {
  return getcwd(buffer, size) != nullptr;
}

const char* fileNameOf(const char* path) {
  const char* name = path;
  for (const char* next = path; *next != '\0'; ++next) {
    if (*next == '/') {
      // For "/usr/bin/" this ends on the terminator, so a path with a trailing slash gives an
      // empty name.
      name = next + 1;
    }
  }
  return name;
}

}  // namespace zedvarn
