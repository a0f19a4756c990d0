// Zeroed blocks from the C runtime's allocator.

#include <cstdlib>

#include "platform/memory.h"

namespace zedvarn {

unsigned char* allocateZeroed(std::size_t size) {
  return static_cast<unsigned char*>(std::calloc(size, 1));
}

}  // namespace zedvarn
