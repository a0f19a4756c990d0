// Reading the request body, and draining it after an early error.

#include "cgi/request_body.h"

#include <string.h>

#include "cgi/content_length.h"
#include "platform/memory.h"

namespace zedvarn {
namespace {

// The first block of a streamed body; each further one is twice as large,
// up to the largest body and its zero byte.
constexpr size_t kFirstStreamedBlock = 16384;
constexpr size_t kLargestBlock = size_t{UINT32_MAX};
constexpr char kLengthName[] = "CONTENT_LENGTH=";
constexpr size_t kLengthNameSize = sizeof kLengthName - 1;

// `value` in decimal at `out`; returns the number of digits.
size_t writeDecimal(uint32_t value, char* out) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) {
    out[i] = digits[count - 1 - i];
  }
  return count;
}

}  // namespace

RequestBody::~RequestBody() {
  if (data_ != nullptr) {
    releaseZeroed(data_, capacity_);
  }
}

void RequestBody::readAnnouncedLength(const EnvironmentList& environment) {
  if (announced_ != Announced::kUnread) {
    return;
  }
  lengthText_ = lookupEnvironment(environment, "CONTENT_LENGTH");
  if (lengthText_ == nullptr) {
    announced_ =
        lookupEnvironment(environment, "HTTP_TRANSFER_ENCODING") != nullptr
            ? Announced::kToEnd
            : Announced::kLength;
    return;
  }
  announced_ = parseContentLength(lengthText_, &length_) ? Announced::kLength
                                                         : Announced::kInvalid;
}

RequestBody::Status RequestBody::read(const EnvironmentList& environment,
                                      ByteSource input) {
  readAnnouncedLength(environment);
  switch (announced_) {
    case Announced::kInvalid:
      return Status::kBadLength;
    case Announced::kToEnd:
      return readToEnd(input);
    default:
      return readAnnounced(input);
  }
}

RequestBody::Status RequestBody::readAnnounced(ByteSource input) {
  if (length_ == 0) {
    inputEnded_ = true;
    return Status::kRead;
  }
  // One byte more than the body, which stays zero; for the largest length
  // that byte does not fit in 32 bits.
  if (length_ == UINT32_MAX) {
    return Status::kNoMemory;
  }
  capacity_ = size_t{length_} + 1;
  data_ = allocateZeroed(capacity_);
  if (data_ == nullptr) {
    return Status::kNoMemory;
  }
  inputEnded_ = true;  // at the announced length, or at the input's end
  while (received_ < length_) {
    long count = readFrom(input, data_ + received_, length_ - received_);
    if (count <= 0) {
      return Status::kShort;
    }
    received_ += static_cast<uint32_t>(count);
  }
  return Status::kRead;
}

RequestBody::Status RequestBody::readToEnd(ByteSource input) {
  for (;;) {
    // Room for at least one byte beyond the body read so far, which stays
    // zero, and one more to read.
    if (capacity_ - size_t{received_} < 2) {
      if (capacity_ == kLargestBlock) {
        return Status::kNoMemory;  // more than the largest body
      }
      size_t grown = capacity_ == 0 ? kFirstStreamedBlock : capacity_ * 2;
      if (grown > kLargestBlock || grown < capacity_) {
        grown = kLargestBlock;
      }
      unsigned char* block = allocateZeroed(grown);
      if (block == nullptr) {
        return Status::kNoMemory;
      }
      if (data_ != nullptr) {
        memcpy(block, data_, received_);
        releaseZeroed(data_, capacity_);
      }
      data_ = block;
      capacity_ = grown;
    }
    long count =
        readFrom(input, data_ + received_, capacity_ - 1 - size_t{received_});
    if (count == 0) {
      break;
    }
    if (count < 0) {
      return Status::kFailed;  // a cut body is not one that ended
    }
    received_ += static_cast<uint32_t>(count);
  }
  inputEnded_ = true;
  length_ = received_;
  memcpy(addedLengthEntry_, kLengthName, kLengthNameSize);
  addedLengthEntrySize_ =
      kLengthNameSize +
      writeDecimal(length_, addedLengthEntry_ + kLengthNameSize);
  if (length_ == 0) {
    releaseZeroed(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }
  return Status::kRead;
}

void RequestBody::drain(const EnvironmentList& environment, ByteSource input) {
  if (inputEnded_) {
    return;
  }
  readAnnouncedLength(environment);
  if (announced_ == Announced::kInvalid) {
    return;
  }
  bool toEnd = announced_ == Announced::kToEnd;
  inputEnded_ = true;
  unsigned char dropped[4096];
  uint32_t left = toEnd ? 0 : length_ - received_;
  while (toEnd || left > 0) {
    size_t want = !toEnd && left < sizeof dropped ? left : sizeof dropped;
    long count = readFrom(input, dropped, want);
    if (count <= 0) {
      return;
    }
    if (!toEnd) {
      left -= static_cast<uint32_t>(count);
    }
  }
}

}  // namespace zedvarn
