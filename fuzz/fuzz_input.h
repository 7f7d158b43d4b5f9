// What every fuzz target needs from its input bytes: text, numbers and choices, and a way to
// stop the run on a broken invariant.
//
// Text is read as lenient UTF-8 so that the seed files stay readable while every UTF-16 code
// unit stays reachable: well-formed sequences give their code point (three-byte forms of
// U+D800..U+DFFF give lone surrogates, four-byte forms surrogate pairs), and any other byte
// gives the code unit of the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

std::u16string LenientUtf16(std::string_view bytes);

// Prints `what` and aborts: libFuzzer records the input as a crash.
[[noreturn]] void Fail(const char* what, const std::string& detail = {});

inline void Require(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) Fail(what, detail);
}

// The printable form of UTF-16 text for a failure message (non-ASCII as \uXXXX).
std::string Printable(std::u16string_view text);

// Takes bytes off the front of the input. Once the input is used up every read gives zero (and
// empty text), so a short input still makes a complete, if dull, case.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <class T>
  T Raw() {
    T value{};
    std::size_t n = sizeof(T) < size_ - pos_ ? sizeof(T) : size_ - pos_;
    std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }
  // One of `count` choices (count > 0).
  std::size_t Pick(std::size_t count) { return Byte() % count; }
  // Text of up to `max_bytes` input bytes, read leniently (see above).
  std::u16string Text(std::size_t max_bytes) {
    std::size_t n = Byte();
    if (n > max_bytes) n = max_bytes;
    if (n > size_ - pos_) n = size_ - pos_;
    std::u16string text = LenientUtf16({reinterpret_cast<const char*>(data_ + pos_), n});
    pos_ += n;
    return text;
  }
  bool Empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace fuzz
