// ASCII text helpers for names, keywords and numbers, on UTF-8 bytes and UTF-16 units alike:
// case folding that touches 'A'..'Z' alone (never the locale's letters, never a byte of a
// UTF-8 sequence), and trimming of a caller's set of blanks.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace com {

// 'A'..'Z' become 'a'..'z' (AsciiUpper: the other way); every other unit stays as it is.
template <class Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + (Char('a') - Char('A'))) : c;
}
template <class Char>
constexpr Char AsciiUpper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - (Char('a') - Char('A'))) : c;
}

constexpr bool IsAsciiDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Whether two texts are equal without regard to ASCII case, as names are matched.
template <class Char>
constexpr bool EqualsIgnoringAsciiCase(std::basic_string_view<Char> a,
                                       std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
constexpr bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return EqualsIgnoringAsciiCase<char16_t>(a, b);
}
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return EqualsIgnoringAsciiCase<char>(a, b);
}

// A copy of `text` folded to lower (upper) ASCII case.
inline std::string AsciiLowercase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = AsciiLower(c);
  return folded;
}
inline std::string AsciiUppercase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = AsciiUpper(c);
  return folded;
}

// The first position of `needle` in `hay` without regard to ASCII case; npos when there is
// none (also for an empty needle).
template <class Char>
constexpr std::size_t FindIgnoringAsciiCase(std::basic_string_view<Char> hay,
                                            std::basic_string_view<Char> needle) {
  if (needle.empty() || needle.size() > hay.size()) return hay.npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && AsciiLower(hay[i + k]) == AsciiLower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return hay.npos;
}
constexpr std::size_t FindIgnoringAsciiCase(std::u16string_view hay, std::u16string_view needle) {
  return FindIgnoringAsciiCase<char16_t>(hay, needle);
}
constexpr std::size_t FindIgnoringAsciiCase(std::string_view hay, std::string_view needle) {
  return FindIgnoringAsciiCase<char>(hay, needle);
}

// `s` without the units of `blanks` at either end.
template <class Char>
constexpr std::basic_string_view<Char> Trim(std::basic_string_view<Char> s,
                                            std::basic_string_view<Char> blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}
constexpr std::u16string_view Trim(std::u16string_view s, std::u16string_view blanks) {
  return Trim<char16_t>(s, blanks);
}
constexpr std::string_view Trim(std::string_view s, std::string_view blanks) {
  return Trim<char>(s, blanks);
}

// ASCII case-insensitive ordering (of registry key and value names, connection string keys).
struct CaseInsensitiveLess {
  using is_transparent = void;
  constexpr bool operator()(std::string_view a, std::string_view b) const {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto x = static_cast<unsigned char>(AsciiLower(a[i]));
      auto y = static_cast<unsigned char>(AsciiLower(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

}  // namespace com
