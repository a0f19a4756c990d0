// The one way the program meets exhausted memory: operator new reports
// error 1 where the allocation fails and never returns empty-handed, so no
// caller checks for null and nothing throws. The report itself takes no heap
// memory. The non-throwing forms keep their contract and return null.

#include <cstdlib>
#include <new>

#include "diag/messages.h"
#include "diag/report.h"

namespace {

void* allocateOrReport(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    zedvarn::reportError(zedvarn::kErrorOutOfMemory);
  }
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrReport(size); }
void* operator new[](std::size_t size) { return allocateOrReport(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
