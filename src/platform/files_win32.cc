// Whole-file reading and shared appending over Windows file handles. Files
// are read as raw bytes; appended text gets the Windows line end.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/files.h"

namespace zedvarn {

// Opening a directory without backup semantics fails, so a directory is
// refused by CreateFileA itself.
bool readWholeFile(const char* path, std::string* contents) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  contents->clear();
  const DWORD kChunk = 65536;
  for (;;) {
    std::size_t used = contents->size();
    contents->resize(used + kChunk);
    DWORD received = 0;
    BOOL ok =
        ReadFile(file, contents->data() + used, kChunk, &received, nullptr);
    contents->resize(used + (ok ? received : 0));
    if (!ok || received == 0) {
      break;
    }
  }
  CloseHandle(file);
  return true;
}

// A handle with append access alone writes every block at the end of the
// file as it stands at that moment, so blocks of processes appending at the
// same time never overlap. Each line feed becomes CR LF before the one write,
// as a text-mode stream would write it.
bool appendToFile(const char* path, const void* bytes, std::size_t count) {
  const char* text = static_cast<const char*>(bytes);
  std::string translated;
  translated.reserve(count + count / 8 + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] == '\n') {
      translated.push_back('\r');
    }
    translated.push_back(text[i]);
  }
  if (translated.size() > MAXDWORD) {
    return false;
  }
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD size = static_cast<DWORD>(translated.size());
  DWORD written = 0;
  bool complete = WriteFile(file, translated.data(), size, &written, nullptr) &&
                  written == size;
  return CloseHandle(file) && complete;
}

}  // namespace zedvarn
