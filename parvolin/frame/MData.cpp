/*
 * Reads entries from a properties string by cutting views off its front, and builds such a string
 * for a client. GetProperty calls TakeKey and then TakeValue on one shared `rest`, and both cut
 * with TakeToken, so each step must start where the one before stopped. The pieces are views into
 * the caller's text until GetProperty copies the value it returns.
 */
#include "parvolin/frame/MData.h"

#include <stdexcept>

#include "platform/com/ascii.h"
#include "platform/com/variant.h"

namespace MData {
namespace {

// Only the blank U+0020 is trimmed.
std::u16string_view Trim(std::u16string_view s) {
  return com::Trim(s, u" ");
}

}  // namespace

std::u16string_view TakeToken(std::u16string_view& rest, std::u16string_view delimiter) {
  // Compared as text: letters without case.
  std::size_t at = com::FindIgnoringAsciiCase(rest, delimiter);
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

std::u16string_view TakeKey(std::u16string_view& rest) {
  return Trim(TakeToken(rest, u"="));
}

std::u16string_view TakeValue(std::u16string_view& rest) {
  // Blanks go first, or a "{" after "= " would not be seen as the opening brace.
  rest = Trim(rest);
  std::u16string_view value;
  if (!rest.empty() && rest.front() == u'{') {
    rest.remove_prefix(1);
    value = TakeToken(rest, u"}");
    // From `{a}b}c;UserID=3` the value is `a`; this drops `b}c`, so the next key is UserID.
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
    // Used-up text also gives an empty key, so this test ends the loop when the key is absent.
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

std::string MakeProperties(std::string_view connect, std::optional<LONG> user_id) {
  if (connect.find('}') != std::string_view::npos)
    throw std::invalid_argument(
        "a connection string cannot hold '}', which would end it early in the properties string");
  std::string properties = "ConnectString={" + std::string(connect) + "}";
  if (user_id) properties += ";UserID=" + std::to_string(*user_id);
  return properties;
}

}  // namespace MData
