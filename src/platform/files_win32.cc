// Whole-file reading and shared appending over Windows file handles. Files
// are read as raw bytes; appended text gets the Windows line end.

#define WIN32_LEAN_AND_MEAN
#include <string.h>
#include <windows.h>

#include <string>

#include "platform/files.h"

namespace zedvarn {

// Opening a directory without backup semantics fails, so a directory is
// refused by CreateFileA itself.
bool readWholeFile(const char* path, FileContents* contents) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  const DWORD kChunk = 65536;
  size_t capacity = kChunk;
  char* data = new char[capacity];
  size_t used = 0;
  for (;;) {
    if (capacity - used < kChunk) {
      char* larger = new char[2 * capacity];
      memcpy(larger, data, used);
      delete[] data;
      data = larger;
      capacity *= 2;
    }
    DWORD received = 0;
    BOOL ok = ReadFile(file, data + used, kChunk, &received, nullptr);
    used += ok ? received : 0;
    if (!ok || received == 0) {
      break;
    }
  }
  CloseHandle(file);
  *contents = {data, used};
  return true;
}

// A handle with append access but no write access writes every block at the
// end of the file as it stands at that moment; each line feed becomes CR LF
// before the one write, as a text-mode stream would write it.
//
// Wine does not make that seek and write one step, so the write is also
// bracketed by an exclusive lock on one byte far beyond any data, which only
// other appenders ask for; readers and writers of the contents are never
// held up by it. The read access is there because locking requires read or
// write access. Should the lock fail, the line is written all the same.
bool appendToFile(const char* path, const void* bytes, size_t count) {
  const char* text = static_cast<const char*>(bytes);
  std::string translated;
  translated.reserve(count + count / 8 + 2);
  for (size_t i = 0; i < count; ++i) {
    if (text[i] == '\n') {
      translated.push_back('\r');
    }
    translated.push_back(text[i]);
  }
  if (translated.size() > MAXDWORD) {
    return false;
  }
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  OVERLAPPED appendLock{};
  appendLock.Offset = 0xFFFFFFFEu;
  appendLock.OffsetHigh = 0x7FFFFFFFu;
  bool locked =
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &appendLock) != 0;
  DWORD size = static_cast<DWORD>(translated.size());
  DWORD written = 0;
  bool complete = WriteFile(file, translated.data(), size, &written, nullptr) &&
                  written == size;
  if (locked) {
    UnlockFileEx(file, 0, 1, 0, &appendLock);
  }
  return CloseHandle(file) && complete;
}

}  // namespace zedvarn
