#include "parvolin/frame/MData.h"

#include "platform/com/variant.h"

namespace MData {
namespace {

std::u16string_view Trim(std::u16string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == u' ') ++b;
  while (e > b && s[e - 1] == u' ') --e;
  return s.substr(b, e - b);
}

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// The first position of `needle` in `hay`, comparing as text (letters without case).
std::size_t FindAsText(std::u16string_view hay, std::u16string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return std::u16string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && Fold(hay[i + k]) == Fold(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::u16string_view::npos;
}

}  // namespace

std::u16string_view TakeToken(std::u16string_view& rest, std::u16string_view delimiter) {
  std::size_t at = FindAsText(rest, delimiter);
  std::u16string_view piece;
  if (at == std::u16string_view::npos) {
    piece = rest;
    rest = {};
  } else {
    piece = rest.substr(0, at);
    rest = rest.substr(at + delimiter.size());
  }
  return piece;
}

std::u16string_view TakeKey(std::u16string_view& rest) { return Trim(TakeToken(rest, u"=")); }

std::u16string_view TakeValue(std::u16string_view& rest) {
  rest = Trim(rest);
  std::u16string_view value;
  if (!rest.empty() && rest.front() == u'{') {
    rest.remove_prefix(1);
    value = TakeToken(rest, u"}");
    TakeToken(rest, u";");
  } else {
    value = TakeToken(rest, u";");
  }
  return Trim(value);
}

std::u16string GetProperty(std::u16string_view properties, std::u16string_view key) {
  std::u16string_view rest = properties;
  for (;;) {
    std::u16string_view k = TakeKey(rest);
    std::u16string_view v = TakeValue(rest);
    if (k.empty()) return {};
    if (k == key) return std::u16string(v);
  }
}

std::u16string GetConnectString(std::u16string_view properties) {
  return GetProperty(properties, u"ConnectString");
}

LONG GetUserID(std::u16string_view properties) {
  com::Variant text(GetProperty(properties, u"UserID"));
  // The empty text is no number here, unlike Empty.
  return com::ToLong(text.Raw());
}

}  // namespace MData
