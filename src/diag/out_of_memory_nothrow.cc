// The non-throwing forms of operator new beside those of out_of_memory.cc,
// for programs that link the C++ library, whose parts may ask for them: they
// keep their contract and return null, where the others report error 1.

#include <stdlib.h>

#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  free(block);
}
