// A view of bytes that something else owns: a piece of the configuration
// file, a token, an environment entry. The gateway needs nothing of the C++
// library, so that it links against any C library alone; this is the one
// piece of it the text handling would otherwise take.

#ifndef ZEDVARN_UTIL_TEXT_VIEW_H_
#define ZEDVARN_UTIL_TEXT_VIEW_H_

#include <stddef.h>
#include <string.h>

namespace zedvarn {

// `size` bytes from `data`, not necessarily NUL-terminated. The bytes must
// stay in place while the view is used. No operation fails: positions beyond
// the end count as the end.
class TextView {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  constexpr TextView() : data_(""), size_(0) {}
  constexpr TextView(const char* data, size_t size)
      : data_(data), size_(size) {}
  // A NUL-terminated text, without its NUL.
  TextView(const char* text) : data_(text), size_(strlen(text)) {}

  constexpr const char* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr char operator[](size_t position) const { return data_[position]; }
  constexpr const char* begin() const { return data_; }
  constexpr const char* end() const { return data_ + size_; }

  // The bytes from `start` on, at most `count` of them.
  constexpr TextView substr(size_t start, size_t count = npos) const {
    if (start > size_) {
      start = size_;
    }
    size_t left = size_ - start;
    return TextView(data_ + start, count < left ? count : left);
  }

  // The position of the first `byte`, or npos.
  constexpr size_t find(char byte) const {
    for (size_t i = 0; i < size_; ++i) {
      if (data_[i] == byte) {
        return i;
      }
    }
    return npos;
  }

 private:
  const char* data_;
  size_t size_;
};

// Equal sizes and equal bytes.
inline bool operator==(TextView left, TextView right) {
  return left.size() == right.size() &&
         (left.size() == 0 ||
          memcmp(left.data(), right.data(), left.size()) == 0);
}

}  // namespace zedvarn

#endif  // ZEDVARN_UTIL_TEXT_VIEW_H_
