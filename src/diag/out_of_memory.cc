// The one way the program meets exhausted memory: operator new calls the
// program's handler where the allocation fails and never returns
// empty-handed. These are the forms the compiler calls; a program that also
// links the C++ library adds the non-throwing ones (out_of_memory_nothrow.cc).

#include "diag/out_of_memory.h"

#include <stddef.h>
#include <stdlib.h>

#include "diag/outcome.h"
#include "diag/report.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

int toStandardError(void*, const void* bytes, size_t count) {
  return writeError(bytes, count);
}

void reportOnStandardError(void*) {
  writeErrorLine(ByteSink{toStandardError, nullptr}, "zedvarn",
                 errorOutcome(kErrorOutOfMemory));
  endProcess(1);
}

OutOfMemoryHandler handler = reportOnStandardError;
void* handlerContext = nullptr;

void* allocateOrReport(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    handler(handlerContext);
    // A handler must end the process; one that returns is not trusted with
    // the program's state.
    endProcess(1);
  }
  return block;
}

}  // namespace

void setOutOfMemoryHandler(OutOfMemoryHandler newHandler, void* context) {
  handler = newHandler != nullptr ? newHandler : reportOnStandardError;
  handlerContext = context;
}

}  // namespace zedvarn

void* operator new(size_t size) { return zedvarn::allocateOrReport(size); }
void* operator new[](size_t size) { return zedvarn::allocateOrReport(size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
