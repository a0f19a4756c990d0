// Zeroed blocks. All but small ones come straight from the kernel, already
// zero, so that no page is faulted in one at a time as the body is read
// into it: whole huge pages where the block has them (a body of 50 MB then
// costs 25 page faults instead of 12 800), and the rest populated up front.

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "platform/memory.h"

namespace zedvarn {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallPage = 4096;

// Below this the C library's heap serves, with no call to the kernel.
constexpr size_t kMappedFrom = 64 * 1024;

// Under AddressSanitizer the allocator's own blocks keep their bounds
// checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr int kProtection = PROT_READ | PROT_WRITE;
constexpr int kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS;

// How a block of `size` bytes is laid out: below kMappedFrom (or under
// AddressSanitizer) from the C library's heap; else whole huge pages, then
// a tail of small ones. A tail of at least 1.25 MiB takes one more whole
// huge page, which leaves at most 0.75 MiB unused, so that the process
// stays within 1 MiB beyond the body; a shorter tail stays in small pages.
struct Layout {
  bool fromHeap;
  size_t huge;   // bytes in huge pages, at the block's start
  size_t small;  // bytes in small pages after them
};

Layout layoutOf(size_t size) {
  if (size < kMappedFrom || kAddressSanitizer) {
    return {true, 0, 0};
  }
  size_t huge = size / kHugePage * kHugePage;
  size_t small = size - huge;
  if (small >= kHugePage / 8 * 5) {
    huge += kHugePage;
    small = 0;
  }
  small = (small + kSmallPage - 1) & ~(kSmallPage - 1);
  return {false, huge, small};
}

}  // namespace

unsigned char* allocateZeroed(size_t size) {
  if (size > SIZE_MAX - 2 * kHugePage) {
    return nullptr;
  }
  Layout layout = layoutOf(size);
  if (layout.fromHeap) {
    return static_cast<unsigned char*>(calloc(size, 1));
  }
  size_t huge = layout.huge;
  size_t small = layout.small;
  if (huge == 0) {
    void* block =
        mmap(nullptr, small, kProtection, kAnonymous | MAP_POPULATE, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
  }
  // Reserve one huge page more, so that the block can start on a huge page
  // boundary, and give back what lies before and after it.
  size_t length = huge + small;
  void* reserved =
      mmap(nullptr, length + kHugePage, kProtection, kAnonymous, -1, 0);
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
  madvise(reinterpret_cast<void*>(aligned), huge, MADV_HUGEPAGE);
  // The small tail mapped anew in its place, populated.
  if (small > 0 &&
      mmap(reinterpret_cast<void*>(aligned + huge), small, kProtection,
           kAnonymous | MAP_FIXED | MAP_POPULATE, -1, 0) == MAP_FAILED) {
    munmap(reinterpret_cast<void*>(aligned), length);
    return nullptr;
  }
  return reinterpret_cast<unsigned char*>(aligned);
}

void releaseZeroed(unsigned char* block, size_t size) {
  if (block == nullptr) {
    return;
  }
  Layout layout = layoutOf(size);
  if (layout.fromHeap) {
    free(block);
  } else {
    munmap(block, layout.huge + layout.small);
  }
}

}  // namespace zedvarn
