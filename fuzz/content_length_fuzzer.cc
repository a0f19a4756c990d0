// Fuzzes the reading of CONTENT_LENGTH: parseContentLength must accept
// exactly the texts that a second reader written here accepts, with the same
// 32-bit length.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cgi/content_length.h"
#include "fuzz/reference_decimal.h"

namespace {

// Leading space, tab, LF, VT, FF and CR are skipped; then an optional sign
// and one or more digits, saturating at 4294967295, a minus negating modulo
// 2 to the power 32. The empty text is 0.
bool expectedLength(std::string_view text, std::uint32_t* length) {
  if (text.empty()) {
    *length = 0;
    return true;
  }
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
          text[i] == '\v' || text[i] == '\f' || text[i] == '\r')) {
    ++i;
  }
  return zedvarn::fuzz::referenceDecimal32(text.substr(i), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint32_t got = 0;
  std::uint32_t want = 0;
  bool accepted = zedvarn::parseContentLength(
      zedvarn::TextView(text.data(), text.size()), &got);
  bool expected = expectedLength(text, &want);
  if (accepted != expected || (accepted && got != want)) {
    std::fprintf(stderr,
                 "content_length_fuzzer: %zu bytes: parseContentLength says "
                 "%s %lu, expected %s %lu\n",
                 size, accepted ? "accepted" : "rejected",
                 static_cast<unsigned long>(got),
                 expected ? "accepted" : "rejected",
                 static_cast<unsigned long>(want));
    std::abort();
  }
  return 0;
}
