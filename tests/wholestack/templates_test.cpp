// Templates through the whole stack: saved, read back, saved again, deleted, and saves that fail
// after they wrote, whose abort vote must leave the database exactly as it was.
#include <chrono>
#include <climits>
#include <functional>
#include <set>

#include "datatier/db/fault_plan.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/schema/schema.h"
#include "platform/mts/context.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

class TemplatesTest : public StackTest {
 protected:
  // Reads the current time through the clock component on the test's own database, so it can be
  // compared with dates the stack stores. The type check is an EXPECT because a fatal assertion
  // cannot be used in a function that returns a value.
  DATE ClockNow() {
    com::Variant now = com::CallMethod(com::CreateObject(u"Querrit.Clock").Get(), u"CurrentDate",
                                       db_->ConnectString16());
    EXPECT_EQ(now.Type(), VT_DATE) << Show(now);
    return now.Raw().date;
  }
};

// Sends four entries that differ in how they give their identifier and amount, then checks that
// the stored columns come back in one type each, whatever type was sent.
TEST_F(TemplatesTest, ANewTemplateReadsBackWithEveryValueInItsNaturalType) {
  // The amount is given in currency units of 1/10,000, so 15,002,500 must read back as CY
  // 1500.2500. FAmountExp is absent here and must read back as NULL.
  auto rent = Record({{u"FID", com::Variant(LONG{-1})},
                      {u"FEntryID", com::Variant(LONG{1})},
                      {u"FExplanation", com::Variant(u"Rent for the month")},
                      {u"FAccountID", com::Variant(kSellingExpenses)},
                      {u"FDC", com::Variant(LONG{1})},
                      {u"FAmount", com::Variant::Currency(15'002'500)},
                      {u"FCurrencyID", com::Variant(LONG{1})},
                      {u"FItemClassID", com::Variant(LONG{3})}});
  // The identifier -1 is sent as text and must still mark a new entry. The explanation mixes a
  // single quote, double quotes, a semicolon and non-ASCII letters, which would expose faulty
  // quoting or a lossy conversion on the way to the database and back.
  auto bank = Record(
      {{u"FID", com::Variant(u"-1")},
       {u"FEntryID", com::Variant(LONG{2})},
       {u"FExplanation", com::Variant(u"Paid to O'Brien; \"ref\" \u00bd \u2013 Gr\u00fc\u00dfe")},
       {u"FAccountID", com::Variant(LONG{2})},
       {u"FDC", com::Variant(LONG{0})},
       {u"FAmount", com::Variant(com::kNull)},
       {u"FAmountExp", com::Variant(u"Total - Tax")},
       {u"FCurrencyID", com::Variant(LONG{1})},
       {u"FItemClassID", com::Variant(com::kNull)}});
  // The amount is text here and a double in the next entry; both must come back as currency, 12.5
  // as CY 12.5000 and 0.25 as CY 0.2500.
  auto fee = Record({{u"FEntryID", com::Variant(LONG{3})},  // no FID at all: a new entry
                     {u"FExplanation", com::Variant(u"Bank fee")},
                     {u"FAccountID", com::Variant(LONG{2})},
                     {u"FDC", com::Variant(LONG{0})},
                     {u"FAmount", com::Variant(u"12.5")},
                     {u"FCurrencyID", com::Variant(LONG{2})}});
  // A positive identifier that no entry uses yet is kept as given, so this entry must read back as
  // 9001.
  auto rounding = Record({{u"FID", com::Variant(LONG{9001})},
                          {u"FParentID", com::Variant(LONG{555})},  // replaced by the header's
                          {u"FEntryID", com::Variant(LONG{4})},
                          {u"FExplanation", com::Variant(u"Rounding")},
                          {u"FAccountID", com::Variant(kSellingExpenses)},
                          {u"FDC", com::Variant(LONG{1})},
                          {u"FAmount", com::Variant(0.25)}});
  auto datas = Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"Monthly rent",
                        {rent, bank, fee, rounding});
  records::SetValue(datas.Get(), u"FVoucherID", com::Variant(LONG{2}));
  // A date far in the past, so that a header storing the caller's date instead of the current one
  // would fall below the lower bound checked later.
  records::SetValue(datas.Get(), u"FDate", com::Variant::Date(com::MakeDate(2001, 1, 1)));

  // The clock is read on both sides of the save, so the stored date must lie between the two
  // readings, with no tolerance to choose.
  DATE before = ClockNow();
  LONG id = Save(datas);
  DATE after = ClockNow();

  Rowset headers = Headers(kSalesClass);
  EXPECT_EQ(headers.rows.size(), 3u);  // the demo set's two and the new one
  std::size_t h = headers.RowWhere(u"FID", id);
  EXPECT_EQ(Show(headers.At(h, u"FParentID")), "I4 1");
  EXPECT_EQ(Show(headers.At(h, u"FNumber")), "BSTR 'S100'");
  EXPECT_EQ(Show(headers.At(h, u"FName")), "BSTR 'Monthly rent'");
  EXPECT_EQ(Show(headers.At(h, u"FVoucherID")), "I4 2");
  EXPECT_EQ(Show(headers.At(h, u"FBillerID")), "I4 7");  // -1 asked for the current user
  const com::Variant& date = headers.At(h, u"FDate");    // the database's clock, not the client's
  // Fatal, because the comparisons below read the date member of the VARIANT, which means
  // something only for VT_DATE.
  ASSERT_EQ(date.Type(), VT_DATE) << Show(date);
  EXPECT_GE(date.Raw().date, before);
  EXPECT_LE(date.Raw().date, after);

  Rowset entries = Entries(id);
  ASSERT_EQ(entries.rows.size(), 4u);
  using Cells = std::vector<std::pair<std::u16string_view, std::string>>;
  const std::string parent = "I4 " + std::to_string(id);
  // Each line lists only the cells it has something to prove about; columns left out of a line are
  // not checked for it.
  const std::pair<LONG, Cells> expected[] = {
      {1,
       {{u"FParentID", parent},
        {u"FExplanation", "BSTR 'Rent for the month'"},
        {u"FAccountID", "I4 8"},
        {u"FDC", "I4 1"},
        {u"FAmount", "CY 1500.2500"},
        {u"FAmountExp", "NULL"},
        {u"FCurrencyID", "I4 1"},
        {u"FItemClassID", "I4 3"}}},
      {2,
       {{u"FParentID", parent},
        {u"FExplanation", "BSTR 'Paid to O'Brien; \"ref\" \u00bd \u2013 Gr\u00fc\u00dfe'"},
        {u"FDC", "I4 0"},
        {u"FAmount", "NULL"},
        {u"FAmountExp", "BSTR 'Total - Tax'"},
        {u"FItemClassID", "NULL"}}},
      {3, {{u"FParentID", parent}, {u"FAmount", "CY 12.5000"}, {u"FCurrencyID", "I4 2"}}},
      {4, {{u"FID", "I4 9001"}, {u"FParentID", parent}, {u"FAmount", "CY 0.2500"}}},
  };
  for (const auto& [line, cells] : expected) {
    SCOPED_TRACE("entry line " + std::to_string(line));
    // Rows are found by their line number, so the test does not depend on the order in which the
    // entries come back.
    std::size_t r = entries.RowWhere(u"FEntryID", line);
    for (const auto& [column, shown] : cells) EXPECT_EQ(Show(entries.At(r, column)), shown);
  }

  // New entries got identifiers no other entry has, and the caller's records now hold them.
  std::set<std::string> ids;
  // Collecting the shown identifiers in a set exposes duplicates: four entries must give four
  // different texts. The prefix check makes sure each is a 32-bit integer.
  for (const std::string& fid : entries.Column(u"FID")) {
    EXPECT_EQ(fid.rfind("I4 ", 0), 0u) << fid;
    ids.insert(fid);
  }
  EXPECT_EQ(ids.size(), 4u);
  // The demo set has nine entries, and the save must add its four without touching the number of
  // the others.
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), 9 + 4);
  EXPECT_EQ(Show(records::GetValue(rent.Get(), u"FID")),
            Show(entries.At(entries.RowWhere(u"FEntryID", 1), u"FID")));
  // The fee record was sent without a parent, so the value found here was written into the
  // caller's record by the save.
  EXPECT_EQ(Show(records::GetValue(fee.Get(), u"FParentID")), parent);
}

// The second save replaces the stored entries by the list it is given: an entry sent with its
// stored identifier keeps it, and stored entries missing from the list disappear.
TEST_F(TemplatesTest, SavingAgainWithFewerEntriesLeavesExactlyThose) {
  LONG id = Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"Monthly rent",
                          {Entry(1, u"Rent"), Entry(2, u"Service charge"), Entry(3, u"Bank")}));
  Rowset first = Entries(id);
  ASSERT_EQ(first.rows.size(), 3u);
  // The value is copied out of the rowset with its type, so it can be put into the revised entry
  // and compared again after the second save.
  com::Variant rent_id = first.At(first.RowWhere(u"FEntryID", 1), u"FID");

  auto kept = Entry(1, u"Rent, revised");
  records::SetValue(kept.Get(), u"FID", rent_id);
  // The header is sent with its stored identifier, so the save must return that same number rather
  // than issue a new one. The second entry has FID -1 and so counts as new, although its line
  // number was used before.
  EXPECT_EQ(Save(Template(com::Variant(id), kSalesClass, u"S100", u"Monthly rent, revised",
                          {kept, Entry(2, u"Paid from the bank")})),
            id);

  Rowset entries = Entries(id);
  ASSERT_EQ(entries.rows.size(), 2u);
  std::size_t rent = entries.RowWhere(u"FEntryID", 1);
  EXPECT_EQ(Show(entries.At(rent, u"FID")), Show(rent_id));
  EXPECT_EQ(Show(entries.At(rent, u"FExplanation")), "BSTR 'Rent, revised'");
  EXPECT_EQ(Show(entries.At(entries.RowWhere(u"FEntryID", 2), u"FExplanation")),
            "BSTR 'Paid from the bank'");
  EXPECT_EQ(db_->Count("QXVoucherTpl", "FID = " + std::to_string(id)), 1);
  Rowset headers = Headers(kSalesClass);
  EXPECT_EQ(Show(headers.At(headers.RowWhere(u"FID", id), u"FName")),
            "BSTR 'Monthly rent, revised'");
  // The first save brought the total to 9 + 3. It is 9 + 2 now, so the old service charge and bank
  // entries are gone and one new entry took their place.
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), 9 + 2);

  // A template the component never wrote (the demo set's) is replaced the same way.
  EXPECT_EQ(Save(Template(com::Variant(kCashSale), kSalesClass, u"S001", u"Cash sale",
                          {Entry(1, u"Cash received")})),
            kCashSale);
  EXPECT_EQ(Entries(kCashSale).Column(u"FExplanation"),
            std::vector<std::string>{"BSTR 'Cash received'"});
}

// First deletes a template it has just saved, which must bring the rows back to the snapshot, then
// one from the demo set, which must take exactly its own rows along.
TEST_F(TemplatesTest, DeleteRemovesTheHeaderAndItsEntriesAndNothingElse) {
  Snapshot before = db_->TakeSnapshot();
  LONG id = Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"Monthly rent",
                          {Entry(1, u"Rent"), Entry(2, u"Bank")}));
  Call(u"DelTemplate", id);
  EXPECT_EQ(Entries(id).rows.size(), 0u);
  // The counters may have moved on, since the identifiers issued for the deleted template are not
  // taken back.
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");

  Call(u"DelTemplate", kCashSale);
  EXPECT_EQ(db_->Count("QXVoucherTpl", "FID = 1"), 0);
  EXPECT_EQ(db_->Count("QXVoucherTplEntry", "FParentID = 1"), 0);
  // The demo set has four headers and nine entries; template 1 takes one header and three entries
  // with it, which leaves three and six.
  EXPECT_EQ(db_->Count("QXVoucherTpl"), 3);
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), 9 - 3);
  Call(u"DelTemplate", LONG{4242});  // names no template: nothing to remove, no error
  EXPECT_EQ(db_->Count("QXVoucherTpl"), 3);
}

// Saves that fail, most of them after they have deleted or written rows. Each leaves every row
// of every table as it was.
TEST_F(TemplatesTest, ASaveThatFailsLeavesTheDatabaseExactlyAsBefore) {
  auto bad_column = [] {
    return Record({{u"FID", com::Variant(LONG{-1})}, {u"FColour", com::Variant(u"red")}});
  };
  // Builds an otherwise valid entry under a given identifier. The cases pass 4, which belongs to
  // an entry of another template, so storing it must clash.
  auto with_id = [](LONG fid) {
    auto entry = Entry(2, u"Reused identifier");
    records::SetValue(entry.Get(), u"FID", com::Variant(fid));
    return entry;
  };
  auto bad_amount = [] {
    auto entry = Entry(3, u"Bad amount");
    records::SetValue(entry.Get(), u"FAmount", com::Variant(u"lots"));
    return entry;
  };
  // The records are built by a function when the case runs, so each case starts from fresh ones. A
  // save writes identifiers into the records it is given, and shared records could carry them from
  // one case into the next.
  struct Case {
    const char* what;
    std::function<com::ComPtr<_KeyedRecord>()> datas;
    bool with_user;
    std::u16string_view description;  // a part of what the client is told
  } cases[] = {
      {"new, its second entry names no column",
       [&] {
         return Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"New",
                         {Entry(1, u"Fine"), bad_column()});
       },
       true, u"FColour"},
      {"new, its third entry holds no amount",
       [&] {
         return Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"New",
                         {Entry(1, u"Fine"), Entry(2, u"Fine"), bad_amount()});
       },
       true, u"FAmount"},
      {"new, its second entry takes another template's entry identifier",
       [&] {
         return Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"New",
                         {Entry(1, u"Fine"), with_id(4)});
       },
       true, u"QXVoucherTplEntry"},
      {"new, with a number its class already uses",
       [&] {
         return Template(com::Variant(LONG{-1}), kSalesClass, u"S001", u"New", {Entry(1, u"x")});
       },
       true, u"template number 'S001' is already used in class 1"},
      {"new, with a name its class already uses",
       [&] {
         return Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"Cash sale",
                         {Entry(1, u"x")});
       },
       true, u"template name 'Cash sale' is already used in class 1"},
      {"stored, saved without a UserID in the properties",
       [&] {
         return Template(com::Variant(kCashSale), kSalesClass, u"S001", u"Cash sale",
                         {Entry(1, u"Only one")});
       },
       false, u"Type mismatch"},
      {"stored, its second entry names no column",
       [&] {
         return Template(com::Variant(kCashSale), kSalesClass, u"S001", u"Cash sale",
                         {Entry(1, u"Fine"), bad_column()});
       },
       true, u"FColour"},
      {"stored, its second entry takes another template's entry identifier",
       [&] {
         return Template(com::Variant(kCashSale), kSalesClass, u"S001", u"Cash sale",
                         {Entry(1, u"Fine"), with_id(4)});
       },
       true, u"QXVoucherTplEntry"},
      {"stored, with the number of another template of its class",
       [&] {
         return Template(com::Variant(kSaleOnAccount), kSalesClass, u"S001", u"Sale on account",
                         {Entry(1, u"x")});
       },
       true, u"template number 'S001' is already used in class 1 ('Sales vouchers') by template 1"},
      {"stored, its Entry is no vector",
       [&] {
         // The template is built with an empty list first, and its Entry is then overwritten with
         // text, so that everything else about it is valid.
         auto datas = Template(com::Variant(kCashSale), kSalesClass, u"S001", u"Cash sale", {});
         records::SetValue(datas.Get(), u"Entry", com::Variant(u"none"));
         return datas;
       },
       true, u"Type mismatch"},
  };
  // Taken once for all cases, so a row left behind by one case also shows up in the comparisons
  // after it.
  Snapshot before = db_->TakeSnapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The properties are built for each case because Save would use the test's own string, which
    // carries the user; hence CallWith further down.
    std::u16string props = Properties(db_->ConnectString16(),
                                      c.with_user ? std::optional<LONG>(kUserId) : std::nullopt);
    auto datas = c.datas();
    std::optional<Failure> failure =
        FailureOf([&] { CallWith(props, u"SaveTemplate", static_cast<IDispatch*>(datas.Get())); });
    // Fatal, because the lines below dereference the failure.
    ASSERT_TRUE(failure) << "the save succeeded";
    EXPECT_EQ(failure->hr, kComponentError) << *failure;
    EXPECT_TRUE(Contains(failure->description, c.description)) << *failure;
    EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
  }
  // Nothing of the failures holds on: the next save goes through.
  LONG id = Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"New", {Entry(1, u"x")}));
  EXPECT_EQ(Entries(id).rows.size(), 1u);
}

// An entry stored under an identifier of its own, ahead of the issuer, and then a new entry of
// the same save: the issuer sees the save's own row and passes over its identifier.
TEST_F(TemplatesTest, AnIdentifierIssuedIsNeverOneTheSaveHasJustWritten) {
  // With 99 as the last one issued, the next identifier would be 100, exactly the one the first
  // entry brings along. The second entry must therefore get a number above 100.
  db_->SetLastIssued("QXVoucherTplEntry", 99);
  auto own = Entry(1, u"Stored under its own identifier");
  records::SetValue(own.Get(), u"FID", com::Variant(LONG{100}));
  auto fresh = Entry(2, u"New");
  LONG id = Save(
      Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"Own identifiers", {own, fresh}));
  Rowset entries = Entries(id);
  ASSERT_EQ(entries.rows.size(), 2u);
  EXPECT_EQ(Show(entries.At(entries.RowWhere(u"FEntryID", 1), u"FID")), "I4 100");
  const com::Variant& issued = entries.At(entries.RowWhere(u"FEntryID", 2), u"FID");
  // The number in the database and the one written back into the caller's record must be the same.
  EXPECT_EQ(Show(issued), Show(records::GetValue(fresh.Get(), u"FID")));
  EXPECT_GT(issued.Raw().lVal, 100);
}

// A database of the version before sequences, its counters ahead of its rows: once migrated,
// no identifier its counters issued is issued again.
TEST_F(TemplatesTest, AMigratedDatabaseIssuesOnlyIdentifiersAboveThoseItIssuedBefore) {
  namespace schema = datatier::schema;
  {
    // This also empties the entry table, so after the migration only the counter can tell that
    // entry identifiers up to 500 were issued.
    MakeVersionOne(*db_);
    std::unique_ptr<datatier::db::Connection> c = db_->Open();
    // The two counters err in opposite directions: the one for entries is ahead of its empty
    // table, the one for headers stands at 2 while headers up to 4 exist. The update on conflict
    // covers a counter row that is already there.
    c->Execute(
        "INSERT INTO QXIdCounter (FTableName, FLastID) VALUES ('QXVoucherTplEntry', 500), "
        "('QXVoucherTpl', 2) ON CONFLICT (FTableName) DO UPDATE SET FLastID = excluded.FLastID");
    // Checks the starting point; if the old version were not recorded, Ensure might have nothing
    // to migrate and the test would prove nothing.
    ASSERT_EQ(schema::Version(*c), 1);
    schema::Ensure(*c);
    EXPECT_EQ(schema::Version(*c), schema::kCurrentVersion);
  }
  LONG id = Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"After the migration",
                          {Entry(1, u"First"), Entry(2, u"Second")}));
  // The header's number must pass the largest stored row, since its counter of 2 lags behind; the
  // entries' numbers must pass their counter of 500.
  EXPECT_GT(id, 4);  // the demo set's largest header
  Rowset entries = Entries(id);
  ASSERT_EQ(entries.rows.size(), 2u);
  for (std::size_t row = 0; row < 2; ++row) EXPECT_GT(entries.At(row, u"FID").Raw().lVal, 500);
}

// The last 32-bit identifier issued: the next save is refused with the same error on every
// database, and nothing of it is written.
TEST_F(TemplatesTest, IdentifiersUsedUpRefuseTheSaveAlikeOnEveryDatabase) {
  // One table is exhausted in each pass, so both the header's and the entry's identifier are seen
  // to be refused.
  for (const char* table : {"QXVoucherTpl", "QXVoucherTplEntry"}) {
    SCOPED_TRACE(table);
    db_->SetLastIssued(table, INT32_MAX);
    Snapshot before = db_->TakeSnapshot();
    std::optional<Failure> failure = FailureOf([&] {
      Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"New", {Entry(1, u"x")}));
    });
    ASSERT_TRUE(failure) << "the save succeeded";
    EXPECT_EQ(failure->hr, kComponentError) << *failure;
    EXPECT_TRUE(Contains(failure->description,
                         u"the identifiers of table " + com::Utf8ToUtf16(table) + u" are used up"))
        << *failure;
    // Stricter than in the other tests: the counters are compared too, so a refused save must not
    // move them either.
    EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kUnchanged), "");
    // Gives the table room again; otherwise its exhausted identifiers would also refuse the saves
    // that follow.
    db_->SetLastIssued(table, 1000);
  }
  EXPECT_GT(Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"New", {Entry(1, u"x")})),
            1000);
}

// The function table reaches the same methods as late binding, under the same transaction
// server, and reports failures through the same error info.
TEST_F(TemplatesTest, TheFunctionTableSavesReadsAndRefusesAlike) {
  // Asks the same object for its typed interface, so both ways of calling reach one instance. The
  // typed calls return an HRESULT and do not pass through Transcribed, so they leave no lines in
  // the transcript.
  auto typed = object_.TryAs<_DataObject>();
  ASSERT_TRUE(typed);
  com::Bstr props(props_);
  auto datas = Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"By table",
                        {Entry(1, u"One"), Entry(2, u"Two")});
  LONG id = 0;
  ASSERT_EQ(typed->SaveTemplate(props.Get(), datas.Get(), &id), S_OK);
  com::ComPtr<_Recordset> rows;
  ASSERT_EQ(typed->GetTlpEntrysData(props.Get(), id, rows.put()), S_OK);
  // The typed call returns a bare interface pointer, so it is wrapped in a VARIANT to pass through
  // the same reader as the late-bound results.
  EXPECT_EQ(ReadRecordset(com::Variant(static_cast<IDispatch*>(rows.Get())).Raw()).rows.size(), 2u);

  LONG again = 0;
  HRESULT hr = typed->SaveTemplate(props.Get(), datas.Get(), &again);  // FID -1, number taken
  EXPECT_EQ(hr, kComponentError);
  // Check turns the HRESULT into a ComError holding the description from the thread's error info.
  // It has to run before another COM call, which could replace that info.
  std::optional<Failure> failure = FailureOf([&] { com::Check(hr); });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(Contains(failure->description, u"template number 'S100' is already used"))
      << *failure;
  EXPECT_EQ(db_->Count("QXVoucherTpl"), 4 + 1);
}

// Text holding a NUL is never cut: SQLite's own provider stores it whole, so that "U4\0x" is
// another number than "U4"; PostgreSQL cannot store it, nor can the ODBC drivers pass it, and the
// save fails naming the value, writing nothing.
TEST_F(TemplatesTest, ATextHoldingANulIsStoredWholeOrRefusedNamingIt) {
  // The length is given explicitly because construction from the bare literal would stop at the
  // NUL and yield plain U4.
  const std::u16string number(u"U4\0x", 4);
  // The plain number is stored first, so that a save cutting the text at the NUL would collide
  // with it instead of passing unnoticed.
  Save(Template(com::Variant(LONG{-1}), kSalesClass, u"U4", u"Plain", {Entry(1, u"x")}));
  Snapshot before = db_->TakeSnapshot();
  auto save = [&] {
    return Save(Template(com::Variant(LONG{-1}), kSalesClass, number, u"With a NUL",
                         {Entry(1, std::u16string(u"line\0two", 8))}));
  };
  // Only SQLite's own provider takes this branch; the ODBC route to SQLite belongs with the
  // engines that must refuse.
  if (ChooseEngine() == Engine::kSQLite) {
    LONG id = save();
    Rowset headers = Headers(kSalesClass);
    EXPECT_EQ(Show(headers.At(headers.RowWhere(u"FID", id), u"FNumber")),
              "BSTR '" + com::Utf16ToUtf8(number) + "'");
    // The 15 characters are the opening BSTR and quote (6), the text with its NUL (8) and the
    // closing quote (1). Without the count the expected string would end at the NUL.
    EXPECT_EQ(Show(Entries(id).At(0, u"FExplanation")), std::string("BSTR 'line\0two'", 15));
    return;
  }
  std::optional<Failure> failure = FailureOf(save);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->hr, kComponentError);
  // The message spells the NUL as a backslash and a zero, so the client can see where it stands in
  // the value.
  EXPECT_TRUE(Contains(failure->description, u"the text 'U4\\0x'")) << *failure;
  EXPECT_TRUE(Contains(failure->description, u"holds a NUL character")) << *failure;
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
}

// A save that runs past the transaction's timeout is stopped while it works, reported as the
// timeout, and rolled back whole; it does not run on to be rolled back only at its end. The
// timeout is far longer than the save could take, and passes at one of its entry inserts: the
// transactions' clock is moved past it there and the statement meets the deadline, so that the
// save is past its timeout at that step however fast or slow the machine is.
TEST_F(TemplatesTest, ASavePastItsTransactionTimeoutIsStoppedAndRolledBackWhole) {
  namespace db = datatier::db;
  std::vector<com::ComPtr<_KeyedRecord>> entries;
  for (LONG line = 1; line <= 20; ++line) entries.push_back(Entry(line, u"Many"));
  auto datas = Template(com::Variant(LONG{-1}), kSalesClass, u"BIG", u"Big", entries);
  Snapshot before = db_->TakeSnapshot();
  // Every connection of the save watched, so that the plan sees each of its statements.
  db::EnableFaultPlans();
  db::Pool::Instance().Drop(db::Resolve(db_->ConnectString()).key);
  static constexpr auto kTimeout = std::chrono::hours(1);
  constexpr int kStep = 12;
  db::FaultPlan pass_the_deadline{
      db::FaultPoint::kStatement, db::FaultKind::kHeld, kStep, {}, [](db::Connection& held) {
        mts::AdvanceTransactionClockForTesting(kTimeout + std::chrono::milliseconds(1));
        held.SetDeadline(mts::CurrentTransaction()->Deadline());
      }};
  mts::SetTransactionTimeout(kTimeout);
  db::ArmFaultPlan(std::move(pass_the_deadline));
  std::optional<Failure> failure = FailureOf([&] { Save(datas); });
  db::DisarmFaultPlan();
  mts::SetTransactionTimeout(std::chrono::milliseconds(0));
  EXPECT_NE(db::FaultPlanReport().struck, "") << "the save ended before step " << kStep;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->hr, kComponentError) << *failure;
  EXPECT_TRUE(Contains(failure->description, u"PARVOLIN_TX_TIMEOUT")) << *failure;
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
}

// A save that waits for another client's lock past its transaction's timeout stops waiting
// then, rather than after the database's own lock timeout or never. Where the deadline is met
// decides the form of the failure: in the statement that waits (the component's error), or, on
// a machine slow enough to pass it before, between the component's calls (the transaction
// server's abort); both name the timeout.
TEST_F(TemplatesTest, ASaveWaitingForALockPastItsTimeoutStopsThen) {
  if (ChooseEngine() == Engine::kOdbcSQLite)
    GTEST_SKIP() << datatier::testing::kSqliteDriverLockWait;
  std::unique_ptr<datatier::db::Connection> holder = db_->Open();
  holder->BeginWrite();
  if (NativeEngine(ChooseEngine()) == Engine::kPostgreSQL)
    holder->Execute("LOCK TABLE QXVoucherTpl IN EXCLUSIVE MODE");
  Snapshot before = db_->TakeSnapshot();
  mts::SetTransactionTimeout(std::chrono::milliseconds(200));
  std::optional<Failure> failure = FailureOf([&] {
    Save(Template(com::Variant(kCashSale), kSalesClass, u"S001", u"Cash sale", {Entry(1, u"x")}));
  });
  mts::SetTransactionTimeout(std::chrono::milliseconds(0));
  holder->Rollback();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->hr == kComponentError || failure->hr == CONTEXT_E_ABORTED) << *failure;
  EXPECT_TRUE(Contains(failure->description, u"PARVOLIN_TX_TIMEOUT")) << *failure;
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
}

}  // namespace
}  // namespace wholestack
