// Process set-up and end on Windows, where the C runtime opens standard
// input and output in text mode.

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/process.h"

namespace zedvarn {
namespace {

// A process started without a standard stream has no descriptor for it;
// the runtime then answers -1 (or -2), and there is nothing to switch.
void makeBinary(FILE* stream) {
  int descriptor = _fileno(stream);
  if (descriptor >= 0) {
    _setmode(descriptor, _O_BINARY);
  }
}

}  // namespace

// Standard error stays in text mode, so its line feeds become CR LF. A write
// to a pipe whose reader has gone fails with an error; Windows has no signal
// for it, so nothing else is needed.
void prepareProcess() {
  makeBinary(stdin);
  makeBinary(stdout);
}

// The standard streams are written with _write, which keeps nothing back, so
// ending at once loses no output.
void endProcess(int status) { _Exit(status); }

}  // namespace zedvarn
