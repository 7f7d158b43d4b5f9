// The eight components on a fresh database per test, on each engine (test_database.h), reached
// as a client reaches them: created by ProgID and called late-bound by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "datatier/core/serve.h"
#include "datatier/core/session.h"
#include "datatier/testing/fake_transaction.h"
#include "datatier/testing/recordset_reader.h"
#include "datatier/testing/test_database.h"
#include "platform/ado/recordset.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "records/records.h"

namespace datatier {
namespace {

using records::Record;
using testing::Engine;
using testing::TestDatabase;

// A recordset read out whole: column names and types, and each row's values.
using Table = testing::RecordsetTable;

Table ReadAll(const com::Variant& result) {
  auto recordset = com::ObjectAs<_Recordset>(result.Raw());
  EXPECT_TRUE(recordset);
  return testing::ReadRecordset(recordset.Get());
}

// Runs the call and turns a ComError into its HRESULT; S_OK means that nothing was thrown. The
// description is written on failure alone, so a caller's string stays empty after a success. An
// exception of another type is not caught and fails the test.
HRESULT FailureOf(auto&& call, std::u16string* description = nullptr) {
  try {
    call();
  } catch (const com::ComError& e) {
    if (description) *description = e.description();
    return e.hr();
  }
  return S_OK;
}

bool Contains(const std::u16string& text, std::u16string_view part) {
  return text.find(part) != std::u16string::npos;
}

// Gives each test a database holding the schema without demo rows, and short ways to store a
// header or an entry through the components themselves. Tests that need rows the components do not
// write, such as template classes, insert them through db_ directly.
class ComponentsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> reason = testing::ReasonToSkip(GetParam()))
      GTEST_SKIP() << *reason;
    db_ = TestDatabase::Create(TestDatabase::Contents::kSchema, GetParam());
    cs_ = db_->ConnectString16();
  }

  com::ComPtr<IDispatch> Create(std::u16string_view progid) { return com::CreateObject(progid); }

  // Stores a template header through the header store, passing the record by reference.
  void InsertHeader(LONG id, LONG parent, const char16_t* number, const char16_t* name) {
    // The keys stand in another order than the columns a query returns, so a value that reads back
    // correctly was matched by name and not by position. The fixed date, voucher and biller are
    // what the read-back test expects.
    auto record = Record({{u"FParentID", com::Variant(parent)},
                          {u"FID", com::Variant(id)},
                          {u"FName", com::Variant(name)},
                          {u"FDate", com::Variant::Date(com::MakeDate(2024, 3, 1, 9, 30, 0))},
                          {u"FNumber", com::Variant(number)},
                          {u"FVoucherID", com::Variant(LONG{3})},
                          {u"FBillerID", com::Variant(LONG{42})}});
    // A borrowed pointer: record keeps the reference. Passing its address lets the callee replace
    // the pointer, which is why the expectation after the call compares the two.
    IDispatch* object = record.Get();
    com::CallMethod(Create(u"Rowvane.HeadStore").Get(), u"Insert", cs_, com::Variant::Ref(&object));
    EXPECT_EQ(object, record.Get());  // the caller's reference is left as it was
  }

  // The amount is a Variant so that a test can give it as currency, text, a whole number or
  // nothing at all; an empty one is stored as NULL. The entry number simply repeats the
  // identifier.
  void InsertEntry(LONG id, LONG parent, com::Variant amount) {
    auto record = Record({{u"FID", com::Variant(id)},
                          {u"FParentID", com::Variant(parent)},
                          {u"FEntryID", com::Variant(id)},
                          {u"FExplanation", com::Variant(u"line")},
                          {u"FAccountID", com::Variant(LONG{1})},
                          {u"FDC", com::Variant(LONG{1})},
                          {u"FAmount", amount}});
    IDispatch* object = record.Get();
    com::CallMethod(Create(u"Rowvane.LineStore").Get(), u"Insert", cs_, com::Variant::Ref(&object));
  }

  // Declared first, so that COM is set up on this thread before the other members exist and is
  // left after they are destroyed.
  com::Apartment apartment_;
  std::unique_ptr<TestDatabase> db_;
  std::u16string cs_;
};

INSTANTIATE_TEST_SUITE_P(Engines, ComponentsTest, ::testing::ValuesIn(testing::kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return testing::EngineName(info.param);
                         });

TEST_P(ComponentsTest, HeadersReadBackWithEveryValueAndTheirNaturalTypes) {
  // The second header lies in class 8, so exactly one row coming back shows that the filter on
  // FParentID was applied.
  InsertHeader(11, 7, u"T-01", u"Cash sale");
  InsertHeader(12, 8, u"T-02", u"Elsewhere");
  Table t = ReadAll(
      com::CallMethod(Create(u"Rowvane.HeadStore").Get(), u"Query", cs_, u"FParentID=7", u"FID"));
  EXPECT_EQ(t.names, (std::vector<std::u16string>{u"FID", u"FParentID", u"FNumber", u"FName",
                                                  u"FDate", u"FVoucherID", u"FBillerID"}));
  EXPECT_EQ(t.types, (std::vector<LONG>{adInteger, adInteger, adVarWChar, adVarWChar, adDate,
                                        adInteger, adInteger}));
  ASSERT_EQ(t.rows.size(), 1u);
  const auto& row = t.rows[0];
  EXPECT_EQ(row[0].Type(), VT_I4);
  EXPECT_EQ(row[0].Raw().lVal, 11);
  EXPECT_EQ(com::ToText(row[2].Raw()), u"T-01");
  EXPECT_EQ(row[3].Type(), VT_BSTR);
  ASSERT_EQ(row[4].Type(), VT_DATE);
  // The date is compared exactly, not within a tolerance: the time of day, 9:30, has to survive
  // the way into the database and back unchanged on every engine.
  EXPECT_EQ(row[4].Raw().date, com::MakeDate(2024, 3, 1, 9, 30, 0));
  EXPECT_EQ(row[6].Raw().lVal, 42);
}

TEST_P(ComponentsTest, EntriesReadBackUnderTheAliasWithMoneyAsCurrencyAndNull) {
  InsertHeader(5, 1, u"A", u"a");
  // Currency is a 64-bit count of ten-thousandths: 1'234'500 is 123.45, and the text 99.95 has to
  // come back as 999'500. The entries go in as 2, 1, 3, so rows in the order 1, 2, 3 show that the
  // order field was used.
  InsertEntry(2, 5, com::Variant::Currency(1'234'500));
  InsertEntry(1, 5, com::Variant(u"99.95"));
  InsertEntry(3, 5, com::Variant());
  Table t = ReadAll(com::CallMethod(Create(u"Rowvane.LineStore").Get(), u"Query", cs_,
                                    u"a.FParentID=5", u"a.FID"));
  ASSERT_EQ(t.rows.size(), 3u);
  std::size_t amount = 0;
  while (t.names[amount] != u"FAmount") ++amount;
  EXPECT_EQ(t.types[amount], adCurrency);
  EXPECT_EQ(t.rows[0][0].Raw().lVal, 1);  // ordered by a.FID
  ASSERT_EQ(t.rows[0][amount].Type(), VT_CY);
  EXPECT_EQ(t.rows[0][amount].Raw().cyVal.int64, 999'500);
  EXPECT_EQ(t.rows[1][amount].Raw().cyVal.int64, 1'234'500);
  EXPECT_EQ(t.rows[2][amount].Type(), VT_NULL);
  EXPECT_EQ(t.rows[2][std::size_t{3}].Type(), VT_BSTR);  // FExplanation
}

// Each column list a record gives, in its own order, lands in its own columns, after another
// list of the same table was inserted (the statement text is kept per list).
TEST_P(ComponentsTest, EntriesWithTheirKeysInAnotherOrderOrFewerLandInTheirColumns) {
  InsertHeader(5, 1, u"A", u"a");
  // This insert gives all seven keys, so a statement text for the full list exists before the two
  // shorter lists arrive. If that text were used again for them, their values would land in the
  // wrong columns.
  InsertEntry(1, 5, com::Variant(LONG{7}));
  auto store = Create(u"Rowvane.LineStore");
  auto reordered = Record({{u"FAmount", com::Variant(LONG{8})},
                           {u"FDC", com::Variant(LONG{0})},
                           {u"FExplanation", com::Variant(u"second")},
                           {u"FParentID", com::Variant(LONG{5})},
                           {u"FID", com::Variant(LONG{2})}});
  // Without FAmount the column must be NULL, neither zero nor the 8 of the record inserted just
  // before.
  auto fewer = Record({{u"FParentID", com::Variant(LONG{5})},
                       {u"FID", com::Variant(LONG{3})},
                       {u"FExplanation", com::Variant(u"third")}});
  for (auto* record : {&reordered, &fewer}) {
    IDispatch* object = record->Get();
    com::CallMethod(store.Get(), u"Insert", cs_, com::Variant::Ref(&object));
  }
  Table t = ReadAll(com::CallMethod(store.Get(), u"Query", cs_, u"a.FParentID=5", u"a.FID"));
  // Gives the position of a column by name, or names.size() when there is none. The assertion on
  // dc below catches that case before the position is used as an index.
  auto column = [&](std::u16string_view name) {
    return static_cast<std::size_t>(std::find(t.names.begin(), t.names.end(), name) -
                                    t.names.begin());
  };
  ASSERT_EQ(t.rows.size(), 3u);
  std::size_t text = column(u"FExplanation"), amount = column(u"FAmount"), dc = column(u"FDC");
  ASSERT_LT(dc, t.names.size());
  EXPECT_EQ(com::ToText(t.rows[1][text].Raw()), u"second");
  // A whole number becomes currency by scaling: 8 is read as 80'000 ten-thousandths, and the 7 of
  // the first entry as 70'000.
  EXPECT_EQ(t.rows[1][amount].Raw().cyVal.int64, 80'000);
  EXPECT_EQ(com::ToText(t.rows[1][dc].Raw()), u"0");
  EXPECT_EQ(com::ToText(t.rows[2][text].Raw()), u"third");
  EXPECT_EQ(t.rows[2][amount].Type(), VT_NULL);
  EXPECT_EQ(t.rows[0][amount].Raw().cyVal.int64, 70'000);
}

TEST_P(ComponentsTest, InsertRefusesKeysThatNameNoColumnAndRecordsThatAreNot) {
  // The four known keys would make a complete header, so FColour is the one reason for the
  // refusal. The message has to name the component, the table and the key, because the caller sees
  // nothing else.
  auto record = Record({{u"FID", com::Variant(LONG{1})},
                        {u"FParentID", com::Variant(LONG{1})},
                        {u"FNumber", com::Variant(u"n")},
                        {u"FName", com::Variant(u"n")},
                        {u"FColour", com::Variant(u"red")}});
  std::u16string description;
  auto store = Create(u"Rowvane.HeadStore");
  EXPECT_EQ(FailureOf(
                [&] {
                  com::CallMethod(store.Get(), u"Insert", cs_,
                                  com::Variant(static_cast<IDispatch*>(record.Get())));
                },
                &description),
            kDatabaseError);
  EXPECT_TRUE(Contains(description,
                       u"HeadStore.Insert: table QXVoucherTpl has no column for the "
                       u"record's key 'FColour'"))
      << com::Utf16ToUtf8(description);
  // A header needs its identifier: leaving FID out and giving it an empty value are refused alike,
  // with the same code.
  for (auto keyless : {Record({{u"FParentID", com::Variant(LONG{1})},
                               {u"FNumber", com::Variant(u"n")},
                               {u"FName", com::Variant(u"n")}}),
                       Record({{u"FID", com::Variant()},
                               {u"FParentID", com::Variant(LONG{1})},
                               {u"FNumber", com::Variant(u"n")},
                               {u"FName", com::Variant(u"n")}})})
    EXPECT_EQ(FailureOf([&] {
                com::CallMethod(store.Get(), u"Insert", cs_,
                                static_cast<IDispatch*>(keyless.Get()));
              }),
              kDatabaseError);
  // A text and a null object are not records. Which code they fail with is left open; what counts
  // is that they fail and, by the count below, that no earlier refusal in this test left a row
  // behind.
  EXPECT_NE(FailureOf([&] { com::CallMethod(store.Get(), u"Insert", cs_, u"text"); }), S_OK);
  EXPECT_NE(FailureOf([&] {
              com::CallMethod(store.Get(), u"Insert", cs_, static_cast<IDispatch*>(nullptr));
            }),
            S_OK);
  EXPECT_EQ(db_->Count("QXVoucherTpl"), 0);
}

TEST_P(ComponentsTest, ChecksRaiseANamedClashAndPassTheTemplateItself) {
  db_->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (7, '07', 'Sales')");
  InsertHeader(11, 7, u"T-01", u"Cash sale");
  // The id is that of the template being saved, so that it does not clash with itself: with 11 the
  // number T-01 passes, with -1 for a new template it clashes. An empty id acts like a new one,
  // and text is taken as well as a number. The same number in class 8 passes, and so does t-01,
  // since letter case counts.
  struct Case {
    const char16_t* method;
    com::Variant value;
    LONG parent;
    com::Variant id;
    const char16_t* clash;  // null: passes
  } cases[] = {
      {u"CheckNumber", com::Variant(u"T-01"), 7, com::Variant(LONG{-1}),
       u"template number 'T-01' is already used in class 7 ('Sales') by template 11"},
      {u"CheckName", com::Variant(u"Cash sale"), 7, com::Variant(u"-1"),
       u"template name 'Cash sale' is already used in class 7"},
      {u"CheckNumber", com::Variant(u"T-01"), 7, com::Variant(LONG{11}), nullptr},
      {u"CheckName", com::Variant(u"Cash sale"), 7, com::Variant(u"11"), nullptr},
      {u"CheckNumber", com::Variant(u"T-01"), 8, com::Variant(LONG{-1}), nullptr},
      {u"CheckNumber", com::Variant(u"t-01"), 7, com::Variant(LONG{-1}), nullptr},
      {u"CheckNumber", com::Variant(u"T-01"), 7, com::Variant(), u"template number 'T-01'"},
  };
  auto store = Create(u"Rowvane.HeadStore");
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.method) + " " + com::Utf16ToUtf8(com::ToText(c.value.Raw())));
    std::u16string description;
    HRESULT hr = FailureOf(
        [&] { com::CallMethod(store.Get(), c.method, cs_, c.value, com::Variant(c.parent), c.id); },
        &description);
    if (!c.clash) {
      EXPECT_EQ(hr, S_OK) << com::Utf16ToUtf8(description);
      continue;
    }
    // The code tells a clash from other failures, so a client can react to it without reading the
    // message.
    EXPECT_EQ(hr, kClashError);
    EXPECT_TRUE(Contains(description, c.clash)) << com::Utf16ToUtf8(description);
  }
}

// Keys are matched to columns whatever their case, and so is the clash a concurrent save meets
// at its insert: it is explained as a clash, not left a bare constraint failure.
TEST_P(ComponentsTest, AnInsertThatClashesIsExplainedWhateverTheKeysCase) {
  db_->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (7, '07', 'Sales')");
  InsertHeader(11, 7, u"T-01", u"Cash sale");
  // FID 12 and the name are new and only the number is taken. CheckNumber is not called first, so
  // it is the insert itself that meets the clash, as when two clients save at the same moment. The
  // message must still be the one the check would have given.
  auto record = Record({{u"fparentid", com::Variant(LONG{7})},
                        {u"fid", com::Variant(LONG{12})},
                        {u"fname", com::Variant(u"Another")},
                        {u"fnumber", com::Variant(u"T-01")}});
  IDispatch* object = record.Get();
  std::u16string description;
  HRESULT hr = FailureOf(
      [&] {
        com::CallMethod(Create(u"Rowvane.HeadStore").Get(), u"Insert", cs_,
                        com::Variant::Ref(&object));
      },
      &description);
  EXPECT_EQ(hr, kClashError) << com::Utf16ToUtf8(description);
  EXPECT_TRUE(Contains(
      description, u"template number 'T-01' is already used in class 7 ('Sales') by template 11"))
      << com::Utf16ToUtf8(description);
}

// A clash on the identifier is no clash of number or name, though the insert's text names those
// columns: it is explained by the constraint the database says failed.
TEST_P(ComponentsTest, AnInsertOnATakenIdentifierIsNotCalledANumberOrNameClash) {
  db_->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (7, '07', 'Sales')");
  InsertHeader(11, 7, u"T-01", u"Cash sale");
  std::u16string description;
  // Number and name are both new here, so the identifier 11 is the one value that can fail. The
  // result is the general constraint code, and the message must not send the user looking for a
  // used number.
  HRESULT hr = FailureOf([&] { InsertHeader(11, 7, u"T-02", u"Credit sale"); }, &description);
  EXPECT_EQ(hr, kConstraintError) << com::Utf16ToUtf8(description);
  EXPECT_FALSE(Contains(description, u"already used")) << com::Utf16ToUtf8(description);
}

// An identifier an uncommitted insert of another transaction stands under is not issued: the
// insert holds it until its transaction ends (as every insert of the data tier does), and the
// issuer passes over what is held. Writers of a file database take turns, so only a server's
// issuer meets this.
TEST_P(ComponentsTest, TheIssuerPassesOverAnIdentifierAnUncommittedInsertHolds) {
  // A connection of its own with its own transaction, standing for a second client. The issuer
  // works outside that transaction and cannot see the row until it commits.
  std::unique_ptr<db::Connection> other = db_->Open();
  if (!other->HasSequences()) GTEST_SKIP() << "writers of a file database take turns";
  db_->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (7, '07', 'Sales')");
  auto issuer = Create(u"Idrell.IdIssuer");
  // Drawing once tells where the sequence stands, so the value it gives next is known to be drawn
  // + 1.
  const LONG drawn = com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTpl").Raw().lVal;
  // The value the sequence gives next, inserted under but not committed.
  other->BeginWrite();
  // The hold is taken before the row is inserted, so the identifier is never in use without being
  // held.
  other->HoldIdentifier("QXVoucherTpl", drawn + 1);
  db::Value row[] = {std::int64_t{drawn + 1}};
  other->Execute(
      "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (?, 7, 'N', 'Held')", row);
  // The other transaction is still open here. The issuer must neither wait for it nor give out
  // drawn + 1, so the result has to be larger.
  const LONG issued = com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTpl").Raw().lVal;
  EXPECT_GT(issued, drawn + 1);
  other->Commit();
  InsertHeader(issued, 7, u"M", u"Issued");  // free indeed
}

TEST_P(ComponentsTest, DeleteRemovesTheHeaderAndItsEntriesOnly) {
  InsertHeader(5, 1, u"A", u"a");
  InsertHeader(6, 1, u"B", u"b");
  // Two entries under header 5 and one under header 6: deleting 5 must leave one header and one
  // entry. The identifier is passed by reference the first time and by value the second, and both
  // forms have to work.
  InsertEntry(1, 5, com::Variant());
  InsertEntry(2, 5, com::Variant());
  InsertEntry(3, 6, com::Variant());
  LONG id = 5;
  com::CallMethod(Create(u"Rowvane.HeadStore").Get(), u"Delete", cs_, com::Variant::Ref(&id));
  EXPECT_EQ(db_->Count("QXVoucherTpl"), 1);
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), 1);
  com::CallMethod(Create(u"Rowvane.HeadStore").Get(), u"Delete", cs_, com::Variant(LONG{6}));
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), 0);
}

TEST_P(ComponentsTest, AQueryFilterCannotAddAStatementNorTheIdFieldAnything) {
  InsertHeader(5, 1, u"A", u"a");
  auto store = Create(u"Rowvane.HeadStore");
  // The first filter closes a bracket and comments out the rest, the second appends a statement,
  // the third does so through the order field. The fourth gives a number where a column name is
  // required, which is harmless SQL but no field.
  struct Case {
    const char16_t* filter;
    const char16_t* id_field;
  } cases[] = {
      {u"1=1); DROP TABLE QXVoucherTplEntry; --", u"FID"},
      {u"FParentID=1; DELETE FROM QXVoucherTpl", u"FID"},
      {u"FParentID=1", u"FID; DROP TABLE QXVoucherTpl"},
      {u"FParentID=1", u"1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.filter));
    // Refused as a second statement, or as a syntax error of the first: nothing runs.
    HRESULT hr =
        FailureOf([&] { com::CallMethod(store.Get(), u"Query", cs_, c.filter, c.id_field); });
    EXPECT_TRUE(hr == kRefusedStatement || hr == kDatabaseError) << std::hex << hr;
  }
  // The counts also show that both tables still exist, since counting a dropped one would fail.
  EXPECT_EQ(db_->Count("QXVoucherTpl"), 1);
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), 0);
  // A filter is SQL the caller writes: a trailing comment or a subquery is its business.
  Table t = ReadAll(com::CallMethod(store.Get(), u"Query", cs_,
                                    u"FID IN (SELECT FID FROM QXVoucherTpl) -- all", u"a.FID"));
  // The filter ends in a line comment. The row comes back all the same, so the comment did not
  // swallow the part of the statement that follows the filter.
  EXPECT_EQ(t.rows.size(), 1u);
}

TEST_P(ComponentsTest, ItemsAccountsAndClassLinksServeTheDemoSet) {
  // The fixture's database has no rows to serve, so this test makes a second one with the demo
  // data. All calls below must use cs, not cs_.
  std::unique_ptr<TestDatabase> demo =
      TestDatabase::Create(TestDatabase::Contents::kDemoData, GetParam());
  std::u16string cs = demo->ConnectString16();
  // An omitted filter stands for no condition, so the number of rows equals the whole table's.
  Table items = ReadAll(
      com::CallMethod(Create(u"Rowvane.ItemStore").Get(), u"Query", cs, com::kMissing, u"FItemID"));
  EXPECT_EQ(items.rows.size(), static_cast<std::size_t>(demo->Count("Item")));
  EXPECT_EQ(items.names[0], u"FItemID");

  // Passed by reference, as a client's variable would be, and checked afterwards: the call must
  // leave it at 8.
  LONG account = 8;
  Table classes = ReadAll(com::CallMethod(Create(u"Rowvane.AcctStore").Get(), u"GetItemClass", cs,
                                          com::Variant::Ref(&account)));
  EXPECT_EQ(account, 8);
  EXPECT_EQ(classes.names,
            (std::vector<std::u16string>{u"FAccountID", u"FItemClassID", u"FNumber", u"FName"}));
  ASSERT_EQ(classes.rows.size(), 2u);
  EXPECT_EQ(com::ToText(classes.rows[0][3].Raw()), u"Departments");

  auto links = Create(u"Rowvane.ClassLinks");
  // UpdateData replaces the links of an identifier and does not add to them: after class 2 and
  // then class 4, one link to 4 is left for 900. The class may be given as text or number. Null
  // further down means no class, and removes the link.
  com::CallMethod(links.Get(), u"UpdateData", cs, com::Variant(LONG{900}), com::Variant(u"2"));
  com::CallMethod(links.Get(), u"UpdateData", cs, com::Variant(LONG{900}), com::Variant(LONG{4}));
  LONG id = 900;
  Table added = ReadAll(com::CallMethod(links.Get(), u"GetAddItem", cs, com::Variant::Ref(&id)));
  ASSERT_EQ(added.rows.size(), 1u);
  EXPECT_EQ(added.rows[0][1].Raw().lVal, 4);
  EXPECT_EQ(com::ToText(added.rows[0][3].Raw()), u"Employees");
  com::CallMethod(links.Get(), u"UpdateData", cs, com::Variant(LONG{900}),
                  com::Variant(com::kNull));
  EXPECT_EQ(demo->Count("QXItemClassLink", "FID = 900"), 0);
}

TEST_P(ComponentsTest, SqlRunnerRunsExactlyOneStatementAndTheComponentsDeleteForm) {
  InsertHeader(12, 1, u"A", u"a");
  InsertEntry(1, 12, com::Variant());
  db_->Execute("INSERT INTO qxtranstables (FID, FName) VALUES (3, 'x')");
  auto runner = Create(u"Querrit.SqlRunner");
  // The statement has no FROM, the short form the engines here do not all accept, so the runner
  // has to make it acceptable. The Bstr owns the text and held only borrows it for the
  // by-reference call.
  com::Bstr command(u"Delete QXVoucherTplEntry where FParentID= 12");
  BSTR held = command.Get();
  com::CallMethod(runner.Get(), u"ExecSql", cs_, com::Variant::Ref(&held));
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), 0);

  const char16_t* option = u"FName = 'O''Brien' ; drop table QXVoucherTpl";
  std::u16string quoted(option);
  // Doubles each quote so the text can stand inside an SQL literal. Stepping by two passes the
  // inserted quote and the original one; a step of one would find the original again and never
  // end. The four quotes of the option become eight.
  for (std::size_t at = 0; (at = quoted.find(u'\'', at)) != std::u16string::npos; at += 2)
    quoted.insert(at, 1, u'\'');
  com::CallMethod(runner.Get(), u"ExecSql", cs_,
                  u"Update qxtranstables set FFilter='" + quoted + u"' where FID=3");
  db::Rows stored = db_->Query("SELECT FFilter FROM qxtranstables WHERE FID = 3");
  // The semicolon and the words drop table stand inside a literal, so the runner must take them as
  // text: it is one statement, and the option is stored exactly as written.
  EXPECT_EQ(std::get<std::string>(stored.At(0, 0)), com::Utf16ToUtf8(option));

  // kEitherRefusal: refused by the runner's own reading, or failed by the engine's parser; which
  // of the two comes first differs by engine. Nothing runs either way.
  constexpr HRESULT kEitherRefusal = S_OK;
  struct Case {
    const char16_t* sql;
    HRESULT hr;
  } refused[] = {
      {u"select 1; delete from QXVoucherTpl", kRefusedStatement},
      {u"Delete QXVoucherTpl where FID= 12; Delete qxtranstables", kEitherRefusal},
      {u"COMMIT", kRefusedStatement},
      {u"select ", kEitherRefusal},
      {u"select * From nosuch Where 1=1", kDatabaseError},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.sql));
    std::u16string description;
    HRESULT hr =
        FailureOf([&] { com::CallMethod(runner.Get(), u"ExecSql", cs_, c.sql); }, &description);
    // S_OK can serve as the mark for either refusal because none of these statements may succeed.
    // A call that did succeed would fail this test too, as S_OK is neither of the two codes.
    if (c.hr == kEitherRefusal)
      EXPECT_TRUE(hr == kRefusedStatement || hr == kDatabaseError) << std::hex << hr;
    else
      EXPECT_EQ(hr, c.hr);
    // Finding the prefix at position 0 means that the message starts with it, whichever side
    // refused the statement.
    EXPECT_EQ(description.rfind(u"SqlRunner.ExecSql: ", 0), 0u) << com::Utf16ToUtf8(description);
  }
  EXPECT_EQ(db_->Count("QXVoucherTpl"), 1);
  EXPECT_EQ(db_->Count("qxtranstables"), 1);
  EXPECT_NO_THROW(com::CallMethod(runner.Get(), u"ExecSql", cs_, u"select 1"));
}

TEST_P(ComponentsTest, ClockGivesTheDatabasesDateAsADate) {
  com::Variant now = com::CallMethod(Create(u"Querrit.Clock").Get(), u"CurrentDate", cs_);
  ASSERT_EQ(now.Type(), VT_DATE);
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  DATE expected = com::MakeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
  // A DATE counts days, so 10.0 / 86400 is ten seconds. The expected value is this machine's local
  // time, so the test needs a database whose clock and time zone agree with it.
  EXPECT_NEAR(now.Raw().date, expected, 10.0 / 86400);
}

// Rows stored by hand hold the first identifiers: a counter (one more than the table's largest)
// and a sequence (passing over what the table holds) both go on after them.
TEST_P(ComponentsTest, IdIssuerGivesIdentifiersNotInTheTable) {
  InsertHeader(1, 1, u"A", u"a");
  InsertHeader(2, 1, u"B", u"b");
  auto issuer = Create(u"Idrell.IdIssuer");
  // Identifiers 1 and 2 are taken by the rows above, so 3 is the first free one with a counter and
  // with a sequence alike.
  com::Variant first = com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTpl");
  ASSERT_EQ(first.Type(), VT_I4);
  EXPECT_EQ(first.Raw().lVal, 3);
  // Each identifier is new; gaps are allowed (a sequence passes over held values in batches).
  EXPECT_GT(com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTpl").Raw().lVal, 3);
  // The entry table is empty and so starts at 1, and its name is found though written in lower
  // case. The names in the loop below are refused before an identifier is drawn, the issuer's own
  // counter table among them.
  EXPECT_EQ(com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"qxvouchertplentry").Raw().lVal, 1);
  for (const char16_t* table : {u"QXIdCounter", u"nosuch", u"QXVoucherTpl; drop table x"})
    EXPECT_EQ(FailureOf([&] { com::CallMethod(issuer.Get(), u"GetMaxID", cs_, table); }),
              E_INVALIDARG);
}

// A counter goes on from the table's own identifiers too: past the largest (negative ones
// aside), and never past the 32-bit range, where the issue is refused and the counter left as
// it was.
TEST_P(ComponentsTest, ACounterGoesOnFromTheTableAndStopsAtThe32BitRange) {
  if (db_->Open()->HasSequences()) GTEST_SKIP() << "a sequence passes over what the table holds";
  auto issuer = Create(u"Idrell.IdIssuer");
  // With -4 as the largest identifier, one more would be -3; the issuer must start at 1 instead.
  InsertHeader(-4, 1, u"N", u"negative");
  EXPECT_EQ(com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTpl").Raw().lVal, 1);
  // The counter stands at 1 and the table's largest is now 40, so the larger of the two decides
  // and 41 is issued.
  InsertHeader(40, 1, u"A", u"a");
  EXPECT_EQ(com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTpl").Raw().lVal, 41);
  InsertHeader(INT32_MAX, 1, u"Z", u"last");
  // After INT32_MAX the next value no longer fits in a LONG. The second attempt shows that the
  // first refusal changed nothing that would let a later call through, and the counter row must
  // still say 41.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(FailureOf([&] { com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTpl"); }),
              CTL_E_OVERFLOW);
  EXPECT_EQ(db_->Count("QXIdCounter", "FTableName = 'QXVoucherTpl' AND FLastID = 41"), 1);
  // With no counter yet, nothing is written either.
  InsertEntry(INT32_MAX, 40, com::Variant());
  EXPECT_EQ(
      FailureOf([&] { com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTplEntry"); }),
      CTL_E_OVERFLOW);
  EXPECT_EQ(db_->Count("QXIdCounter", "FTableName = 'QXVoucherTplEntry'"), 0);
}

TEST_P(ComponentsTest, ConcurrentIssuersNeverGiveTheSameIdentifierTwice) {
  // Eight threads drawing 40 each make 320 identifiers.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<LONG>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // COM is set up per thread, so each thread has an apartment and an issuer of its own. The
      // outer vector is sized beforehand and each thread appends to its own element, so no lock is
      // needed.
      com::Apartment apartment;
      auto issuer = com::CreateObject(u"Idrell.IdIssuer");
      for (int n = 0; n < kEach; ++n)
        issued[i].push_back(
            com::CallMethod(issuer.Get(), u"GetMaxID", cs_, u"QXVoucherTplEntry").Raw().lVal);
    });
  for (auto& t : threads) t.join();
  std::set<LONG> all;
  for (const auto& ids : issued) all.insert(ids.begin(), ids.end());
  // A set drops duplicates, so a size of 320 means that no identifier was given twice. The largest
  // being 320 as well means that the values run from 1 without a gap.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST_P(ComponentsTest, AnUnusableConnectionStringSaysWhyWithoutThePassword) {
  std::u16string description;
  // The string is refused for a key that does not belong there. The message has to name the key so
  // that the operator can find it, but never its value, since messages may end up in logs.
  EXPECT_EQ(FailureOf(
                [&] {
                  com::CallMethod(Create(u"Querrit.Clock").Get(), u"CurrentDate",
                                  u"Provider=SQLite;Password=hunter2");
                },
                &description),
            kConnectStringError);
  EXPECT_TRUE(Contains(description, u"Clock.CurrentDate: connection string: key 'Password'"))
      << com::Utf16ToUtf8(description);
  EXPECT_FALSE(Contains(description, u"hunter2"));
  // An empty connection string is refused with the same code; there is no default database to fall
  // back on.
  EXPECT_EQ(FailureOf([&] {
              com::CallMethod(Create(u"Rowvane.HeadStore").Get(), u"Query", u"", u"FParentID=1",
                              u"FID");
            }),
            kConnectStringError);
}

using testing::FakeTransaction;

// What CurrentFake hands to the components. It is global because the source is installed as a
// plain function, which cannot carry state of its own. Null means that no transaction is running.
std::shared_ptr<FakeTransaction> g_transaction;
std::shared_ptr<mts::Transaction> CurrentFake() {
  return g_transaction;
}

TEST_P(ComponentsTest, ServersShareTheTransactionsConnectionAndItsOutcome) {
  SetTransactionSourceForTesting(&CurrentFake);
  // The pass that rolls back comes first: if it left rows behind, the committing pass would count
  // two where it expects one.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    g_transaction = std::make_shared<FakeTransaction>();
    LONG id = com::CallMethod(Create(u"Idrell.IdIssuer").Get(), u"GetMaxID", cs_, u"QXVoucherTpl")
                  .Raw()
                  .lVal;
    InsertHeader(id, 1, u"A", u"a");
    InsertEntry(1, id, com::Variant(LONG{5}));
    com::CallMethod(Create(u"Querrit.SqlRunner").Get(), u"ExecSql", cs_,
                    u"Update QXVoucherTpl set FName = 'b'");
    // Four components have worked by now, yet the transaction holds one connection: they shared
    // it. With a connection each, they could not see one another's uncommitted rows.
    EXPECT_EQ(g_transaction->Enlisted(), 1u);
    // db_ counts from outside the transaction, so it must still see nothing. The query after it
    // goes through a component and sees the new header with its changed name.
    EXPECT_EQ(db_->Count("QXVoucherTpl"), 0);
    // Reads inside the transaction see its work.
    Table t = ReadAll(
        com::CallMethod(Create(u"Rowvane.HeadStore").Get(), u"Query", cs_, u"FParentID=1", u"FID"));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(com::ToText(t.rows[0][3].Raw()), u"b");
    g_transaction->End(commit);
    EXPECT_EQ(db_->Count("QXVoucherTpl"), commit ? 1 : 0);
    EXPECT_EQ(db_->Count("QXVoucherTplEntry"), commit ? 1 : 0);
  }
  // Both are reset because they outlive this test: a later one in the same process would otherwise
  // run its components inside a finished transaction.
  g_transaction = nullptr;
  SetTransactionSourceForTesting(nullptr);
}

}  // namespace
}  // namespace datatier
