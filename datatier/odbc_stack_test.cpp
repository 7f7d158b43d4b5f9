// The whole stack through the ODBC provider: the component's eleven methods, called as a client
// calls them, on a database reached through the engine's ODBC driver, answer exactly as they do
// on the same engine through its own provider, and leave the same rows behind.
#include <gtest/gtest.h>

#include <cstdio>

#include "datatier/demo_data.h"
#include "datatier/testing/test_database.h"
#include "platform/com/calendar.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

using datatier::testing::Engine;
using datatier::testing::TestDatabase;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// One client's session of every method, its answers as the transcripts write them (a failure
// as its number: error texts are each provider's own), then every table as the data tier reads
// it.
std::vector<std::string> Session(const std::string& connect_string) {
  com::ComPtr<IDispatch> object = com::CreateObject(u"Parvolin.DataObject");
  const std::u16string props = Properties(com::Utf8ToUtf16(connect_string));
  std::vector<std::string> lines;
  auto call = [&](std::u16string_view method, auto&&... args) {
    try {
      com::Variant result = com::CallMethod(object.Get(), method, props, args...);
      lines.push_back(TranscriptLine(method, result.Raw()));
      return result;
    } catch (const com::ComError& e) {
      lines.push_back(com::Utf16ToUtf8(method) + " failed " + Hex(e.hr()));
      return com::Variant();
    }
  };
  call(u"GetTplData", kSalesClass);
  call(u"GetTlpEntrysData", kCashSale);
  auto rent =
      Record({{u"FID", com::Variant(LONG{-1})},
              {u"FEntryID", com::Variant(LONG{1})},
              {u"FExplanation", com::Variant(u"O'Brien; \"ref\" \u00bd \u2013 Gr\u00fc\u00dfe")},
              {u"FAccountID", com::Variant(kSellingExpenses)},
              {u"FDC", com::Variant(LONG{1})},
              {u"FAmount", com::Variant::Currency(9'223'372'036'854'775'807)},
              {u"FCurrencyID", com::Variant(LONG{1})},
              {u"FItemClassID", com::Variant(LONG{3})}});
  auto bank = Record({{u"FID", com::Variant(LONG{-1})},
                      {u"FEntryID", com::Variant(LONG{2})},
                      {u"FExplanation", com::Variant(com::kNull)},
                      {u"FAccountID", com::Variant(LONG{2})},
                      {u"FDC", com::Variant(LONG{0})},
                      {u"FAmount", com::Variant(u"0.0001")},
                      {u"FAmountExp", com::Variant(u"Total - Tax")}});
  auto datas =
      Template(com::Variant(LONG{-1}), kSalesClass, u"ODBC-1", u"Through ODBC", {rent, bank});
  records::SetValue(datas.Get(), u"FDate", com::Variant::Date(com::MakeDate(2001, 1, 1)));
  com::Variant saved = call(u"SaveTemplate", static_cast<IDispatch*>(datas.Get()));
  const LONG id = saved.Raw().vt == VT_I4 ? saved.Raw().lVal : 0;
  call(u"GetTlpEntrysData", id);
  call(u"SaveTemplate", static_cast<IDispatch*>(datas.Get()));  // the number clashes now
  call(u"CheckExp", std::u16string(u"1 + 1"));
  call(u"CheckExp", std::u16string(u"1; delete from QXVoucherTpl"));
  call(u"CheckFilter", std::u16string(u"FAmount > 100"), std::u16string(u"QXVoucherTplEntry"));
  call(u"CheckFilter", std::u16string(u"no_such_column = 1"), std::u16string(u"QXVoucherTpl"));
  call(u"UpdateOption", std::u16string(u"FAmount > 100 AND FExplanation <> 'it''s'"), id);
  call(u"SaveItemClass",
       static_cast<IDispatch*>(Vector({Record({{u"FID", com::Variant(LONG{2})},
                                               {u"FItemClassID", com::Variant(LONG{4})}})})
                                   .Get()));
  call(u"GetAdds", LONG{2});
  call(u"GetAllItems");
  LONG account = kSellingExpenses;
  call(u"GetItemClass", com::Variant::Ref(&account));
  call(u"DelTemplate", kSaleOnAccount);
  call(u"GetTplData", kSalesClass);
  for (const std::string& line : TranscriptState(*datatier::testing::Open(connect_string)))
    lines.push_back(line);
  return lines;
}

class OdbcStackTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (auto why = datatier::testing::ReasonToSkip(GetParam())) GTEST_SKIP() << *why;
  }
  std::unique_ptr<TestDatabase> Database(TestDatabase::Contents contents) const {
    return TestDatabase::Create(contents, GetParam());
  }
  com::Apartment apartment_;
};

INSTANTIATE_TEST_SUITE_P(Engines, OdbcStackTest,
                         ::testing::ValuesIn(datatier::testing::kOdbcEngines),
                         [](const auto& info) {
                           return datatier::testing::EngineName(info.param);
                         });

TEST_P(OdbcStackTest, EveryMethodAnswersAsThroughTheEnginesOwnProvider) {
  std::unique_ptr<TestDatabase> odbc = Database(TestDatabase::Contents::kDemoData);
  std::unique_ptr<TestDatabase> native = Database(TestDatabase::Contents::kNothing);
  datatier::FillDemoData(native->NativeConnectString());
  std::vector<std::string> through_odbc = Session(odbc->ConnectString());
  std::vector<std::string> through_native = Session(native->NativeConnectString());
  ASSERT_EQ(through_odbc.size(), through_native.size());
  EXPECT_EQ(TranscriptDifferences(through_native, through_odbc), "");
  // Alike is not enough: every call but the clashing save succeeded, and the save took.
  for (std::size_t i = 0; i < through_odbc.size(); ++i)
    EXPECT_EQ(through_odbc[i].find("failed"), i == 4 ? 13 : std::string::npos) << through_odbc[i];
  EXPECT_TRUE(through_odbc[3].starts_with("GetTlpEntrysData: recordset 2 rows")) << through_odbc[3];
}

// A database made by the native provider serves through ODBC, and the other way round: both
// write the same schema and the same stored forms.
TEST_P(OdbcStackTest, ADatabaseServesThroughEitherProvider) {
  std::unique_ptr<TestDatabase> db = Database(TestDatabase::Contents::kDemoData);
  Session(db->NativeConnectString());
  std::vector<std::string> state_native =
      TranscriptState(*datatier::testing::Open(db->NativeConnectString()));
  std::vector<std::string> state_odbc =
      TranscriptState(*datatier::testing::Open(db->ConnectString()));
  EXPECT_EQ(state_native, state_odbc);
}

// Clients at once on a database none has used yet: the first ones create the schema once, and
// writers take turns (on SQLite through its write lock and busy timeout) without losing a save.
TEST_P(OdbcStackTest, ClientsAtOnceOnANewDatabaseEachKeepEverySave) {
  constexpr int kClients = 6;
  constexpr int kSaves = 10;
  std::unique_ptr<TestDatabase> db = Database(TestDatabase::Contents::kNothing);
  std::vector<std::string> failures = RunClients(
      kClients, com::Utf8ToUtf16(db->ConnectString()),
      [](int client, const std::u16string& connect_string) {
        std::string failed;
        try {
          com::ComPtr<IDispatch> object = com::CreateObject(u"Parvolin.DataObject");
          for (int k = 0; k < kSaves; ++k) {
            std::u16string number =
                com::Utf8ToUtf16("C" + std::to_string(client) + "-" + std::to_string(k));
            com::CallMethod(
                object.Get(), u"SaveTemplate", Properties(connect_string),
                static_cast<IDispatch*>(Template(com::Variant(LONG{-1}), 0, number, number,
                                                 {Entry(1, u"one"), Entry(2, u"two")})
                                            .Get()));
          }
        } catch (const com::ComError& e) {
          failed = com::Utf16ToUtf8(e.description());
        }
        return failed;
      });
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  std::unique_ptr<datatier::db::Connection> c = db->Open();
  EXPECT_EQ(c->Query("SELECT count(*) FROM QXVoucherTpl").At(0, 0),
            datatier::db::Value{std::int64_t{kClients * kSaves}});
  EXPECT_EQ(c->Query("SELECT count(*) FROM QXVoucherTplEntry").At(0, 0),
            datatier::db::Value{std::int64_t{2 * kClients * kSaves}});
}

}  // namespace
}  // namespace wholestack
