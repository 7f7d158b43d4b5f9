// The request decoder against a method description of its own: which bodies become which
// parameter values, and which are refused with what.
#include "tools/serve/request.h"

#include <gtest/gtest.h>

namespace serve {
namespace {

const com::MethodDesc& Method() {
  static const com::MethodDesc method = {
      u"Sample",
      1,
      DISPATCH_METHOD,
      {{u"sProsString", VT_BSTR, com::ParamDir::In, false, {}},
       {u"lFID", VT_I4, com::ParamDir::In, false, {}},
       {u"sExp", VT_BSTR, com::ParamDir::In, false, {}},
       {u"lngOut", VT_I4 | VT_BYREF, com::ParamDir::InOut, false, {}},
       {u"Datas", VT_DISPATCH, com::ParamDir::In, false, u"_KeyedRecord"}},
      {u"", VT_EMPTY, com::ParamDir::Retval, false, {}},
      nullptr};
  return method;
}

// A text starting with "@" is a value like any other: nothing of a body names a file.
TEST(DecodeCallBody, HandsEachParameterItsValueInParameterOrder) {
  std::vector<callkit::Json> values =
      DecodeCallBody(Method(), R"({"Datas": {"FID": -1, "Entry": [1, "@x"]}, "sExp": "@/etc/passwd",
                   "lngOut": -8, "lFID": 2147483647})",
                     100);
  EXPECT_EQ(values,
            (std::vector<callkit::Json>{2147483647, "@/etc/passwd", -8,
                                        callkit::Json::parse(R"({"FID":-1,"Entry":[1,"@x"]})")}));
}

TEST(DecodeCallBody, RefusesEveryBodyThatDoesNotFitTheMethod) {
  struct Case {
    std::string body;
    std::string message;  // a piece of the refusal's text
  } cases[] = {
      {R"([1])", "a JSON object of parameters, got a JSON array"},
      {R"({"lFID": 1, "sExp": "", "lngOut": 1, "Datas": {}, "ConnectString": "x"})",
       "'ConnectString' cannot be sent"},
      {R"({"UserID": 1})", "'UserID' cannot be sent"},
      {R"({"sProsString": "UserID=1"})", "'sProsString' cannot be sent"},
      {R"({"lfid": 1})", "has no parameter 'lfid'"},
      {R"({"lFID": 1, "sExp": "", "lngOut": 1})", "needs the parameter 'Datas'"},
      {R"({"lFID": 1.5, "sExp": "", "lngOut": 1, "Datas": {}})",
       "'lFID' (long) is written as a JSON integer"},
      {R"({"lFID": "1", "sExp": "", "lngOut": 1, "Datas": {}})", "got a JSON string"},
      {R"({"lFID": 1, "sExp": 5, "lngOut": 1, "Datas": {}})",
       "'sExp' (BSTR) is written as a JSON string"},
      {R"({"lFID": 1, "sExp": "", "lngOut": 1, "Datas": []})",
       "'Datas' (_KeyedRecord) is written as a JSON object, got a JSON array"},
      {R"({"lFID": 2147483648, "sExp": "", "lngOut": 1, "Datas": {}})",
       "'2147483648' is outside the range of a 32-bit integer"},
      {R"({"lFID": 1, "sExp": "", "lngOut": -2147483649, "Datas": {}})", "outside the range"},
      {R"({"lFID": 1, )", "not valid JSON"},
      {R"({"lFID": 1} x)", "not valid JSON"},
      {"\xff", "not valid JSON"},
      {R"({"lFID": 1e999})",
       "not valid JSON"},  // beyond a double: out_of_range, not a syntax error
      {std::string(70, '[') + std::string(70, ']'), "nest deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    try {
      DecodeCallBody(Method(), c.body, 100);
      ADD_FAILURE() << c.body << " was taken";
    } catch (const BadRequest& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.body << ": " << e.what();
    }
  }
}

TEST(DecodeCallBody, CountsTheItemsOfArraysAgainstTheLimit) {
  // Two entries of many values each, and a nested vector of three: five items. Keys of records
  // and values outside arrays do not count, so a record's width never decides.
  std::string body = R"({"lFID": 1, "sExp": "", "lngOut": 1, "Datas": {"Entry": [
      {"FID": -1, "FName": "a", "FAmount": 1.5, "FDC": 1, "FAccountID": 2, "FCurrencyID": 1},
      {"FID": -1, "FName": "b", "Add": [1, 2, 3]}]}})";
  EXPECT_NO_THROW(DecodeCallBody(Method(), body, 5));
  EXPECT_THROW(DecodeCallBody(Method(), body, 4), TooManyValues);
  EXPECT_THROW(DecodeCallBody(Method(), "[1, [2, 3]]", 2), TooManyValues);
}

}  // namespace
}  // namespace serve
