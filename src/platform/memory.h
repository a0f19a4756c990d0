// Large zeroed blocks, for request bodies.

#ifndef ZEDVARN_PLATFORM_MEMORY_H_
#define ZEDVARN_PLATFORM_MEMORY_H_

#include <stddef.h>

namespace zedvarn {

// Returns `size` bytes, all zero, or nullptr when they cannot be had.
unsigned char* allocateZeroed(size_t size);

// Gives back a block of allocateZeroed, with the `size` it was asked for.
// Null is ignored.
void releaseZeroed(unsigned char* block, size_t size);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_MEMORY_H_
