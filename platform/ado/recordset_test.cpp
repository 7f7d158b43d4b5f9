/*
 * Checks in-memory recordsets from ado::MakeRecordset and ado::RecordsetBuilder as a client meets
 * them: through the COM function table, through late-bound calls by name and through raw Invoke.
 * Small helpers build fixed rows, read a property, or turn a failed HRESULT into a ComError so
 * that a test can compare code and description together. Cells go in row by row, and a Field taken
 * once reads whatever row the cursor stands on. Moving, filtering, sorting and closing therefore
 * show through objects fetched earlier, so tests build their own data and the order of calls
 * inside a test matters.
 */
#include "platform/ado/recordset.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace {

using com::ComError;
using com::ComPtr;
using com::Variant;

// Compared whole, not by substring, so any change of wording fails the tests. The adjacent
// literals join into one string, which is why the space before the closing quote counts.
constexpr std::u16string_view kNoCurrentRecordText =
    u"Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    u"requires a current record.";
constexpr std::u16string_view kItemNotFoundText =
    u"Item cannot be found in the collection corresponding to the requested name or ordinal.";

// Two columns with mixed-case names, three rows: (1, "one"), (2, "two"), (3, Null).
ComPtr<_Recordset> ThreeRows() {
  // One flat list, row after row: two columns by three rows make six cells. The row count passed
  // below has to agree with it, or MakeRecordset throws.
  std::vector<Variant> cells;
  cells.emplace_back(LONG{1});
  cells.emplace_back(u"one");
  cells.emplace_back(LONG{2});
  cells.emplace_back(u"two");
  cells.emplace_back(LONG{3});
  cells.emplace_back(com::kNull);
  return ado::MakeRecordset({{u"FID", adInteger}, {u"fName", adVarWChar}}, std::move(cells), 3);
}

ComPtr<_Recordset> Empty() {
  return ado::MakeRecordset({{u"FID", adInteger}}, {}, 0);
}

// The failure a call returned, with the description it left in the thread's error info.
ComError FailureOf(HRESULT hr) {
  // Check throws on a failing code. It has to run before another COM call on this thread, which
  // could replace the error info the description comes from.
  try {
    com::Check(hr);
  } catch (const ComError& e) {
    return e;
  }
  // A call that wrongly succeeded comes back as S_OK, so the caller's comparison of codes fails
  // and shows this text.
  return ComError(S_OK, u"(the call succeeded)");
}

bool Eof(_Recordset* rs) {
  // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that returns S_OK without
  // writing its result cannot pass as true.
  VARIANT_BOOL eof = 7;
  EXPECT_EQ(rs->get_EOF(&eof), S_OK);
  return eof == VARIANT_TRUE;
}
bool Bof(_Recordset* rs) {
  VARIANT_BOOL bof = 7;
  EXPECT_EQ(rs->get_BOF(&bof), S_OK);
  return bof == VARIANT_TRUE;
}

ComPtr<Fields> FieldsOf(_Recordset* rs) {
  ComPtr<Fields> fields;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void. After a failure the caller may hold a null pointer.
  EXPECT_EQ(rs->get_Fields(fields.put()), S_OK);
  return fields;
}

// The index is an ordinal counted from 0 or a column name. A lookup that is meant to fail calls
// get_Item directly, since this helper expects S_OK.
ComPtr<Field> Item(Fields* fields, const Variant& index) {
  ComPtr<Field> field;
  EXPECT_EQ(fields->get_Item(index.Raw(), field.put()), S_OK);
  return field;
}

Variant ValueOf(Field* field) {
  Variant value;
  EXPECT_EQ(field->get_Value(value.put()), S_OK);
  return value;
}

void ExpectNoCurrentRecord(HRESULT hr) {
  ComError e = FailureOf(hr);
  EXPECT_EQ(e.hr(), ADODB_E_NOCURRENTRECORD);
  // Ties the named constant to its number: the low word 0x0BCD is 3021, the error number ADO
  // clients know.
  EXPECT_EQ(e.hr(), MakeHr(0x800A0BCD));
  EXPECT_EQ(e.description(), kNoCurrentRecordText);
}

TEST(Recordset, EmptyIsAtBothEndsAndHasNoCurrentRecord) {
  auto rs = Empty();
  EXPECT_TRUE(Bof(rs.Get()));
  EXPECT_TRUE(Eof(rs.Get()));
  // Starts at -1 so that a count left unwritten cannot be mistaken for the expected 0.
  LONG count = -1;
  EXPECT_EQ(rs->get_RecordCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  ExpectNoCurrentRecord(rs->MoveNext());
  ExpectNoCurrentRecord(rs->MoveFirst());

  // A Field can be fetched with no current record, since it describes a column. Only reading its
  // value needs a row.
  auto field = Item(FieldsOf(rs.Get()).Get(), Variant(LONG{0}));
  VARIANT value;
  value.vt = VT_I4;  // a stale value that a failed read must not leave behind
  ExpectNoCurrentRecord(field->get_Value(&value));
  EXPECT_EQ(value.vt, VT_EMPTY);
}

TEST(Recordset, CursorWalksEveryRowToEofAndRaisesThere) {
  auto rs = ThreeRows();
  auto fid = Item(FieldsOf(rs.Get()).Get(), Variant(LONG{0}));
  EXPECT_FALSE(Bof(rs.Get()));
  std::vector<LONG> seen;
  while (!Eof(rs.Get())) {
    seen.push_back(ValueOf(fid.Get()).Raw().lVal);  // one Field follows the cursor
    // ASSERT, because a move that failed and left the cursor in place would keep Eof false and the
    // loop would never end.
    ASSERT_EQ(rs->MoveNext(), S_OK);
  }
  EXPECT_EQ(seen, (std::vector<LONG>{1, 2, 3}));
  // Past the last of some rows only EOF is true. Both ends at once is the mark of a recordset
  // without rows.
  EXPECT_FALSE(Bof(rs.Get()));
  ExpectNoCurrentRecord(rs->MoveNext());
  ExpectNoCurrentRecord(fid->get_Value(Variant().put()));
  EXPECT_TRUE(Eof(rs.Get()));  // a failed move does not move

  // EOF is not final: MoveFirst leaves it, and the Field fetched before the walk reads row 1
  // again.
  ASSERT_EQ(rs->MoveFirst(), S_OK);
  EXPECT_FALSE(Eof(rs.Get()));
  EXPECT_EQ(ValueOf(fid.Get()).Raw().lVal, 1);
  LONG count = 0;
  EXPECT_EQ(rs->get_RecordCount(&count), S_OK);
  EXPECT_EQ(count, 3);
}

TEST(Recordset, ValuesKeepTheirTypesAndNullStaysNull) {
  auto rs = ThreeRows();
  auto name = Item(FieldsOf(rs.Get()).Get(), Variant(LONG{1}));
  Variant first = ValueOf(name.Get());
  ASSERT_EQ(first.Type(), VT_BSTR);
  EXPECT_EQ(com::View(first.Raw().bstrVal), u"one");
  // Two moves reach row 3, the one whose fName is Null.
  rs->MoveNext();
  rs->MoveNext();
  EXPECT_TRUE(ValueOf(name.Get()).IsNull());

  LONG type = 0;
  // The cursor still stands on the Null row, yet the type is adVarWChar: it belongs to the column,
  // not to the current value.
  EXPECT_EQ(name->get_Type(&type), S_OK);
  EXPECT_EQ(type, adVarWChar);
  EXPECT_EQ(Item(FieldsOf(rs.Get()).Get(), Variant(LONG{0}))->get_Type(&type), S_OK);
  EXPECT_EQ(type, adInteger);
}

TEST(Fields, ItemTakesAnOrdinalOfAnyIntegerTypeOrANameInAnyCase) {
  auto rs = ThreeRows();
  auto fields = FieldsOf(rs.Get());
  LONG count = 0;
  EXPECT_EQ(fields->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);

  // The by-reference variants below hold only the addresses of ordinal, name and inner, so these
  // three must outlive the cases.
  LONG ordinal = 1;
  BSTR name = com::AllocBstr(u"FNAME");
  Variant inner(LONG{1});
  struct Case {
    const char* what;
    Variant index;
  } cases[] = {
      {"VT_I4", Variant(LONG{1})},
      {"VT_I2", Variant(SHORT{1})},
      {"VT_R8", Variant(1.0)},
      {"VT_I4 by reference", Variant::Ref(&ordinal)},
      {"VARIANT by reference", Variant::Ref(&inner.Raw())},
      {"name as reported", Variant(u"fName")},
      {"name in other case", Variant(u"FNAME")},
      {"name by reference", Variant::Ref(&name)},
  };
  // Whatever its form, each index has to lead to column 1, fName. The label printed on failure
  // tells which form did not.
  for (const Case& c : cases) {
    ComPtr<Field> field;
    ASSERT_EQ(fields->get_Item(c.index.Raw(), field.put()), S_OK) << c.what;
    com::Bstr reported;
    EXPECT_EQ(field->get_Name(reported.put()), S_OK);
    EXPECT_EQ(reported.View(), u"fName") << c.what;  // the name keeps its case
  }
  // Freed by hand after the last case, since a by-reference variant does not own the string it
  // points to.
  SysFreeString(name);
}

TEST(Fields, UnknownNamesAndOrdinalsRaiseItemNotFoundAndLeaveNoField) {
  auto rs = ThreeRows();
  auto fields = FieldsOf(rs.Get());
  // With two columns the valid ordinals are 0 and 1, so -1 and 2 lie just outside. A prefix of a
  // name does not match, and the text "1" is looked up as a name rather than turned into an
  // ordinal.
  const Variant cases[] = {Variant(LONG{-1}), Variant(LONG{2}),    Variant(u"FNam"),
                           Variant(u""),      Variant(com::kNull), Variant(u"1")};
  for (const Variant& index : cases) {
    Field* field = reinterpret_cast<Field*>(&fields);  // garbage the failure must overwrite
    ComError e = FailureOf(fields->get_Item(index.Raw(), &field));
    EXPECT_EQ(e.hr(), RuntimeError(3265)) << index.Type();
    EXPECT_EQ(e.description(), kItemNotFoundText);
    EXPECT_EQ(field, nullptr);
  }
}

TEST(Recordset, AFieldStaysReadableAfterEverythingElseIsReleased) {
  // Declared outside the block so that it outlives both the recordset and its Fields, which are
  // released at the closing brace.
  ComPtr<Field> field;
  {
    auto rs = ThreeRows();
    rs->MoveNext();
    field = Item(FieldsOf(rs.Get()).Get(), Variant(u"fname"));
  }
  // The move before the release went to row 2, so "two" shows that the cursor's position, and not
  // just the cells, is still there for the Field.
  Variant value = ValueOf(field.Get());
  ASSERT_EQ(value.Type(), VT_BSTR);
  EXPECT_EQ(com::View(value.Raw().bstrVal), u"two");
}

TEST(Recordset, LateBoundCallsByName) {
  auto rs = ThreeRows();
  IDispatch* disp = rs.Get();
  // The name is resolved without regard to case: "eof" finds EOF.
  EXPECT_EQ(com::CallMethod(disp, u"eof").Raw().boolVal, VARIANT_FALSE);
  Variant fields = com::CallMethod(disp, u"Fields");
  // Objects arrive as VT_DISPATCH. The pdispVal used below is borrowed from this Variant, which
  // has to stay in scope meanwhile.
  ASSERT_EQ(fields.Type(), VT_DISPATCH);
  EXPECT_EQ(com::CallMethod(fields.Raw().pdispVal, u"Count").Raw().lVal, 2);
  Variant field = com::CallMethod(fields.Raw().pdispVal, u"Item", LONG{0});
  ASSERT_EQ(field.Type(), VT_DISPATCH);
  EXPECT_EQ(com::CallMethod(field.Raw().pdispVal, u"Value").Raw().lVal, 1);
  // The temporary Variant lives until the end of the full expression, so the view of its text is
  // still valid while it is compared.
  EXPECT_EQ(com::View(com::CallMethod(field.Raw().pdispVal, u"Name").Raw().bstrVal), u"FID");

  // From row 1 these three moves go to row 2, row 3 and EOF. The fourth, below, is the one that
  // has to raise.
  for (int i = 0; i < 3; ++i) com::CallMethod(disp, u"MoveNext");
  try {
    com::CallMethod(disp, u"MoveNext");
    FAIL() << "MoveNext at EOF succeeded";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), ADODB_E_NOCURRENTRECORD);
    EXPECT_EQ(e.description(), kNoCurrentRecordText);
  }
}

// What a script sends for rs.Fields(1), rs("fName") and rs.Fields.Count(0): one call with the
// arguments, which belong to the default member of the object the property returns.
TEST(Recordset, ArgumentsOfAPropertyReachItsObjectsDefaultMember) {
  auto rs = ThreeRows();
  IDispatch* disp = rs.Get();
  // Fields takes no argument of its own, so the 1 goes on to Item and the result is a Field, not
  // the collection.
  Variant by_ordinal = com::CallMethod(disp, u"Fields", LONG{1});
  ASSERT_EQ(by_ordinal.Type(), VT_DISPATCH);
  EXPECT_EQ(com::View(com::CallMethod(by_ordinal.Raw().pdispVal, u"Name").Raw().bstrVal), u"fName");

  Variant index(u"FNAME");
  // One positional argument and no named ones. The struct keeps only a pointer, so index must live
  // through the call.
  DISPPARAMS params{&index.Raw(), nullptr, 1, 0};
  Variant by_name;
  // DISPID_VALUE asks for the recordset's default member. The property-get flag is what lets the
  // argument travel on: with DISPATCH_METHOD alone, as at the end of this test, the same kind of
  // call is a wrong argument count.
  ASSERT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                         by_name.put(), nullptr, nullptr),
            S_OK);
  ASSERT_EQ(by_name.Type(), VT_DISPATCH);
  EXPECT_EQ(com::View(com::CallMethod(by_name.Raw().pdispVal, u"Value").Raw().bstrVal), u"one");

  // A name the collection lacks fails as Item does; a property whose result has no default
  // member taking arguments is still a wrong argument count; a plain method call is not a
  // property read and passes nothing on.
  Variant missing(u"Nope");
  // Only the argument pointer changes; the count of one still holds, so the struct is used again.
  params.rgvarg = &missing.Raw();
  EXPECT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, by_name.put(),
                         nullptr, nullptr),
            ADODB_E_ITEMNOTFOUND);
  Variant fields = com::CallMethod(disp, u"Fields");
  EXPECT_THROW(com::CallMethod(fields.Raw().pdispVal, u"Count", LONG{0}), ComError);
  Variant one(LONG{1});
  params.rgvarg = &one.Raw();
  EXPECT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, by_name.put(),
                         nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
}

TEST(Recordset, RowsWithoutColumnsAreRows) {
  // Zero columns by two rows need zero cells, so the cells alone could not tell how many rows
  // there are. That is why the row count is an argument of its own.
  auto rs = ado::MakeRecordset({}, {}, 2);
  LONG count = -1;
  EXPECT_EQ(FieldsOf(rs.Get())->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Eof(rs.Get()));
  rs->MoveNext();
  rs->MoveNext();
  EXPECT_TRUE(Eof(rs.Get()));
}

TEST(RecordsetBuilder, RowsPastEveryBlockAndTextsPastEveryChunkReadBackAsGiven) {
  ado::RecordsetBuilder builder(
      {{u"FID", adInteger}, {u"FName", adVarWChar}, {u"FAmount", adCurrency}});
  // Texts longer than a chunk of either arena: of UTF-16 units, and of ASCII kept a byte each.
  const std::u16string long_text(70'000, u'x');
  const std::string long_ascii(70'000, 'y');
  constexpr LONG kRows = 10'000;  // more cells than a block holds
  // The two long rows are tested before the remainders: 5000 % 3 and 7001 % 3 are both 2, so they
  // would otherwise be Null. The multiples of 3 get a two-byte character and the next rows plain
  // ASCII, which mixes both ways of keeping text. The reading loop below repeats this choice and
  // must change with it.
  for (LONG i = 0; i < kRows; ++i) {
    // Cells are added in column order, one for each column: FID, then FName in one of its forms,
    // then FAmount.
    builder.AddLong(i);
    if (i == 5000)
      builder.AddText(long_text);
    else if (i == 7001)
      builder.AddUtf8Text(long_ascii);
    else if (i % 3 == 0)
      builder.AddUtf8Text("Zeile \xc3\xbc " + std::to_string(i));
    else if (i % 3 == 1)
      builder.AddUtf8Text("Row " + std::to_string(i));
    else
      builder.AddNull();
    // Currency counts ten-thousandths, so row 7 stores 70,000, which is an amount of 7.
    builder.AddCurrency(i * 10'000LL);
  }
  auto rs = builder.Finish();
  auto fields = FieldsOf(rs.Get());
  EXPECT_EQ(FieldsOf(rs.Get()).Get(), fields.Get());  // the same objects, as the library keeps them
  auto id = Item(fields.Get(), Variant(LONG{0}));
  // Looking a column up by name in another case gives the very Field that the ordinal gave, not an
  // equal copy.
  EXPECT_EQ(Item(fields.Get(), Variant(u"fid")).Get(), id.Get());
  auto name = Item(fields.Get(), Variant(LONG{1}));
  auto amount = Item(fields.Get(), Variant(LONG{2}));
  // Declared outside the loop because its final value is compared with kRows, which catches rows
  // that are missing or surplus.
  LONG row = 0;
  for (; !Eof(rs.Get()); ++row, rs->MoveNext()) {
    ASSERT_EQ(ValueOf(id.Get()).Raw().lVal, row);
    Variant text = ValueOf(name.Get());
    if (row == 5000) {
      ASSERT_EQ(text.Type(), VT_BSTR);
      EXPECT_EQ(com::View(text.Raw().bstrVal), long_text);
    } else if (row == 7001) {
      ASSERT_EQ(text.Type(), VT_BSTR);
      // The ASCII text went in as bytes but is read back as UTF-16, like any other text.
      EXPECT_EQ(com::View(text.Raw().bstrVal), com::Utf8ToUtf16(long_ascii));
    } else if (row % 3 == 1) {
      ASSERT_EQ(text.Type(), VT_BSTR) << row;
      EXPECT_EQ(com::View(text.Raw().bstrVal), u"Row " + com::Utf8ToUtf16(std::to_string(row)));
    } else if (row % 3 == 0) {
      ASSERT_EQ(text.Type(), VT_BSTR) << row;
      EXPECT_EQ(com::View(text.Raw().bstrVal),
                u"Zeile \u00fc " + com::Utf8ToUtf16(std::to_string(row)));
    } else {
      EXPECT_TRUE(text.IsNull()) << row;
    }
    Variant money = ValueOf(amount.Get());
    ASSERT_EQ(money.Type(), VT_CY);
    EXPECT_EQ(money.Raw().cyVal.int64, row * 10'000LL);
  }
  EXPECT_EQ(row, kRows);
}

// A UTF-8 text is kept a byte a character only when every byte is ASCII, wherever the first
// that is not stands: in the first eight bytes, past them, or in the last few.
TEST(RecordsetBuilder, Utf8TextsReadBackWhereverTheirFirstWideCharacterStands) {
  // The lengths place the character: "exactly8" fills one group of eight, "nine byte" puts the ü
  // at offset 9, inside the second group, and "sixteen bytes..." leaves the three bytes of the
  // euro sign after two full groups. 0x7F is the highest ASCII code and must still count as ASCII.
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"exactly8", u"exactly8"},
      {"\xc3\xbc at the start", u"\u00fc at the start"},
      {"nine byte\xc3\xbc in the second eight", u"nine byte\u00fc in the second eight"},
      {"sixteen bytes...\xe2\x82\xac", u"sixteen bytes...\u20ac"},
      {"ten bytes\x7f", u"ten bytes\u007f"},
  };
  ado::RecordsetBuilder builder({{u"FName", adVarWChar}});
  // With a single column, each text added completes a row.
  for (const auto& c : cases) builder.AddUtf8Text(c.first);
  auto rs = builder.Finish();
  auto name = Item(FieldsOf(rs.Get()).Get(), Variant(LONG{0}));
  for (const auto& c : cases) {
    ASSERT_FALSE(Eof(rs.Get()));
    Variant text = ValueOf(name.Get());
    ASSERT_EQ(text.Type(), VT_BSTR) << c.first;
    EXPECT_EQ(com::View(text.Raw().bstrVal), c.second) << c.first;
    rs->MoveNext();
  }
  EXPECT_TRUE(Eof(rs.Get()));
}

TEST(RecordsetBuilder, IncompleteRowsAndTextThatIsNotUtf8AreRefused) {
  ado::RecordsetBuilder half({{u"A", adInteger}, {u"B", adInteger}});
  // One cell of a two-column row. Finish has to throw rather than drop or pad the row.
  half.AddLong(1);
  EXPECT_THROW(half.Finish(), ComError);
  ado::RecordsetBuilder bad({{u"A", adVarWChar}});
  try {
    // The byte 0xFF occurs nowhere in valid UTF-8. The refusal comes when the text is added,
    // before Finish.
    bad.AddUtf8Text("\xff");
    FAIL() << "accepted text that is not UTF-8";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), E_INVALIDARG);
  }
}

TEST(Recordset, MakingOneWithTheWrongNumberOfCellsFails) {
  // Two columns by two rows need four cells, so three is one short.
  std::vector<Variant> cells(3);
  try {
    ado::MakeRecordset({{u"A", adInteger}, {u"B", adInteger}}, std::move(cells), 2);
    FAIL() << "accepted 3 cells for 2 x 2";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), E_INVALIDARG);
    // The description has to give the number of cells received; the rest of its wording is left
    // open.
    EXPECT_NE(e.description().find(u"3 cells"), std::u16string::npos);
  }
}

}  // namespace

namespace {

// Five rows to filter and sort: FID, FName, FAmount (one Null).
ComPtr<_Recordset> FiveRows() {
  // Taxi stands twice, tip is in lower case, O'Brien holds a quote and row 3 has no amount. The
  // expected ids in the filter and sort cases depend on these details, so changing a row means
  // working them out again.
  const struct {
    LONG id;
    const char16_t* name;
    std::optional<double> amount;
  } rows[] = {{1, u"Taxi", 42.5},
              {2, u"tip", 4.25},
              {3, u"Train", std::nullopt},
              {4, u"O'Brien", 10.0},
              {5, u"Taxi", 7.0}};
  std::vector<Variant> cells;
  for (const auto& r : rows) {
    cells.emplace_back(r.id);
    cells.emplace_back(r.name);
    // Both arms are wrapped in Variant because the conditional operator needs a common type.
    cells.push_back(r.amount ? Variant(*r.amount) : Variant(com::kNull));
  }
  return ado::MakeRecordset({{u"FID", adInteger}, {u"FName", adVarWChar}, {u"FAmount", adDouble}},
                            std::move(cells), 5);
}

// The FIDs of the rows from the current one to EOF, walking there.
std::vector<LONG> IdsToEof(_Recordset* rs) {
  std::vector<LONG> ids;
  ComPtr<Field> fid = Item(FieldsOf(rs).Get(), Variant(u"FID"));
  // The walk starts where the cursor stands, so a caller who wants every row must be on the first
  // one. It ends at EOF, with no current record.
  while (!Eof(rs)) {
    ids.push_back(com::ToLong(ValueOf(fid.Get()).Raw()));
    EXPECT_EQ(rs->MoveNext(), S_OK);
  }
  return ids;
}

LONG Position(_Recordset* rs) {
  // Positions count from 1 and the special ones are negative, so a 0 in a failure message means
  // that nothing was written.
  LONG position = 0;
  EXPECT_EQ(rs->get_AbsolutePosition(&position), S_OK);
  return position;
}

TEST(Recordset, MovesBothWaysAndStopsAtBofAndEof) {
  auto rs = FiveRows();
  EXPECT_EQ(Position(rs.Get()), 1);
  ASSERT_EQ(rs->MoveLast(), S_OK);
  EXPECT_EQ(Position(rs.Get()), 5);
  ASSERT_EQ(rs->MovePrevious(), S_OK);
  EXPECT_EQ(Position(rs.Get()), 4);
  ASSERT_EQ(rs->put_AbsolutePosition(1), S_OK);
  // Stepping back from row 1 succeeds and lands on BOF. Only the next step back, from BOF itself,
  // fails.
  ASSERT_EQ(rs->MovePrevious(), S_OK);
  EXPECT_TRUE(Bof(rs.Get()));
  EXPECT_FALSE(Eof(rs.Get()));
  EXPECT_EQ(Position(rs.Get()), adPosBOF);
  ExpectNoCurrentRecord(rs->MovePrevious());
  // Even a move by 0 needs a current record to count from, and at BOF there is none. The missing
  // argument stands for an omitted start.
  ExpectNoCurrentRecord(rs->Move(0, Variant(com::kMissing).Raw()));

  // Move: relative to the current record or to a bookmark, clamped at BOF and EOF.
  struct Case {
    LONG from;  // AbsolutePosition before
    LONG count;
    LONG bookmark;
    HRESULT hr;
    LONG after;  // AbsolutePosition after
  } cases[] = {
      {2, 2, adBookmarkCurrent, S_OK, 4},        {4, -3, adBookmarkCurrent, S_OK, 1},
      {4, 9, adBookmarkCurrent, S_OK, adPosEOF}, {2, -9, adBookmarkCurrent, S_OK, adPosBOF},
      {4, 1, adBookmarkFirst, S_OK, 2},          {1, -1, adBookmarkLast, S_OK, 4},
      {3, 0, adBookmarkCurrent, S_OK, 3},
  };
  for (const Case& k : cases) {
    // Also brings the cursor back from the BOF or EOF where the case before may have left it.
    ASSERT_EQ(rs->put_AbsolutePosition(k.from), S_OK);
    EXPECT_EQ(rs->Move(k.count, Variant(k.bookmark).Raw()), k.hr) << k.from << "+" << k.count;
    EXPECT_EQ(Position(rs.Get()), k.after) << k.from << "+" << k.count;
  }
  ASSERT_EQ(rs->MoveLast(), S_OK);
  ASSERT_EQ(rs->MoveNext(), S_OK);
  ExpectNoCurrentRecord(rs->Move(1, Variant(com::kMissing).Raw()));
  // Five rows allow positions 1 to 5. Unlike Move, setting a position past the end is refused, not
  // clamped.
  ComError e = FailureOf(rs->put_AbsolutePosition(6));
  EXPECT_EQ(e.hr(), ADODB_E_INVALIDARGUMENT);
  EXPECT_NE(e.description().find(u"AbsolutePosition 6 of 5"), std::u16string::npos);

  auto empty = Empty();
  // An empty recordset is at both ends, so its position is neither adPosBOF nor adPosEOF but
  // unknown.
  EXPECT_EQ(Position(empty.Get()), adPosUnknown);
  ExpectNoCurrentRecord(empty->MoveLast());
  ExpectNoCurrentRecord(empty->MovePrevious());
}

TEST(Recordset, FilterAndSortChooseAndOrderTheRowsTheClientSees) {
  struct Case {
    const char16_t* filter;
    const char16_t* sort;
    // The ids in the order expected. Sorting by FName puts tip between Taxi and Train, as case is
    // ignored, and leaves the two Taxi rows as 1, 5; adding FID DESC turns them to 5, 1. FAmount >
    // 5 gives 1, 4 and 5: 4.25 is too small, and the Null in row 3 matches no such comparison.
    std::vector<LONG> ids;
  } cases[] = {
      {u"", u"", {1, 2, 3, 4, 5}},
      {u"FName = 'Taxi'", u"", {1, 5}},
      {u"fname = 'TAXI'", u"", {1, 5}},  // names and texts without regard to case
      {u"FName = 'O''Brien'", u"", {4}},
      {u"FAmount > 5", u"", {1, 4, 5}},
      {u"FAmount >= 7 AND FAmount < 42.5", u"", {4, 5}},
      {u"FID = 2 OR FID = 4 AND FName <> 'x'", u"", {2, 4}},
      {u"FAmount = Null", u"", {3}},
      {u"FAmount <> NULL", u"", {1, 2, 4, 5}},
      {u"FName LIKE 'T*'", u"", {1, 2, 3, 5}},
      {u"[FName] LIKE '%r%'", u"", {3, 4}},
      {u"", u"FName", {4, 1, 5, 2, 3}},
      {u"", u"FName DESC, FID DESC", {3, 2, 5, 1, 4}},
      {u"", u"FAmount", {3, 2, 5, 4, 1}},  // Null first
      {u"FName = 'Taxi'", u"FID DESC", {5, 1}},
      {u"FID > 9", u"", {}},
  };
  for (const Case& k : cases) {
    // A fresh recordset for each case, as a filter and a sort would otherwise carry over.
    auto rs = FiveRows();
    ASSERT_EQ(rs->MoveLast(), S_OK);  // setting either moves to the first row
    ASSERT_EQ(rs->put_Filter(Variant(k.filter).Raw()), S_OK) << com::Utf16ToUtf8(k.filter);
    // The sort text is held in a named Bstr so that it lives through the call below.
    com::Bstr sort(k.sort);
    ASSERT_EQ(rs->put_Sort(sort.Get()), S_OK) << com::Utf16ToUtf8(k.sort);
    LONG count = -1;
    EXPECT_EQ(rs->get_RecordCount(&count), S_OK);
    // The count is of the rows the filter lets through: 2 for Taxi, not 5. It is read before the
    // walk moves the cursor.
    EXPECT_EQ(count, static_cast<LONG>(k.ids.size())) << com::Utf16ToUtf8(k.filter);
    EXPECT_EQ(IdsToEof(rs.Get()), k.ids)
        << com::Utf16ToUtf8(k.filter) << " / " << com::Utf16ToUtf8(k.sort);
  }
}

TEST(Recordset, FilterAndSortThatCannotBeReadAreRefusedSayingWhy) {
  struct Case {
    // A case fills either filter or sort; the null one tells the loop which setter to leave out.
    const char16_t* filter;
    const char16_t* sort;
    HRESULT hr;
    const char16_t* says;
  } cases[] = {
      {u"Nope = 1", nullptr, ADODB_E_ITEMNOTFOUND, u"(Nope)"},
      {u"FName = 'open", nullptr, ADODB_E_INVALIDARGUMENT, u"an unclosed quote"},
      {u"FName ~ 'x'", nullptr, ADODB_E_INVALIDARGUMENT, u"an operator expected"},
      {u"FID = 1 XOR FID = 2", nullptr, ADODB_E_INVALIDARGUMENT, u"AND or OR expected"},
      {u"FID = #2027-01-01#", nullptr, ADODB_E_INVALIDARGUMENT, u"a date value"},
      {u"FAmount > Null", nullptr, ADODB_E_INVALIDARGUMENT, u"Null compared"},
      {u"FID = one", nullptr, ADODB_E_INVALIDARGUMENT, u"a number or a 'quoted text'"},
      {nullptr, u"FName DESC FID", ADODB_E_INVALIDARGUMENT, u"a comma expected"},
      {nullptr, u"Nope", ADODB_E_ITEMNOTFOUND, u"(Nope)"},
  };
  for (const Case& k : cases) {
    auto rs = FiveRows();
    com::Bstr sort(k.sort ? k.sort : u"");
    HRESULT hr = k.filter ? rs->put_Filter(Variant(k.filter).Raw()) : rs->put_Sort(sort.Get());
    ComError e = FailureOf(hr);
    EXPECT_EQ(e.hr(), k.hr) << com::Utf16ToUtf8(k.filter ? k.filter : k.sort);
    // Only the telling fragment is looked for, such as the unknown name in brackets or what was
    // expected at that point.
    EXPECT_NE(e.description().find(k.says), std::u16string::npos)
        << com::Utf16ToUtf8(e.description());
    EXPECT_EQ(IdsToEof(rs.Get()).size(), 5u) << "a refused criteria leaves the view as it was";
  }
  // A filter group or bookmarks are not offered; adFilterNone clears.
  auto rs = FiveRows();
  ASSERT_EQ(rs->put_Filter(Variant(u"FID = 1").Raw()), S_OK);
  EXPECT_EQ(FailureOf(rs->put_Filter(Variant(LONG{1}).Raw())).hr(), ADODB_E_FEATURENOTAVAILABLE);
  ASSERT_EQ(rs->put_Filter(Variant(LONG{adFilterNone}).Raw()), S_OK);
  EXPECT_EQ(IdsToEof(rs.Get()).size(), 5u);
  Variant filter;
  ASSERT_EQ(rs->get_Filter(filter.put()), S_OK);
  // A cleared filter reads back as the number adFilterNone, not as an empty text.
  EXPECT_EQ(filter.Type(), VT_I4);
  EXPECT_EQ(filter.Raw().lVal, adFilterNone);
}

TEST(Recordset, GetRowsGivesFieldsByRowsFromTheCurrentRecordAndMovesPastThem) {
  auto rs = FiveRows();
  ASSERT_EQ(rs->put_AbsolutePosition(2), S_OK);
  Variant rows;
  // Both omitted arguments take their defaults: start at the current record, take all fields.
  ASSERT_EQ(rs->GetRows(2, Variant(com::kMissing).Raw(), Variant(com::kMissing).Raw(), rows.put()),
            S_OK);
  ASSERT_EQ(rows.Type(), VT_ARRAY | VT_VARIANT);
  // Borrowed from rows, so it is good only until rows is filled again by the next GetRows.
  SAFEARRAY* array = rows.Raw().parray;
  ASSERT_EQ(SafeArrayGetDim(array), 2u);
  LONG fields = 0, count = 0;
  SafeArrayGetUBound(array, 1, &fields);
  SafeArrayGetUBound(array, 2, &count);
  // Upper bounds, not counts: bounds starting at 0 make 2 mean three fields and 1 mean two rows.
  // Dimension 1 is the fields, dimension 2 the rows.
  EXPECT_EQ(fields, 2);  // three fields, from 0
  EXPECT_EQ(count, 1);   // two rows
  Variant cell;
  // The field index comes first, then the row. Rows 2 and 3 were read, so row index 1 is recordset
  // row 3, "Train".
  LONG at[2] = {1, 1};  // FName of the second row read
  ASSERT_EQ(SafeArrayGetElement(array, at, cell.put()), S_OK);
  EXPECT_EQ(com::ToText(cell.Raw()), u"Train");
  // Started at 2 and read two rows, so the cursor is on the first row not read.
  EXPECT_EQ(Position(rs.Get()), 4);

  // The rest, of one field, from the first record; then nothing is left to read.
  ASSERT_EQ(rs->GetRows(adGetRowsRest, Variant(LONG{adBookmarkFirst}).Raw(),
                        Variant(u"FAmount").Raw(), rows.put()),
            S_OK);
  // The array is taken from rows anew, since the second GetRows replaced it. One field gives the
  // bound 0 and five rows the bound 4.
  SafeArrayGetUBound(rows.Raw().parray, 1, &fields);
  SafeArrayGetUBound(rows.Raw().parray, 2, &count);
  EXPECT_EQ(fields, 0);
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(Eof(rs.Get()));
  ExpectNoCurrentRecord(
      rs->GetRows(1, Variant(com::kMissing).Raw(), Variant(com::kMissing).Raw(), rows.put()));
  // The failed call has to clear the result, so that the earlier array does not pass for new rows.
  EXPECT_TRUE(rows.IsEmpty());
  Variant copy = rows;  // an array copies deeply and frees with its variant
}

TEST(Recordset, ACloneHasACursorAndAFilterOfItsOwnOverTheSameRows) {
  auto rs = FiveRows();
  ASSERT_EQ(rs->put_Filter(Variant(u"FName = 'Taxi'").Raw()), S_OK);
  ASSERT_EQ(rs->MoveLast(), S_OK);
  ComPtr<_Recordset> clone;
  ASSERT_EQ(rs->Clone(adLockReadOnly, clone.put()), S_OK);
  // The clone starts on the first row with no filter, so all five ids appear although the original
  // shows only the two Taxi rows.
  EXPECT_EQ(IdsToEof(clone.Get()), (std::vector<LONG>{1, 2, 3, 4, 5}));
  // Position 2 is counted within the filtered view, where row 5 is the second Taxi.
  EXPECT_EQ(Position(rs.Get()), 2) << "the original's cursor stays where it was";
  EXPECT_EQ(FailureOf(rs->Clone(4, clone.put())).hr(), ADODB_E_INVALIDARGUMENT);

  VARIANT_BOOL supported = VARIANT_FALSE;
  EXPECT_EQ(rs->Supports(adMovePrevious | adApproxPosition, &supported), S_OK);
  EXPECT_EQ(supported, VARIANT_TRUE);
  // The flag still holds VARIANT_TRUE from the call before, so the refusal has to be written, not
  // merely left out.
  EXPECT_EQ(rs->Supports(0x1000400 /* adAddNew */, &supported), S_OK);
  EXPECT_EQ(supported, VARIANT_FALSE);
}

TEST(Recordset, AClosedRecordsetRefusesEverythingButState) {
  auto rs = FiveRows();
  // Fetched before Close, because get_Fields is refused afterwards. It shows that a Field already
  // held is cut off as well.
  ComPtr<Field> name = Item(FieldsOf(rs.Get()).Get(), Variant(u"FName"));
  LONG state = -1;
  EXPECT_EQ(rs->get_State(&state), S_OK);
  EXPECT_EQ(state, adStateOpen);
  ASSERT_EQ(rs->Close(), S_OK);
  EXPECT_EQ(rs->get_State(&state), S_OK);
  EXPECT_EQ(state, adStateClosed);
  VARIANT_BOOL flag;
  LONG count;
  Variant value;
  ComPtr<Fields> fields;
  // Braced initializers run from left to right, so these calls follow the successful Close above.
  // The last of them shows that closing twice is an error too.
  const HRESULT after_close[] = {
      rs->get_EOF(&flag),           rs->get_RecordCount(&count),  rs->MoveFirst(),
      rs->get_Fields(fields.put()), name->get_Value(value.put()), rs->Close()};
  for (HRESULT hr : after_close) {
    ComError e = FailureOf(hr);
    EXPECT_EQ(e.hr(), ADODB_E_OBJECTCLOSED);
    EXPECT_EQ(e.description(), u"Operation is not allowed when the object is closed.");
  }
}

// Every member it does not offer answers so, naming itself, through the function table and
// by name alike; nothing is left unanswered or past the table.
TEST(Recordset, WhatItDoesNotOfferItRefusesNamingTheMember) {
  auto rs = FiveRows();
  ComPtr<Field> field = Item(FieldsOf(rs.Get()).Get(), Variant(LONG{0}));
  Variant none;
  com::ComPtr<_Recordset> next;
  ComPtr<Fields> fields = FieldsOf(rs.Get());
  const struct {
    // Wrapped in a function so that each call runs just before FailureOf reads the error info it
    // left. Made up front, a later failure would replace the description of an earlier one.
    std::function<HRESULT()> call;
    const char16_t* member;
  } through_table[] = {
      {[&] { return rs->AddNew(none.Raw(), none.Raw()); }, u"Recordset.AddNew"},
      {[&] { return rs->Update(none.Raw(), none.Raw()); }, u"Recordset.Update"},
      {[&] { return rs->Delete(adAffectCurrent); }, u"Recordset.Delete"},
      {[&] { return rs->Find(nullptr, 0, adSearchForward, none.Raw()); }, u"Recordset.Find"},
      {[&] { return rs->NextRecordset(none.put(), next.put()); }, u"Recordset.NextRecordset"},
      {[&] { return rs->Save(none.Raw(), adPersistADTG); }, u"Recordset.Save"},
      {[&] { return field->put_Value(none.Raw()); }, u"Field.Value"},
      {[&] { return fields->Append(nullptr, adInteger, 4, 0, none.Raw()); }, u"Fields.Append"},
  };
  for (const auto& k : through_table) {
    ComError e = FailureOf(k.call());
    EXPECT_EQ(e.hr(), ADODB_E_FEATURENOTAVAILABLE);
    EXPECT_NE(e.description().find(k.member), std::u16string::npos)
        << com::Utf16ToUtf8(e.description());
  }
  for (const char16_t* name : {u"AddNew", u"Requery", u"UpdateBatch", u"Seek"}) {
    try {
      // Seek is the one with a required argument in ADO, so it gets one; the others can be called
      // with none.
      if (std::u16string_view(name) == u"Seek")
        com::CallMethod(rs.Get(), name, LONG{1});
      else
        com::CallMethod(rs.Get(), name);
      // ADD_FAILURE does not return, so the remaining names are still tried.
      ADD_FAILURE() << com::Utf16ToUtf8(name) << " succeeded";
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), ADODB_E_FEATURENOTAVAILABLE) << com::Utf16ToUtf8(name);
    }
  }
}

// The members as a script reaches them: property puts, omitted arguments with their defaults.
TEST(Recordset, ScriptsSetItsPropertiesAndLeaveOutWhatHasADefault) {
  auto rs = FiveRows();
  com::PutProperty(rs.Get(), u"Filter", Variant(u"FName = 'Taxi'"));
  com::PutProperty(rs.Get(), u"Sort", Variant(u"FID DESC"));
  EXPECT_EQ(com::ToLong(com::CallMethod(rs.Get(), u"RecordCount").Raw()), 2);
  // A text is accepted and converted to a number, as scripts often pass one.
  com::PutProperty(rs.Get(), u"AbsolutePosition", Variant(u"2"));
  EXPECT_EQ(com::ToLong(com::CallMethod(rs.Get(), u"AbsolutePosition").Raw()), 2);
  EXPECT_EQ(com::ToText(com::CallMethod(rs.Get(), u"Filter").Raw()), u"FName = 'Taxi'");
  // Position 2 was the last of the two filtered rows; without going back, GetRows would find only
  // one row left.
  com::CallMethod(rs.Get(), u"MoveFirst");
  Variant rows = com::CallMethod(rs.Get(), u"GetRows");  // every row left, every field
  LONG count = 0;
  SafeArrayGetUBound(rows.Raw().parray, 2, &count);
  // An upper bound of 1 means two rows, both Taxi rows.
  EXPECT_EQ(count, 1);
  com::ComPtr<IDispatch> clone =
      com::ObjectAs<IDispatch>(com::CallMethod(rs.Get(), u"Clone").Raw());
  // The clone counts all five rows, as it does not take over the filter set above.
  EXPECT_EQ(com::ToLong(com::CallMethod(clone.Get(), u"RecordCount").Raw()), 5);
  Variant field = com::CallMethod(rs.Get(), u"Fields", LONG{2});
  EXPECT_EQ(
      com::ToLong(com::CallMethod(com::ObjectAs<IDispatch>(field.Raw()).Get(), u"Type").Raw()),
      adDouble);
  EXPECT_EQ(com::ToLong(
                com::CallMethod(com::ObjectAs<IDispatch>(field.Raw()).Get(), u"DefinedSize").Raw()),
            8);
  // The filter shows only the Taxi rows, four characters each, yet the size is 7: it is taken over
  // all the rows, hidden ones included.
  Variant name_field = com::CallMethod(rs.Get(), u"Fields", u"FName");
  EXPECT_EQ(
      com::ToLong(
          com::CallMethod(com::ObjectAs<IDispatch>(name_field.Raw()).Get(), u"DefinedSize").Raw()),
      7)
      << "the longest text: O'Brien";
  // `Set rs.ActiveConnection = Nothing` reaches the "putref" setter: a disconnected recordset
  // stays so; a connection is refused.
  for (IDispatch* connection :
       {static_cast<IDispatch*>(nullptr), static_cast<IDispatch*>(rs.Get())}) {
    Variant value(connection);
    // In a property put the assigned value has to be passed as a named argument, with
    // DISPID_PROPERTYPUT as its name, for a putref too.
    DISPID id = 0, put = DISPID_PROPERTYPUT;
    std::u16string name = u"ActiveConnection";
    LPOLESTR names[1] = {com::Ole(name.data())};
    ASSERT_EQ(rs->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    DISPPARAMS params{&value.Raw(), &put, 1, 1};
    EXCEPINFO excep{};
    HRESULT hr =
        rs->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUTREF, &params, nullptr, &excep, nullptr);
    // DISP_E_EXCEPTION only says that the real code is in the EXCEPINFO. Any other result is the
    // answer itself, so the two are brought to one value before comparing.
    const HRESULT raised = hr == DISP_E_EXCEPTION ? com::TakeExcepInfo(excep).code : hr;
    // The recordset itself serves as the object that is not null; passing it has to be refused,
    // while null is accepted.
    EXPECT_EQ(raised, connection ? ADODB_E_FEATURENOTAVAILABLE : S_OK);
  }
  EXPECT_EQ(com::ToLong(com::CallMethod(rs.Get(), u"State").Raw()), adStateOpen);
  com::CallMethod(rs.Get(), u"Close");
  EXPECT_EQ(com::ToLong(com::CallMethod(rs.Get(), u"State").Raw()), adStateClosed);
  // A put of a member that only reads is no member; a put without its value is refused.
  try {
    com::PutProperty(rs.Get(), u"RecordCount", Variant(LONG{1}));
    ADD_FAILURE() << "RecordCount was set";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), CTL_E_OBJECTDOESNTSUPPORT);
  }
}

// For Each over a recordset's Fields takes every Field in order.
TEST(Fields, EnumerateTheFieldsInOrder) {
  auto rs = FiveRows();
  // _NewEnum gives a bare IUnknown, so the enumerator has to be asked for by QueryInterface.
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(FieldsOf(rs.Get())->_NewEnum(unknown.put()), S_OK);
  ComPtr<IEnumVARIANT> fields;
  ASSERT_EQ(unknown->QueryInterface(IEnumVARIANT::kIid, fields.put_void()), S_OK);
  VARIANT items[4];
  ULONG fetched = 0;
  // Four are asked for and three exist, so Next returns S_FALSE, which is a success code, and
  // reports 3 in fetched.
  EXPECT_EQ(fields->Next(4, items, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  std::vector<std::u16string> names;
  for (ULONG i = 0; i < fetched; ++i) {
    names.push_back(com::ToText(com::CallMethod(items[i].pdispVal, u"Name").Raw()));
    // The caller owns each item returned, and clearing it releases the Field. The loop stops at
    // fetched because the fourth slot was never initialized here.
    VariantClear(&items[i]);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"FID", u"FName", u"FAmount"}));
}

// A client compiled against the library's declarations asks for its interfaces by their own
// identifiers, the older ones included.
TEST(Recordset, AnswersForTheLibrarysInterfaceIdentifiers) {
  auto rs = FiveRows();
  for (const IID& iid :
       {_Recordset::kIid, Recordset21::kIid, Recordset20::kIid, Recordset15::kIid, _ADO::kIid}) {
    ComPtr<IUnknown> p;
    EXPECT_EQ(rs->QueryInterface(iid, p.put_void()), S_OK) << com::GuidToString(iid);
  }
  // The loop above takes its identifiers from the same constants the recordset can use, so a
  // mistyped one could still pass. Spelling them out pins these three to the values that compiled
  // clients carry.
  EXPECT_EQ(com::GuidToString(_Recordset::kIid), "{00001556-0000-0010-8000-00AA006D2EA4}");
  EXPECT_EQ(com::GuidToString(Fields::kIid), "{00001564-0000-0010-8000-00AA006D2EA4}");
  EXPECT_EQ(com::GuidToString(Field::kIid), "{00001569-0000-0010-8000-00AA006D2EA4}");
}

}  // namespace
