/*
 * Tests the conversion of JSON values into call arguments against hand-made method descriptions,
 * without calling a component. One test follows good values through to the out values, one walks a
 * table of misfits and compares the messages, and one builds real records and therefore skips
 * itself where the record library is not registered.
 */
#include "tools/callkit/arguments.h"

#include "tools/callkit/records.h"
#include "tools/callkit/test_support.h"

namespace callkit {
namespace {

using ArgumentsTest = ClientTest;

TEST_F(ArgumentsTest, EachValueBecomesItsParametersType) {
  com::MethodDesc m = Method({kProps,
                              {u"lFID", VT_I4, com::ParamDir::In, false, {}},
                              {u"lngFID", VT_I4 | VT_BYREF, com::ParamDir::InOut, false, {}}});
  // -1 shows that the sign survives the conversion; 5 is what the by-reference cell starts with,
  // before the test writes 99 over it.
  const std::vector<Json> values{"ConnectString=x", -1, 5};
  CallArguments args(m, values, Naming::kByPosition);
  ASSERT_EQ(args.Values().size(), 3u);
  EXPECT_EQ(args.Values()[0].Type(), VT_BSTR);
  EXPECT_EQ(com::View(args.Values()[0].Raw().bstrVal), u"ConnectString=x");
  EXPECT_EQ(args.Values()[1].Type(), VT_I4);
  EXPECT_EQ(args.Values()[1].Raw().lVal, -1);
  // The by-reference argument points at storage the callee may change; OutValues reads it, also
  // once the arguments have moved.
  ASSERT_EQ(args.Values()[2].Type(), VT_I4 | VT_BYREF);
  *args.Values()[2].Raw().plVal = 99;
  CallArguments moved = std::move(args);
  std::vector<OutValue> outs = moved.OutValues();
  // Only lngFID comes back: lFID is passed by value and gets no cell.
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].name, u"lngFID");
  EXPECT_EQ(outs[0].value.Raw().lVal, 99);
}

TEST_F(ArgumentsTest, ValuesThatDoNotFitAreRefusedNamingTheParameterAsAsked) {
  com::MethodDesc m = Method({kProps,
                              {u"lFID", VT_I4, com::ParamDir::In, false, {}},
                              {u"Datas", VT_DISPATCH, com::ParamDir::In, false, u"_KeyedRecord"},
                              {u"vec", VT_DISPATCH, com::ParamDir::In, false, u"_RecordVector"}});
  // Each row has one fault, and the values before it fit, because the constructor stops at the
  // first misfit. 2147483648 is one above the largest LONG and is held as signed, while
  // 18446744073709551615 is held as unsigned, so these two rows take the two branches of the range
  // test.
  struct Case {
    std::vector<Json> values;
    Naming naming;
    const char* message;  // the whole text
  } cases[] = {
      {{"p", 1}, Naming::kByName, "Probe takes 4 argument(s) (sProsString lFID Datas vec), got 2"},
      {{"p", "1", Json::object(), Json::array()},
       Naming::kByName,
       "parameter 'lFID' (long) is written as a JSON integer, got a JSON string"},
      {{"p", 1.5, Json::object(), Json::array()},
       Naming::kByPosition,
       "Probe argument 2 (lFID, long) is written as a JSON integer, got a JSON number"},
      {{"p", 2147483648LL, Json::object(), Json::array()},
       Naming::kByName,
       "parameter 'lFID' (long): '2147483648' is outside the range of a 32-bit integer"},
      {{"p", 18446744073709551615ULL, Json::object(), Json::array()},
       Naming::kByName,
       "parameter 'lFID' (long): '18446744073709551615' is outside the range of a 32-bit "
       "integer"},
      {{"p", 1, Json::array(), Json::array()},
       Naming::kByName,
       "parameter 'Datas' (_KeyedRecord) is written as a JSON object, got a JSON array"},
      {{"p", 1, Json::object(), nullptr},
       Naming::kByPosition,
       "Probe argument 4 (vec, _RecordVector) is written as a JSON array, got a JSON null"},
      // Text from a command line may be any bytes.
      {{"\xff", 1, Json::object(), Json::array()},
       Naming::kByPosition,
       "Probe argument 1 (sProsString, BSTR): not UTF-8 text"},
  };
  for (const Case& c : cases) {
    try {
      CallArguments args(m, c.values, c.naming);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ArgumentError& e) {
      // Only the start is compared: the refusal of text that is not UTF-8 ends with the conversion
      // error's own words, which the table leaves out.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
  // A type the kit cannot pass is refused before any value is looked at.
  com::MethodDesc odd = Method({{u"d", VT_R8, com::ParamDir::In, false, {}}});
  // 1.5 would suit a double; the refusal comes from the VARTYPE switch, which has no case for
  // VT_R8.
  EXPECT_THROW(CheckArgument(odd, 0, 1.5, Naming::kByName), ArgumentError);
}

TEST_F(ArgumentsTest, RecordsAreMadeOfObjectsAndTheirFaultsNameTheParameter) {
  SKIP_WITHOUT_RECORD_LIBRARY();
  com::MethodDesc m = Method({{u"vec", VT_DISPATCH, com::ParamDir::In, false, u"_RecordVector"}});
  const std::vector<Json> values{Json::parse(R"([{"FItemClassID": 3}, {"FItemClassID": 4}])")};
  CallArguments args(m, values, Naming::kByName);
  ObjectShape shape = ShapeOf(args.Values()[0].Raw());
  ASSERT_TRUE(shape.vector);
  EXPECT_EQ(records::Count(shape.vector.Get()), 2);

  // 4294967296 is 2^32, whose low 32 bits are all zero, so a plain cast would store 0.
  // CheckArgument sees just an array and lets it pass; the conversion of the nested integer throws
  // ValueError, which the constructor turns into an ArgumentError with the parameter's name in
  // front.
  const std::vector<Json> too_big{Json::parse(R"([{"FItemClassID": 4294967296}])")};
  try {
    CallArguments refused(m, too_big, Naming::kByName);
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "parameter 'vec' (_RecordVector): the integer 4294967296 does not fit"))
        << e.what();
  }
}

}  // namespace
}  // namespace callkit
