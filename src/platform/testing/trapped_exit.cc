// Process end as an exception.

#include "platform/testing/trapped_exit.h"

#include "platform/process.h"

namespace zedvarn {

void prepareProcess() {}

long processId() { return 4242; }

void endProcess(int status) { throw testing::ProcessEnded{status}; }

}  // namespace zedvarn
