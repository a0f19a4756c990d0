// The working directory from GetCurrentDirectoryA, in the ANSI code page.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/directory.h"

namespace zedvarn {

// GetCurrentDirectoryA gives the length without the terminator when the path
// fits, the size it would need when it does not, and 0 on failure.
bool currentDirectory(char* buffer, std::size_t size) {
  if (size == 0) {
    return false;
  }
  DWORD room = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  DWORD length = GetCurrentDirectoryA(room, buffer);
  if (length == 0 || length >= room) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

const char* fileNameOf(const char* path) {
  const char* name = path;
  for (const char* next = path; *next != '\0'; ++next) {
    if (*next == '/' || *next == '\\') {
      name = next + 1;
    }
  }
  return name;
}

}  // namespace zedvarn
