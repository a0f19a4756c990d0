// Process set-up and end on Windows, where the C runtime opens standard
// input and output in text mode.

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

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

// Whether `descriptor` leads to an open file, pipe or device.
bool usable(int descriptor) {
  intptr_t handle = _get_osfhandle(descriptor);
  if (handle == -1 || handle == -2) {
    return false;
  }
  SetLastError(NO_ERROR);
  return GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_UNKNOWN ||
         GetLastError() == NO_ERROR;
}

// A standard output or error that the process was started without takes
// the bytes away unseen, as on POSIX, where it is /dev/null: a write to it
// is no failure.
void giveNullDevice(int descriptor) {
  if (usable(descriptor)) {
    return;
  }
  int device = _open("NUL", _O_WRONLY | _O_BINARY);
  if (device >= 0 && device != descriptor) {
    _dup2(device, descriptor);
    _close(device);
  }
}

}  // namespace

// Standard error stays in text mode, so its line feeds become CR LF. A write
// to a pipe whose reader has gone fails with an error; Windows has no signal
// for it, so nothing else is needed.
void prepareProcess() {
  giveNullDevice(1);
  giveNullDevice(2);
  makeBinary(stdin);
  makeBinary(stdout);
}

// The standard streams are written with _write, which keeps nothing back, so
// ending at once loses no output.
void endProcess(int status) { _Exit(status); }

}  // namespace zedvarn
