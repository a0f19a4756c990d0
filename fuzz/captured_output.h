// Catches what the code under test writes to standard output or standard
// error, so that a fuzz target can check those bytes and libFuzzer's own
// lines stay readable.

#ifndef ZEDVARN_FUZZ_CAPTURED_OUTPUT_H_
#define ZEDVARN_FUZZ_CAPTURED_OUTPUT_H_

#include <string>

namespace zedvarn::fuzz {

// Sets up an in-memory file for descriptors 1 and 2 and points the
// sanitizers' reports at a copy of the real standard error, so that a
// finding made while output is captured is still shown. Call once, from
// LLVMFuzzerInitialize.
void prepareOutputCapture();

// While one of these lives, writes to `descriptor` (1 or 2) land in its
// in-memory file instead; the descriptor is restored when it dies, also when
// an exception passes. libFuzzer's own messages written meanwhile (for a
// crash found inside the window) are caught as well; the crash report of
// the sanitizer and the artefact file are not affected.
class CapturedOutput {
 public:
  explicit CapturedOutput(int descriptor);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Ends the capture (if still on) and returns every byte written during it.
  std::string finish();

 private:
  int descriptor_;
  bool active_;
};

}  // namespace zedvarn::fuzz

#endif  // ZEDVARN_FUZZ_CAPTURED_OUTPUT_H_
