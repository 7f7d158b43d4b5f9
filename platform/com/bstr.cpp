#include "platform/com/bstr.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/com/error.h"

#ifndef _WIN32  // the platform has its own
namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t& ByteLength(BSTR b) {
  return *reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(b) - kPrefix);
}

// Freed strings of the small sizes are kept per thread for the next string of the same size
// class, as the platform's own allocator keeps them: a read hands out and frees a string for
// every text cell and field name, and the cache makes that a pop and a push. Blocks are sized
// by class, so a kept block fits any string of its class. The cache is off when OANOCACHE is
// set in the environment, as on the platform, and under AddressSanitizer, so that a use of a
// freed string is still caught.
constexpr std::size_t kClassBytes = 32;  // prefix, units and terminator, rounded up
constexpr std::size_t kClasses = 4;      // blocks of 32, 64, 96 and 128 bytes
constexpr std::size_t kKeptPerClass = 32;

struct BstrCache {
  void* blocks[kClasses][kKeptPerClass];
  std::size_t kept[kClasses] = {};
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBuiltIn = false;
#else
constexpr bool kCacheBuiltIn = true;
#endif

bool CacheWanted() {
  static const bool wanted = kCacheBuiltIn && std::getenv("OANOCACHE") == nullptr;
  return wanted;
}

// The thread's cache, made at its first free: a plain initial-exec pointer, so that every
// allocation reaches it without a call; the blocks left at the thread's end go with
// t_bstr_cache_owner, which is touched only when the cache is made.
// Strings freed after the owner has gone (by other thread-local objects' destructors) go
// straight back to the heap.
PARVOLIN_STATIC_TLS thread_local BstrCache* t_bstr_cache = nullptr;
PARVOLIN_STATIC_TLS thread_local bool t_bstr_cache_closed = false;
struct BstrCacheOwner {
  bool armed = false;
  ~BstrCacheOwner() {
    t_bstr_cache_closed = true;
    BstrCache* cache = std::exchange(t_bstr_cache, nullptr);
    if (!cache) return;
    for (std::size_t c = 0; c < kClasses; ++c)
      for (std::size_t i = 0; i < cache->kept[c]; ++i) std::free(cache->blocks[c][i]);
    delete cache;
  }
};
thread_local BstrCacheOwner t_bstr_cache_owner;

// The class of a block of `block` bytes (prefix, units, terminator); kClasses when too large.
std::size_t ClassOf(std::size_t block) {
  return block <= kClasses * kClassBytes ? (block - 1) / kClassBytes : kClasses;
}

void* AllocBlock(std::size_t block) {
  const std::size_t c = ClassOf(block);
  if (c == kClasses || !kCacheBuiltIn) return std::malloc(block);
  if (BstrCache* cache = t_bstr_cache; cache && cache->kept[c] > 0)
    return cache->blocks[c][--cache->kept[c]];
  return std::malloc((c + 1) * kClassBytes);
}

void FreeBlock(void* at, std::size_t block) {
  const std::size_t c = ClassOf(block);
  if (c < kClasses && !t_bstr_cache_closed && CacheWanted()) {
    BstrCache* cache = t_bstr_cache;
    if (!cache) {
      cache = new (std::nothrow) BstrCache;
      if (cache) {
        t_bstr_cache_owner.armed = true;
        t_bstr_cache = cache;
      }
    }
    if (cache && cache->kept[c] < kKeptPerClass) {
      cache->blocks[c][cache->kept[c]++] = at;
      return;
    }
  }
  std::free(at);
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > (std::numeric_limits<std::uint32_t>::max() - kPrefix - 2) / 2) return nullptr;
  std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
  auto* block = static_cast<char*>(AllocBlock(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  auto* b = reinterpret_cast<BSTR>(block + kPrefix);
  ByteLength(b) = static_cast<std::uint32_t>(bytes);
  if (text)
    std::memcpy(b, text, bytes);
  else
    std::memset(b, 0, bytes);
  b[length] = 0;
  return b;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  // Stops at the first zero unit, so text with embedded NULs has to go through SysAllocStringLen.
  UINT n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  if (text) FreeBlock(reinterpret_cast<char*>(text) - kPrefix, kPrefix + ByteLength(text) + 2);
}

UINT SysStringByteLen(BSTR text) {
  return text ? ByteLength(text) : 0;
}
UINT SysStringLen(BSTR text) {
  return SysStringByteLen(text) / sizeof(OLECHAR);
}
#endif

namespace com {

BSTR AllocBstr(std::u16string_view text) {
  // Checked before the cast below, which would otherwise drop high bits and copy only part of the
  // text.
  if (text.size() > std::numeric_limits<UINT>::max()) Throw(E_OUTOFMEMORY);
  BSTR b = SysAllocStringLen(Ole(text.data()), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

BSTR AllocWidenedBstr(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<UINT>::max()) Throw(E_OUTOFMEMORY);
  const std::size_t n = bytes.size();
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (!b) throw std::bad_alloc();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four bytes spread to four units at a time: a unit's high byte is zero.
    for (; i + 4 <= n; i += 4) {
      std::uint32_t four;
      std::memcpy(&four, in + i, sizeof four);
      const std::uint64_t units = (four & 0xFFu) | (std::uint64_t{four & 0xFF00u} << 8) |
                                  (std::uint64_t{four & 0xFF0000u} << 16) |
                                  (std::uint64_t{four & 0xFF000000u} << 24);
      std::memcpy(b + i, &units, sizeof units);
    }
  }
  for (; i < n; ++i) b[i] = in[i];
  return b;
}

namespace {

[[noreturn]] void InvalidUtf8(std::size_t at) {
  // The number is plain ASCII digits, so this nested conversion cannot fail and come back here.
  Throw(E_INVALIDARG, u"invalid UTF-8 at byte " + Utf8ToUtf16(std::to_string(at)));
}
}  // namespace

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  AppendUtf8AsUtf16(in, out);
  return out;
}

void AppendUtf8AsUtf16(std::string_view in, std::u16string& out) {
  // A run of ASCII, most text's whole length, is widened in one go.
  std::size_t i = 0;
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  const std::size_t start = out.size();
  out.resize(start + i);
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + start);
  if (i == in.size()) return;
  out.reserve(out.size() + (in.size() - i));
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      InvalidUtf8(i);
    }
    if (i + static_cast<std::size_t>(extra) >= in.size()) InvalidUtf8(i);  // truncated
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) InvalidUtf8(i + k);
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) InvalidUtf8(i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      // The low surrogate is already used; without this step the next pass would report it as
      // unpaired.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      Throw(E_INVALIDARG, u"unpaired surrogate at unit " + Utf8ToUtf16(std::to_string(i)));
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string DescriptionText(std::string_view utf8) {
  try {
    return Utf8ToUtf16(utf8);
  } catch (const ComError&) {
    // Starts over from the first byte, and every non-ASCII byte becomes U+FFFD, even one in a
    // valid sequence: C3 A9 FF gives three.
    std::u16string out;
    for (char c : utf8) {
      auto b = static_cast<unsigned char>(c);
      out.push_back(b < 0x80 ? static_cast<char16_t>(b) : u'\uFFFD');
    }
    return out;
  }
}

}  // namespace com
