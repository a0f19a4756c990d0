// Zeroed blocks from the C runtime's allocator.

#include <stdlib.h>

#include "platform/memory.h"

namespace zedvarn {

unsigned char* allocateZeroed(size_t size) {
  return static_cast<unsigned char*>(calloc(size, 1));
}

void releaseZeroed(unsigned char* block, size_t) { free(block); }

}  // namespace zedvarn
