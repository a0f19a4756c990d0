// The one way the program meets exhausted memory: operator new reports
// error 1 where the allocation fails and never returns empty-handed, so no
// caller checks for null and nothing throws. The report itself takes no heap
// memory. These are the forms the compiler calls; a program that also links
// the C++ library adds the non-throwing ones (out_of_memory_nothrow.cc).

#include <stddef.h>
#include <stdlib.h>

#include "diag/messages.h"
#include "diag/report.h"

namespace {

void* allocateOrReport(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    zedvarn::reportError(zedvarn::kErrorOutOfMemory);
  }
  return block;
}

}  // namespace

void* operator new(size_t size) { return allocateOrReport(size); }
void* operator new[](size_t size) { return allocateOrReport(size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
