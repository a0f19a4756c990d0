// The current working directory, and the syntax of paths.

#ifndef ZEDVARN_PLATFORM_DIRECTORY_H_
#define ZEDVARN_PLATFORM_DIRECTORY_H_

#include <cstddef>

namespace zedvarn {

// Writes the working directory's path, NUL-terminated, into `buffer`.
// Returns false when it cannot be had or does not fit into `size` bytes.
bool currentDirectory(char* buffer, std::size_t size);

// The part of `path` after its last directory separator ("/", and on
// Windows also "\\"); the whole path when it has none.
const char* fileNameOf(const char* path);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_DIRECTORY_H_
