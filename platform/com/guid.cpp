#include "platform/com/guid.h"

#include "platform/com/bstr.h"

namespace com {

namespace {
// Upper-case hex of the `digits` low nibbles of `value`, most significant first.
void PutHex(std::string& out, unsigned long value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}
}  // namespace

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". Formatted by hand: every activation formats a
// CLSID for its registry lookup, and printf's machinery cost a noticeable share of it.
std::string GuidToString(const GUID& g) {
  std::string s;
  s.reserve(38);
  s += '{';
  PutHex(s, g.Data1, 8);
  s += '-';
  PutHex(s, g.Data2, 4);
  s += '-';
  PutHex(s, g.Data3, 4);
  s += '-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) s += '-';
    PutHex(s, g.Data4[i], 2);
  }
  s += '}';
  return s;
}

namespace {
// Reads `digits` hex digits at text[pos]; false on a non-digit.
bool ReadHex(std::string_view text, std::size_t pos, int digits, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  *out = v;
  return true;
}
}  // namespace

bool GuidFromString(std::string_view t, GUID* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' ||
      t[19] != '-' || t[24] != '-')
    return false;
  GUID g{};
  std::uint64_t v;
  if (!ReadHex(t, 1, 8, &v)) return false;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(t, 10, 4, &v)) return false;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(t, 15, 4, &v)) return false;
  g.Data3 = static_cast<std::uint16_t>(v);
  static constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(t, kBytePos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  *out = g;
  return true;
}

}  // namespace com

#ifndef _WIN32  // the platform has its own
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  if (!text) return E_INVALIDARG;
  std::string narrow;
  for (const OLECHAR* p = text; *p; ++p) {
    if (*p > 0x7f || narrow.size() > 38) return CO_E_CLASSSTRING;
    narrow.push_back(static_cast<char>(*p));
  }
  return com::GuidFromString(narrow, clsid) ? S_OK : CO_E_CLASSSTRING;
}

int StringFromGUID2(REFGUID guid, LPOLESTR out, int max) {
  if (!out || max < 39) return 0;
  std::string s = com::GuidToString(guid);
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<OLECHAR>(s[i]);
  out[s.size()] = 0;
  return static_cast<int>(s.size() + 1);
}
#endif
