/*
 * Exercises the path from command-line texts to call arguments, mostly against method descriptions
 * built by hand, so no component is needed. ParseLong is tried alone first, then ArgumentValues
 * for the choice made by parameter type, then ReadArguments for the whole chain and its messages.
 * The message tests matter as much as the values, because a UsageError's text is what the user
 * sees. The remaining tests cover name suggestions, records read from a file, and the properties
 * string.
 */
#include "tools/parvolin/arguments.h"

#include <fstream>
#include <limits>

#include "platform/testing/temp_directory.h"
#include "tools/callkit/records.h"
#include "tools/callkit/test_support.h"

namespace client {
namespace {

using callkit::ClientTest;
using callkit::kProps;
using callkit::Method;
using callkit::ObjectShape;
using callkit::ShapeOf;

using ArgumentsTest = ClientTest;

TEST_F(ArgumentsTest, LongsAreStrictDecimal) {
  struct Good {
    const char* text;
    // "007" must give 7: leading zeros are allowed and do not mean octal.
    LONG value;
  } good[] = {{"0", 0},
              {"-1", -1},
              {"+12", 12},
              {"007", 7},
              {"2147483647", std::numeric_limits<LONG>::max()},
              {"-2147483648", std::numeric_limits<LONG>::min()}};
  for (const Good& g : good) EXPECT_EQ(ParseLong(g.text, "x"), g.value) << g.text;

  // The last three fail on range and not on form: two are one step outside 32 bits, and the
  // 20-digit one overflows even the 64-bit magnitude it is first read into.
  for (const char* bad : {"", "-", "+", " 1", "1 ", "1.0", "1e3", "0x10", "12abc", "--1",
                          "2147483648", "-2147483649", "99999999999999999999"})
    EXPECT_THROW(ParseLong(bad, "x"), UsageError) << "'" << bad << "'";
}

TEST_F(ArgumentsTest, ErrorsNameTheArgumentAndItsText) {
  try {
    ParseLong("abc", "GetTplData argument 2 (lClassID, long)");
    // Reached only if nothing was thrown; without it a ParseLong that accepted "abc" would let the
    // test pass.
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(),
                 "GetTplData argument 2 (lClassID, long): 'abc' is not a decimal integer");
  }
}

TEST_F(ArgumentsTest, EachTextBecomesItsParametersValue) {
  com::MethodDesc m = Method({kProps,
                              {u"lFID", VT_I4, com::ParamDir::In, false, {}},
                              {u"lngFID", VT_I4 | VT_BYREF, com::ParamDir::InOut, false, {}},
                              {u"v", VT_VARIANT, com::ParamDir::In, false, {}}});
  // The leading "@" stays literal for the first parameter, which takes plain text, and the "@x"
  // within the JSON array is an ordinary string, so no file is opened for either.
  std::vector<std::string> texts{"@not-a-file", "-1", "5", "[1, \"@x\"]"};
  EXPECT_EQ(
      ArgumentValues(m, texts),
      (std::vector<callkit::Json>{"@not-a-file", -1, 5, callkit::Json::parse(R"([1, "@x"])")}));
}

TEST_F(ArgumentsTest, UsageErrorsForWrongCountsShapesAndTexts) {
  com::MethodDesc m =
      Method({kProps, {u"Datas", VT_DISPATCH, com::ParamDir::In, false, u"_KeyedRecord"}});
  struct Case {
    std::vector<std::string> texts;
    const char* message_part;
  } cases[] = {
      {{"p"}, "takes 2 argument(s) (sProsString Datas), got 1"},
      {{"p", "{}", "extra"}, "got 3"},
      {{"p", "[1, 2]"}, "(Datas, _KeyedRecord) is written as a JSON object, got a JSON array"},
      {{"p", "{\"FID\": "}, "not valid JSON: the text ends before the value does"},
      {{"p", "{\"FID\": 1,\n \"FName\": x}"}, "not valid JSON at line 2, column 11, at 'x}'"},
      {{"p", "@/nonexistent/dir/record.json"}, "cannot read the file"},
      {{"\xff", "{}"}, "not UTF-8 text"},
  };
  for (const Case& c : cases) {
    try {
      ReadArguments(m, c.texts);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.message_part;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // The JSON library's own text names its internals, never the user's input.
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
    }
  }
}

TEST(DidYouMean, NamesTheClosestNameOfASlipOnly) {
  const std::vector<std::string> names{"GetTplData", "GetTlpEntrysData", "GetAdds", "CheckExp"};
  EXPECT_EQ(DidYouMean("GetTplDta", names), " (did you mean 'GetTplData'?)");
  EXPECT_EQ(DidYouMean("gettlpentrydata", names), " (did you mean 'GetTlpEntrysData'?)");
  EXPECT_EQ(DidYouMean("chekexp", names), " (did you mean 'CheckExp'?)");
  EXPECT_EQ(DidYouMean("Frobnicate", names), "");
  // Counting replaced letters alone, "init" and "list" are both two away from "lsit", and "init"
  // is listed first; expecting "list" requires swapped neighbours to rank as the closer slip.
  EXPECT_EQ(DidYouMean("lsit", {"init", "list", "demo"}), " (did you mean 'list'?)");
}

TEST_F(ArgumentsTest, RecordsComeFromJsonTextOrFile) {
  SKIP_WITHOUT_RECORD_LIBRARY();
  com::MethodDesc m =
      Method({kProps, {u"vec", VT_DISPATCH, com::ParamDir::In, false, u"_RecordVector"}});
  const support::TempDirectory scratch("parvolin-arguments");
  const std::string path = scratch.File("vec.json");
  // The stream is a temporary destroyed at the end of this statement, which flushes and closes the
  // file before ReadArguments opens it.
  std::ofstream(path) << R"([{"FItemClassID": 3}, {"FItemClassID": 4}])";
  for (const std::string& text :
       {std::string(R"([{"FItemClassID": 3}, {"FItemClassID": 4}])"), "@" + path}) {
    std::vector<std::string> texts{"p", text};
    callkit::CallArguments args = ReadArguments(m, texts);
    ObjectShape shape = ShapeOf(args.Values()[1].Raw());
    ASSERT_TRUE(shape.vector) << text;
    EXPECT_EQ(records::Count(shape.vector.Get()), 2) << text;
  }
  // This is 2^32, which cut to 32 bits would silently become 0; it is valid JSON, so the refusal
  // comes from the conversion and must still arrive as a UsageError.
  std::vector<std::string> too_big{"p", R"([{"FItemClassID": 4294967296}])"};
  EXPECT_THROW(ReadArguments(m, too_big), UsageError);
}

TEST(PropertiesFor, RefusesAConnectionStringThatCannotBeBraced) {
  EXPECT_EQ(PropertiesFor("Provider=SQLite;Data Source=a.db", 7),
            "ConnectString={Provider=SQLite;Data Source=a.db};UserID=7");
  try {
    PropertiesFor("Password={a}b", std::nullopt);
    FAIL() << "no error";
  } catch (const UsageError& e) {
    // PropertiesFor adds the "--connect: " prefix; the rest is the text of the exception it
    // caught.
    EXPECT_STREQ(e.what(),
                 "--connect: a connection string cannot hold '}', which would end it early in "
                 "the properties string");
  }
}

}  // namespace
}  // namespace client
