// Reading the request body, and draining it after an early error.

#include "cgi/request_body.h"

#include "cgi/content_length.h"
#include "platform/memory.h"

namespace zedvarn {

RequestBody::~RequestBody() {
  if (data_ != nullptr) {
    releaseZeroed(data_, size_t{length_} + 1);
  }
}

void RequestBody::readAnnouncedLength(const EnvironmentList& environment) {
  if (announced_ != Announced::kUnread) {
    return;
  }
  lengthText_ = lookupEnvironment(environment, "CONTENT_LENGTH");
  if (lengthText_ != nullptr && !parseContentLength(lengthText_, &length_)) {
    announced_ = Announced::kInvalid;
    return;
  }
  announced_ = Announced::kLength;
}

RequestBody::Status RequestBody::read(const EnvironmentList& environment,
                                      ByteSource input) {
  readAnnouncedLength(environment);
  if (announced_ == Announced::kInvalid) {
    return Status::kBadLength;
  }
  if (length_ == 0) {
    return Status::kRead;
  }
  // One byte more than the body, which stays zero; for the largest length
  // that byte does not fit in 32 bits.
  if (length_ == UINT32_MAX) {
    return Status::kNoMemory;
  }
  data_ = allocateZeroed(size_t{length_} + 1);
  if (data_ == nullptr) {
    return Status::kNoMemory;
  }
  inputTaken_ = true;
  while (received_ < length_) {
    long count = readFrom(input, data_ + received_, length_ - received_);
    if (count <= 0) {
      return Status::kShort;
    }
    received_ += static_cast<uint32_t>(count);
  }
  return Status::kRead;
}

void RequestBody::drain(const EnvironmentList& environment, ByteSource input) {
  if (inputTaken_) {
    return;
  }
  inputTaken_ = true;
  readAnnouncedLength(environment);
  if (announced_ != Announced::kLength) {
    return;
  }
  unsigned char dropped[4096];
  uint32_t left = length_;
  while (left > 0) {
    size_t want = left < sizeof dropped ? left : sizeof dropped;
    long count = readFrom(input, dropped, want);
    if (count <= 0) {
      return;
    }
    left -= static_cast<uint32_t>(count);
  }
}

}  // namespace zedvarn
