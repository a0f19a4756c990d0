// The working directory from getcwd.

#include <unistd.h>

#include "platform/directory.h"

namespace zedvarn {

bool currentDirectory(char* buffer, size_t size) {
  return getcwd(buffer, size) != nullptr;
}

}  // namespace zedvarn
