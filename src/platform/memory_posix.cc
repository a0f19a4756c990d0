// Zeroed blocks. Large ones come straight from the kernel, already zero, and
// are asked to be backed by huge pages: a body of 50 MB then costs 25 page
// faults instead of 12 800.

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "platform/memory.h"

namespace zedvarn {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallPage = 4096;

// Under AddressSanitizer the allocator's own blocks keep their bounds
// checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace

unsigned char* allocateZeroed(size_t size) {
  if (size < 2 * kHugePage || kAddressSanitizer) {
    return static_cast<unsigned char*>(calloc(size, 1));
  }
  size_t length = (size + kSmallPage - 1) & ~(kSmallPage - 1);
  if (length < size || length + kHugePage < length) {
    return nullptr;
  }
  // Reserve one huge page more, so that the block can start on a huge page
  // boundary; the tail beyond the last whole huge page stays in small pages,
  // so the resident size stays that of the body.
  void* reserved = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) {
    return nullptr;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(reserved);
  uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) {
    munmap(reserved, aligned - start);
  }
  size_t after = start + length + kHugePage - (aligned + length);
  if (after > 0) {
    munmap(reinterpret_cast<void*>(aligned + length), after);
  }
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<unsigned char*>(aligned);
}

}  // namespace zedvarn
