// How one request ended: well, or with a numbered error and the values of
// its message. The core returns it; whoever ran the request writes it.

#ifndef ZEDVARN_DIAG_OUTCOME_H_
#define ZEDVARN_DIAG_OUTCOME_H_

#include <stddef.h>

#include "diag/messages.h"
#include "diag/text_format.h"

namespace zedvarn {

inline constexpr size_t kMaxMessageValues = 3;

// A text value points into storage of the request (its environment, its
// configuration or its own buffers) and is valid as long as that is.
struct [[nodiscard]] RequestOutcome {
  long code = 0;  // 0: the request ended well; else an ErrorCode
  // The values of the message's placeholders, in order.
  MessageValue values[kMaxMessageValues];

  bool failed() const { return code != 0; }
};

// Error `code` with the values of its message's placeholders, which must
// match them: %s a text, %d an int, %ld a long, %hu a 16-bit value, %lu an
// unsigned long.
template <typename... Values>
RequestOutcome errorOutcome(long code, Values... values) {
  static_assert(sizeof...(values) <= kMaxMessageValues,
                "no message has more placeholders");
  RequestOutcome outcome;
  outcome.code = code;
  const MessageValue given[] = {MessageValue(values)..., MessageValue()};
  for (size_t i = 0; i < sizeof...(values); ++i) {
    outcome.values[i] = given[i];
  }
  return outcome;
}

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_OUTCOME_H_
