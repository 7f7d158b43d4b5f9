/*
 * Checks the properties reader against worked strings, then its scanning step, its range limits
 * and the builder on their own. Each table row goes through both GetConnectString and GetUserID,
 * so one string shows how an entry affects the reading of its neighbours. The builder's output is
 * converted to UTF-16 and read back with the same two functions, which ties writing and reading
 * together.
 */
#include "parvolin/frame/MData.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/com/error.h"

namespace {

struct Example {
  std::u16string_view properties;
  std::u16string_view connect;
  std::optional<LONG> user;  // nullopt: type mismatch
};
// GoogleTest finds this overload through the argument's type and shows the properties text in a
// failing case's message.
void PrintTo(const Example& e, std::ostream* os) {
  *os << com::Utf16ToUtf8(e.properties);
}

class PropertiesExample : public testing::TestWithParam<Example> {};

TEST_P(PropertiesExample, GivesTheConnectStringAndTheUser) {
  const Example& e = GetParam();
  EXPECT_EQ(MData::GetConnectString(e.properties), e.connect);
  if (e.user) {
    EXPECT_EQ(MData::GetUserID(e.properties), *e.user);
  } else {
    try {
      MData::GetUserID(e.properties);
      // Reached only when the call returned normally; without it a missing error would pass
      // unnoticed.
      ADD_FAILURE() << "no type mismatch";
    } catch (const com::ComError& error) {
      EXPECT_EQ(error.hr(), CTL_E_TYPEMISMATCH);
    }
  }
}

// A key runs to the next "=", even across a ";". So `Flag;ConnectString=abc` has the single key
// `Flag;ConnectString`, and in `A=1;;ConnectString=abc` the second key is `;ConnectString`;
// neither matches. Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, PropertiesExample,
    testing::Values(
        Example{u"ConnectString=Provider=SQLOLEDB;UserID=7", u"Provider=SQLOLEDB", 7},
        Example{u"UserID=7;ConnectString={Provider=SQLOLEDB;Data Source=db1};DBMS Name=X",
                u"Provider=SQLOLEDB;Data Source=db1", 7},
        Example{u"ConnectString=a=b=c;UserID=5", u"a=b=c", 5},
        Example{u"ConnectString=first;ConnectString=second", u"first", std::nullopt},
        Example{u"connectstring=abc;UserID=4", u"", 4},
        Example{u"=x;ConnectString=abc", u"", std::nullopt},
        Example{u"A=1;;ConnectString=abc", u"", std::nullopt},
        Example{u"Flag;ConnectString=abc", u"", std::nullopt},
        Example{u"ConnectString={abc", u"abc", std::nullopt},
        Example{u"ConnectString={a}b}c;UserID=3", u"a", 3},
        Example{u"ConnectString={};UserID=3", u"", 3},
        Example{u"ConnectString=abc;UserID={ 7 }", u"abc", 7},
        Example{u"ConnectString=abc;UserID=x1", u"abc", std::nullopt},
        Example{u"ConnectString=abc;UserID=2.5", u"abc", 2}, Example{u"", u"", std::nullopt},
        // Blanks around keys, "=", inside braces and after "}" are passed over.
        Example{u"  ConnectString  =  { Provider=SQLOLEDB }  x ; UserID = 12 ;",
                u"Provider=SQLOLEDB", 12},
        // A tab is not a blank: it stays part of the key.
        Example{u"\tConnectString=abc;UserID=1", u"", 1},
        Example{u"ConnectString=abc\t;UserID=3.5;", u"abc\t", 4}, Example{u"UserID=-8", u"", -8}));

TEST(GetUserID, FailsWithOverflowBeyondTheRange) {
  // One step past each end of the 32-bit range.
  for (std::u16string_view text : {u"UserID=2147483648", u"UserID=-2147483649"}) {
    try {
      MData::GetUserID(text);
      ADD_FAILURE() << "no overflow";
    } catch (const com::ComError& error) {
      EXPECT_EQ(error.hr(), CTL_E_OVERFLOW);
    }
  }
  // The lowest value is still accepted. It is written as a subtraction because 2147483648, read
  // before its minus sign, does not fit a 32-bit int.
  EXPECT_EQ(MData::GetUserID(u"UserID=-2147483648"), -2147483647 - 1);
}

TEST(TakeToken, SplitsOnceAndEmptiesTheRestWithoutDelimiter) {
  std::u16string_view rest = u"a;b;c";
  EXPECT_EQ(MData::TakeToken(rest, u";"), u"a");
  EXPECT_EQ(rest, u"b;c");
  rest = u"abc";
  EXPECT_EQ(MData::TakeToken(rest, u";"), u"abc");
  EXPECT_TRUE(rest.empty());
  // An empty rest keeps giving empty tokens, which GetProperty relies on when it scans past the
  // last entry.
  EXPECT_EQ(MData::TakeToken(rest, u";"), u"");
  EXPECT_TRUE(rest.empty());
  // A delimiter at the very end leaves the same empty rest as no delimiter at all.
  rest = u"a;";
  EXPECT_EQ(MData::TakeToken(rest, u";"), u"a");
  EXPECT_TRUE(rest.empty());
}

TEST(GetProperty, ReadsAnyKeyAndAnEmptyKeyEndsTheSearch) {
  EXPECT_EQ(MData::GetProperty(u"DBMS Name = X ;UserName=joe", u"DBMS Name"), u"X");
  EXPECT_EQ(MData::GetProperty(u"UserName=joe;=;UserName=ann", u"UserName"), u"joe");
  // The second entry's key is empty, so the search stops before it reaches `b`.
  EXPECT_EQ(MData::GetProperty(u"a=1;=;b=2", u"b"), u"");
}

TEST(MakeProperties, BracesTheConnectionStringSoThatItReadsBackAsGiven) {
  EXPECT_EQ(MData::MakeProperties("Provider=SQLite;Data Source=a.db", 7),
            "ConnectString={Provider=SQLite;Data Source=a.db};UserID=7");
  EXPECT_EQ(MData::MakeProperties("x", std::nullopt), "ConnectString={x}");
  // Without the braces the value would stop at the ";" and read back as `Host=a`.
  const std::u16string made = com::Utf8ToUtf16(MData::MakeProperties("Host=a;Password=p=q", -3));
  EXPECT_EQ(MData::GetConnectString(made), u"Host=a;Password=p=q");
  EXPECT_EQ(MData::GetUserID(made), -3);
  // A "}" would end the braced value early and hand the component a different string.
  EXPECT_THROW(MData::MakeProperties("Password={a}b", std::nullopt), std::invalid_argument);
}

}  // namespace
