// Items and item classes through the whole stack, against the demo set.
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

using ItemClassesTest = StackTest;

// Renders a stored cell in the text form that Show gives a variant, so that the two compare as
// strings: the integer 3 becomes "I4 3" and the text 04 becomes "BSTR '04'". The type is part of
// the text, so a number handed out as a string does not match.
std::string StoredTypeAndText(const datatier::db::Value& cell) {
  if (const auto* n = std::get_if<std::int64_t>(&cell)) return "I4 " + std::to_string(*n);
  if (const auto* text = std::get_if<std::string>(&cell)) return "BSTR '" + *text + "'";
  return "other";
}

TEST_F(ItemClassesTest, GetAllItemsGivesEveryItemAsARecordWithTheSchemasNames) {
  Rowset items = ReadVector(Call(u"GetAllItems").Raw());
  EXPECT_EQ(items.names,
            (std::vector<std::u16string>{u"FItemID", u"FItemClassID", u"FNumber", u"FName"}));
  datatier::db::Rows stored = db_->Query("SELECT FItemID, FItemClassID, FNumber, FName FROM Item");
  // The loop below walks the stored rows only, so equal counts are what rules out an extra row in
  // the answer; the fixed 8 keeps two empty results from passing.
  ASSERT_EQ(items.rows.size(), stored.RowCount());
  ASSERT_EQ(items.rows.size(), 8u);
  for (std::size_t r = 0; r < stored.RowCount(); ++r) {
    // The query has no ORDER BY, so rows are paired by identifier, not by position. Columns do
    // pair by position: the SELECT lists them in the order checked above.
    std::size_t at =
        items.RowWhere(u"FItemID", static_cast<LONG>(std::get<std::int64_t>(stored.At(r, 0))));
    for (std::size_t c = 0; c < items.names.size(); ++c)
      EXPECT_EQ(Show(items.rows[at][c]), StoredTypeAndText(stored.At(r, c)))
          << com::Utf16ToUtf8(items.names[c]);
  }
}

TEST_F(ItemClassesTest, GetItemClassListsTheAccountsClassesAndHandsItsIdentifierBack) {
  LONG account = kSellingExpenses;
  // The account goes in by reference, so the call could write to the variable; the next check
  // shows that it keeps its value.
  Rowset classes = ReadVector(Call(u"GetItemClass", com::Variant::Ref(&account)).Raw());
  EXPECT_EQ(account, kSellingExpenses);
  ASSERT_EQ(classes.rows.size(), 2u);
  EXPECT_EQ(Show(classes.At(classes.RowWhere(u"FItemClassID", 3), u"FName")), "BSTR 'Departments'");
  std::size_t employees = classes.RowWhere(u"FItemClassID", 4);
  EXPECT_EQ(Show(classes.At(employees, u"FNumber")), "BSTR '04'");
  EXPECT_EQ(Show(classes.At(employees, u"FName")), "BSTR 'Employees'");

  // Through the function table, with the caller's own variable; an account without item
  // classes gives an empty vector, never a null one.
  auto typed = object_.TryAs<_DataObject>();
  ASSERT_TRUE(typed);
  com::Bstr props(props_);
  LONG cash = 1;
  com::ComPtr<IDispatch> none;
  ASSERT_EQ(typed->GetItemClass(props.Get(), &cash, none.put()), S_OK);
  EXPECT_EQ(cash, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(ReadVector(com::Variant(none.Get()).Raw()).rows.size(), 0u);
}

TEST_F(ItemClassesTest, SaveItemClassCommitsItsLinksAndGetAddsReadsThemBack) {
  Call(u"SaveItemClass",
       static_cast<IDispatch*>(Vector({Record({{u"FID", com::Variant(LONG{2})},
                                               {u"FItemClassID", com::Variant(LONG{4})}}),
                                       Record({{u"FID", com::Variant(LONG{100})},
                                               {u"FItemClassID", com::Variant(LONG{1})}})})
                                   .Get()));
  EXPECT_EQ(db_->Count("QXItemClassLink", "FID = 2 AND FItemClassID = 4"), 1);
  EXPECT_EQ(db_->Count("QXItemClassLink", "FID = 100 AND FItemClassID = 1"), 1);
  // The filtered counts would not notice a link nobody asked for; the total of 6 over the whole
  // table does.
  EXPECT_EQ(db_->Count("QXItemClassLink"), 5 + 1);

  Rowset adds = ReadRecordset(Call(u"GetAdds", LONG{2}).Raw());
  ASSERT_EQ(adds.rows.size(), 1u);
  EXPECT_EQ(Show(adds.At(0, u"FID")), "I4 2");
  EXPECT_EQ(Show(adds.At(0, u"FItemClassID")), "I4 4");
  // The saved records carried no name: this one belongs to class 4, so GetAdds must find it
  // through the link.
  EXPECT_EQ(Show(adds.At(0, u"FName")), "BSTR 'Employees'");
  // An identifier without links gives a recordset of no rows, not an error.
  EXPECT_EQ(ReadRecordset(Call(u"GetAdds", LONG{999}).Raw()).rows.size(), 0u);
}

// SaveItemClass votes abort before its work: a record that fails part-way takes the links of
// the records before it back with it.
TEST_F(ItemClassesTest, SaveItemClassFailingAtItsThirdRecordCommitsNone) {
  Snapshot before = db_->TakeSnapshot();
  // The first two records are the ones the test above saves successfully, so only the null FID of
  // the third can stop the call. The valid fourth shows that nothing after the failure is stored
  // either.
  auto links = Vector(
      {Record({{u"FID", com::Variant(LONG{2})}, {u"FItemClassID", com::Variant(LONG{4})}}),
       Record({{u"FID", com::Variant(LONG{100})}, {u"FItemClassID", com::Variant(LONG{1})}}),
       Record({{u"FID", com::Variant(com::kNull)}, {u"FItemClassID", com::Variant(LONG{1})}}),
       Record({{u"FID", com::Variant(LONG{101})}, {u"FItemClassID", com::Variant(LONG{1})}})});
  std::optional<Failure> failure =
      FailureOf([&] { Call(u"SaveItemClass", static_cast<IDispatch*>(links.Get())); });
  ASSERT_TRUE(failure);
  // Passed on as it arose: the data tier's own error, not the component's error form.
  EXPECT_EQ(failure->hr, CTL_E_INVALIDUSEOFNULL) << *failure;
  // Rows must match the snapshot exactly, while identifier counters may have moved on, since a
  // rollback does not give back an issued identifier.
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
}

}  // namespace
}  // namespace wholestack
