#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/error.h"

namespace {

using namespace std::string_literals;
using com::Bstr;
using com::ComError;

std::uint32_t PrefixOf(BSTR b) {
  std::uint32_t bytes = 0;
  // Copies the count out of the bytes before the text, so the layout is checked without relying on
  // SysStringByteLen.
  std::memcpy(&bytes, reinterpret_cast<const char*>(b) - sizeof bytes, sizeof bytes);
  return bytes;
}

TEST(Bstr, CarriesItsByteLengthBeforeTheTextAndATerminatorAfterIt) {
  BSTR b = SysAllocString(u"abc");
  // Fatal on purpose: the checks below read through the pointer.
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PrefixOf(b), 6u);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[3], u'\0');
  EXPECT_EQ(com::View(b), u"abc");
  SysFreeString(b);
}

TEST(Bstr, NullIsTheEmptyTextEverywhere) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_TRUE(com::View(nullptr).empty());
  SysFreeString(nullptr);  // does nothing
  Bstr empty;
  EXPECT_EQ(empty.Get(), nullptr);
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.View(), u"");
}

TEST(Bstr, KeepsEmbeddedNuls) {
  // The s suffix keeps all four units; a plain literal would end at the first NUL.
  const std::u16string text = u"a\0b\0"s;
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(com::View(b), text);
  SysFreeString(b);

  Bstr held(text);
  EXPECT_EQ(held.Length(), 4u);
  EXPECT_EQ(held.View(), text);
}

TEST(Bstr, AllocLenWithoutTextGivesZeroedUnits) {
  BSTR b = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(com::View(b), u"\0\0\0"s);
  EXPECT_EQ(b[3], u'\0');
  SysFreeString(b);
}

TEST(Bstr, EmptyTextIsAnAllocatedEmptyBstr) {
  Bstr b(u"");
  EXPECT_NE(b.Get(), nullptr);
  EXPECT_EQ(b.Length(), 0u);
}

TEST(Bstr, HolderFreesWhatItReplaces) {
  // Run under the address sanitizer, a leak or double free in any of these fails the test.
  Bstr a(u"first");
  Bstr b(u"second");
  // Move assignment swaps, so b now holds "first" and frees it in its own destructor.
  a = std::move(b);
  EXPECT_EQ(a.View(), u"second");
  Bstr c(std::move(a));
  EXPECT_EQ(c.View(), u"second");
  EXPECT_EQ(a.Get(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is tested

  *c.put() = SysAllocString(u"third");  // put() frees "second" first
  EXPECT_EQ(c.View(), u"third");

  // Detach leaves c null, so only the adopting holder frees the string.
  BSTR raw = c.Detach();
  EXPECT_EQ(c.Get(), nullptr);
  Bstr adopted = Bstr::Adopt(raw);
  EXPECT_EQ(adopted.View(), u"third");
}

// Freed strings are handed out again for strings of their size class: a block reused for a
// string longer than it holds, or handed out twice, would show here as a text overwritten.
TEST(Bstr, StringsMadeFromFreedOnesKeepTheirOwnText) {
  std::vector<BSTR> strings;
  auto text_of = [](std::size_t length, char16_t fill) { return std::u16string(length, fill); };
  for (int round = 0; round < 3; ++round) {
    for (std::size_t length = 0; length <= 70; ++length) {
      std::u16string text = text_of(length, static_cast<char16_t>(u'a' + length % 26));
      strings.push_back(SysAllocStringLen(text.data(), static_cast<UINT>(length)));
    }
    // Free every other one, longest first, so that the next round reuses them out of order.
    for (std::size_t i = strings.size(); i-- > 0;) {
      if (i % 2 == 0) SysFreeString(std::exchange(strings[i], nullptr));
    }
    std::erase(strings, nullptr);
  }
  ASSERT_FALSE(strings.empty());
  for (BSTR b : strings) {
    const std::size_t length = SysStringLen(b);
    EXPECT_EQ(com::View(b), text_of(length, static_cast<char16_t>(u'a' + length % 26)));
    EXPECT_EQ(b[length], u'\0');
    SysFreeString(b);
  }
}

// Each byte becomes the unit of the same value, four at a time and one by one for the rest.
TEST(Bstr, WidenedBytesBecomeTheirUnits) {
  for (std::string bytes : {""s, "a"s, "abc"s, "abcd"s, "abcde\xe9\xff\x80x"s, "\0\x01\x7f"s}) {
    SCOPED_TRACE(bytes.size());
    Bstr b = Bstr::Adopt(com::AllocWidenedBstr(bytes));
    std::u16string expected;
    for (char c : bytes) expected.push_back(static_cast<unsigned char>(c));
    EXPECT_EQ(b.View(), expected);
    EXPECT_EQ(b.Get()[bytes.size()], u'\0');
  }
}

TEST(Utf, ConvertsBothWaysIncludingSurrogatePairsAndNuls) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"caf\xC3\xA9", u"caf\u00E9"},  // two bytes
      {"\xE2\x82\xAC"
       "5",
       u"\u20AC"
       u"5"},                                  // three bytes
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"s},  // U+1F600, a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"s},  // U+10FFFF, the last code point
      {"a\0b"s, u"a\0b"s},
  };
  for (const auto& c : cases) {
    // Both directions use the same row, so each row has to be the exact encoding of one text in
    // both forms.
    EXPECT_EQ(com::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(com::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf, InvalidUtf8IsAnErrorNamingTheOffset) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string offset;
  };
  // A wrong continuation byte is reported at its own offset; truncated, overlong, surrogate and
  // out-of-range sequences are reported at their lead byte. In the truncated row the lead E2 sits
  // at 1 and needs index 3, which is past the end.
  const Case cases[] = {
      {"lone continuation byte", "a\x80", u"byte 1"},
      {"bad lead byte", "ab\xFF", u"byte 2"},
      {"bad continuation byte", "\xC3\x28", u"byte 1"},
      {"truncated sequence", "x\xE2\x82", u"byte 1"},
      {"overlong form", "\xC0\xAF", u"byte 0"},
      {"encoded surrogate", "\xED\xA0\x80", u"byte 0"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"byte 0"},
  };
  for (const auto& c : cases) {
    try {
      com::Utf8ToUtf16(c.utf8);
      // Reached only when nothing was thrown; the failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), E_INVALIDARG) << c.what;
      EXPECT_NE(e.description().find(c.offset), std::u16string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(Utf, UnpairedSurrogateIsAnErrorNamingTheUnit) {
  struct Case {
    std::u16string utf16;
    std::u16string unit;
  };
  // In the last row the first high surrogate is followed by another high one, so unit 0 is
  // reported although units 1 and 2 form a valid pair.
  const Case cases[] = {
      {u"ab\xD83D"s, u"unit 2"},  // high surrogate at the end
      {u"\xDE00x"s, u"unit 0"},   // low surrogate alone
      {u"a\xD83Dz"s, u"unit 1"},  // high surrogate before a non-surrogate
      {u"\xD83D\xD83D\xDE00"s, u"unit 0"},
  };
  for (const auto& c : cases) {
    try {
      com::Utf16ToUtf8(c.utf16);
      ADD_FAILURE() << "accepted the case expecting " << com::Utf16ToUtf8(c.unit);
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), E_INVALIDARG);
      EXPECT_NE(e.description().find(c.unit), std::u16string::npos) << e.what();
    }
  }
}

}  // namespace
