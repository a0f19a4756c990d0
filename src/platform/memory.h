// Large zeroed blocks, for request bodies.

#ifndef ZEDVARN_PLATFORM_MEMORY_H_
#define ZEDVARN_PLATFORM_MEMORY_H_

#include <cstddef>

namespace zedvarn {

// Returns `size` bytes, all zero, or nullptr when they cannot be had. The
// block lives until the process ends.
unsigned char* allocateZeroed(std::size_t size);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_MEMORY_H_
