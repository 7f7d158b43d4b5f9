// BSTR: length-prefixed UTF-16 text, the platform's one text type across interfaces, and the
// UTF-8 conversions used at the edges (command line, database).
//
// Layout: a 4-byte byte count, then the code units (embedded NULs allowed), then one 0 unit;
// a BSTR points at the first unit. A null BSTR is the empty text everywhere.
//
// Thread safety: the functions are thread-safe; a BSTR itself is owned by one holder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com/ascii.h"
#include "platform/com/types.h"

#ifndef _WIN32  // the SDK declares these
// Copies a terminated text; null gives null. Null on allocation failure.
BSTR SysAllocString(const OLECHAR* text);
// Copies `length` units of `text` (null: the units are zeroed) and terminates.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Frees a BSTR; null does nothing.
void SysFreeString(BSTR text);
// Units and bytes of the text, not counting the terminator; 0 for null.
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

#endif

namespace com {

// The platform's text as ours and ours as the platform's: the same UTF-16 code units, whichever
// character type the platform spells them with (char16_t here, wchar_t on Windows).
inline const char16_t* Units(const OLECHAR* text) {
  return reinterpret_cast<const char16_t*>(text);
}
inline const OLECHAR* Ole(const char16_t* text) {
  return reinterpret_cast<const OLECHAR*>(text);
}
inline OLECHAR* Ole(char16_t* text) {
  return reinterpret_cast<OLECHAR*>(text);
}
// A copy of `text` in the platform's own character type, for the platform's calls that take
// their text terminated (registry, type-library writer).
inline std::basic_string<OLECHAR> OleString(std::u16string_view text) {
  return {Ole(text.data()), text.size()};
}

// The text of a BSTR as a view (null is the empty view).
inline std::u16string_view View(BSTR b) {
  return {b ? Units(b) : u"", SysStringLen(b)};
}

// A new BSTR holding `text`; throws E_OUTOFMEMORY on allocation failure. The empty text gives
// an allocated empty BSTR, not null.
BSTR AllocBstr(std::u16string_view text);
// The same for a text kept a byte a character (ASCII or Latin-1): each byte becomes its unit.
BSTR AllocWidenedBstr(std::string_view bytes);

// Move-only owner of one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text) : b_(AllocBstr(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bstr() { SysFreeString(b_); }

  static Bstr Adopt(BSTR b) {
    Bstr r;
    r.b_ = b;
    return r;
  }
  BSTR Get() const { return b_; }
  BSTR* put() {
    SysFreeString(std::exchange(b_, nullptr));
    return &b_;
  }
  BSTR Detach() { return std::exchange(b_, nullptr); }
  // The address of the held BSTR for an in/out argument: the callee may replace it.
  BSTR* Address() { return &b_; }
  std::u16string_view View() const { return com::View(b_); }
  UINT Length() const { return SysStringLen(b_); }

 private:
  BSTR b_ = nullptr;
};

// UTF-8 to UTF-16. Invalid UTF-8 (bad lead or continuation bytes, overlong forms, surrogates,
// values beyond U+10FFFF, a truncated sequence) throws E_INVALIDARG naming the byte offset.
std::u16string Utf8ToUtf16(std::string_view utf8);
// The same, appended to `out` (which keeps what it had when the text is invalid only up to
// the point of failure).
void AppendUtf8AsUtf16(std::string_view utf8, std::u16string& out);
// UTF-16 to UTF-8. An unpaired surrogate throws E_INVALIDARG naming the unit offset.
std::string Utf16ToUtf8(std::u16string_view utf16);
// UTF-8 (a path, a loader message) as UTF-16 for an error description; bytes that are not
// valid UTF-8 become U+FFFD instead of failing the report.
std::u16string DescriptionText(std::string_view utf8);
// ASCII text (a number as std::to_string writes it, a fixed name) as UTF-16: each byte becomes
// the unit of the same value.
inline std::u16string Widen(std::string_view ascii) {
  std::u16string out;
  out.reserve(ascii.size());
  for (char c : ascii) out.push_back(static_cast<unsigned char>(c));
  return out;
}

}  // namespace com
