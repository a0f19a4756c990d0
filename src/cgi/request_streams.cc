// A CGI program's request streams over the process's standard streams.

#include "cgi/request_streams.h"

#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

long fromStandardInput(void*, void* buffer, size_t size) {
  return readInput(buffer, size);
}

int toStandardOutput(void*, const void* bytes, size_t count) {
  return writeOutput(bytes, count);
}

int toStandardError(void*, const void* bytes, size_t count) {
  return writeError(bytes, count);
}

}  // namespace

RequestStreams standardStreams() {
  return {{fromStandardInput, nullptr},
          {toStandardOutput, nullptr},
          {toStandardError, nullptr}};
}

}  // namespace zedvarn
