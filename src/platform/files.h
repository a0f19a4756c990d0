// Whole-file reading and line appending, the two ways this program uses files.

#ifndef ZEDVARN_PLATFORM_FILES_H_
#define ZEDVARN_PLATFORM_FILES_H_

#include <stddef.h>

namespace zedvarn {

// A file's bytes, in a block from operator new[] that the caller owns.
struct FileContents {
  char* data;
  size_t size;
};

// Reads the file's bytes as they stand, without any line-end translation.
// Returns false when the file cannot be opened or is no file that can be read
// (a directory). A read that fails part-way keeps the bytes read before it.
bool readWholeFile(const char* path, FileContents* contents);

// Appends `count` bytes at the current end of the file in a single write,
// creating the file when it does not exist. Other processes may have it open
// at the same time; their appends never mix with this one. Returns false on
// any failure.
bool appendToFile(const char* path, const void* bytes, size_t count);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_FILES_H_
