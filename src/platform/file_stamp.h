// What tells that a file changed, without reading it: one stat.

#ifndef ZEDVARN_PLATFORM_FILE_STAMP_H_
#define ZEDVARN_PLATFORM_FILE_STAMP_H_

#include <stdint.h>

namespace zedvarn {

// A file as one stat of its path shows it (following links). Two stamps
// that differ in anything are two versions of the file; a file rewritten
// in place within one tick of the clock keeps its modification time but
// not its change time and size, or both would have to match by chance.
struct FileStamp {
  bool exists;
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t modifiedNs;
  int64_t changedNs;

  bool operator==(const FileStamp&) const = default;
};

FileStamp fileStamp(const char* path);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_FILE_STAMP_H_
