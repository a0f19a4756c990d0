// Large zeroed blocks, for request bodies.

#ifndef ZEDVARN_PLATFORM_MEMORY_H_
#define ZEDVARN_PLATFORM_MEMORY_H_

#include <stddef.h>

namespace zedvarn {

// Returns `size` bytes, all zero, or nullptr when they cannot be had. The
// block lives until the process ends.
unsigned char* allocateZeroed(size_t size);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_MEMORY_H_
