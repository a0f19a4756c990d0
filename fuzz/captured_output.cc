// Capture through memfd: truncated and swapped in with dup2 for each input,
// which costs a handful of system calls and no disk.

#include "fuzz/captured_output.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zedvarn::fuzz {
namespace {

// Redirects descriptors 1 and 2 into in-memory files and reads back what was written there.
// prepareOutputCapture fills a slot for each descriptor and has to run first, since slotFor aborts
// on an unfilled one. The constructor empties the memory file and puts it in the descriptor's
// place; finish puts the saved copy back and then reads the file. The slots are shared by the
// whole process, so two captures of one descriptor must not overlap.
struct Slot {
  int memory = -1;  // the in-memory file
  int saved = -1;   // the descriptor as the process was started with it
};

Slot slots[3];

void fail(const char* what) {
  std::perror(what);
  std::abort();
}

Slot& slotFor(int descriptor) {
  if (descriptor != 1 && descriptor != 2) {
    fail("CapturedOutput: only descriptors 1 and 2");
  }
  Slot& slot = slots[descriptor];
  if (slot.memory < 0) {
    fail("CapturedOutput: prepareOutputCapture was not called");
  }
  return slot;
}

}  // namespace

void prepareOutputCapture() {
  for (int descriptor : {1, 2}) {
    Slot& slot = slots[descriptor];
    if (slot.memory >= 0) {
      continue;
    }
    slot.memory = memfd_create("zedvarn-fuzz-output", MFD_CLOEXEC);
    slot.saved = dup(descriptor);
    if (slot.memory < 0 || slot.saved < 0) {
      fail("prepareOutputCapture");
    }
  }
  __sanitizer_set_report_fd(
      reinterpret_cast<void*>(static_cast<std::intptr_t>(slots[2].saved)));
}

CapturedOutput::CapturedOutput(int descriptor)
    : descriptor_(descriptor), active_(true) {
  Slot& slot = slotFor(descriptor);
  // dup2 makes the descriptor share its file offset with slot.memory. Without the rewind, the next
  // write would start at the old offset and leave a gap of zero bytes before it.
  if (ftruncate(slot.memory, 0) != 0 || lseek(slot.memory, 0, SEEK_SET) != 0 ||
      dup2(slot.memory, descriptor) < 0) {
    fail("CapturedOutput");
  }
}

CapturedOutput::~CapturedOutput() {
  if (active_) {
    finish();
  }
}

std::string CapturedOutput::finish() {
  Slot& slot = slotFor(descriptor_);
  if (active_) {
    if (dup2(slot.saved, descriptor_) < 0) {
      fail("CapturedOutput::finish");
    }
    active_ = false;
  }
  std::string bytes;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    // Reading at an explicit offset leaves the shared one alone.
    ssize_t got = pread(slot.memory, chunk, sizeof chunk, offset);
    if (got < 0) {
      fail("CapturedOutput::finish");
    }
    if (got == 0) {
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
    offset += got;
  }
  return bytes;
}

}  // namespace zedvarn::fuzz
