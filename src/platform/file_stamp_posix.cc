// A file's stamp from stat.

#include <sys/stat.h>

#include "platform/file_stamp.h"

namespace zedvarn {

FileStamp fileStamp(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) {
    // Any stat failure, not only a missing file, gives this value, so two failures compare equal.
    return {false, 0, 0, 0, 0, 0};
  }
  // Times become one count of nanoseconds: 2 s and 5 ns give 2000000005.
  return {true,
          static_cast<uint64_t>(status.st_dev),
          static_cast<uint64_t>(status.st_ino),
          static_cast<int64_t>(status.st_size),
          int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec,
          int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec};
}

}  // namespace zedvarn
