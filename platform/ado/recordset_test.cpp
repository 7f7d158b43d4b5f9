/*
 * Drives recordsets made from cells or by a builder, through both their vtable interfaces and
 * late-bound calls, and checks cursor moves, lookups, values and failures. Small fixtures supply a
 * fresh recordset to a test, so no cursor position carries over from one test to another. The
 * helpers walk from recordset to Fields to Field to value, checking that each call returns S_OK.
 * Expected failures instead go through FailureOf, which turns an HRESULT and its error info into a
 * ComError whose code and text can be compared; it has to run right after the failing call.
 */
#include "platform/ado/recordset.h"

#include <gtest/gtest.h>

namespace {

using com::ComError;
using com::ComPtr;
using com::Variant;

// Compared whole, so a change of one word or full stop in the raised text fails the tests.
constexpr std::u16string_view kNoCurrentRecordText =
    u"Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    u"requires a current record.";
constexpr std::u16string_view kItemNotFoundText =
    u"Item cannot be found in the collection corresponding to the requested name or ordinal.";

// Two columns with mixed-case names, three rows: (1, "one"), (2, "two"), (3, Null).
ComPtr<_Recordset> ThreeRows() {
  // Row-major, so each pair of cells is one row: 3 rows of 2 columns need exactly these six.
  std::vector<Variant> cells;
  cells.emplace_back(LONG{1});
  cells.emplace_back(u"one");
  cells.emplace_back(LONG{2});
  cells.emplace_back(u"two");
  cells.emplace_back(LONG{3});
  cells.emplace_back(com::kNull);
  return ado::MakeRecordset({{u"FID", adInteger}, {u"fName", adVarWChar}}, std::move(cells), 3);
}

// The one column lets a Field be taken although there is no row to read through it.
ComPtr<_Recordset> Empty() {
  return ado::MakeRecordset({{u"FID", adInteger}}, {}, 0);
}

// The failure a call returned, with the description it left in the thread's error info.
ComError FailureOf(HRESULT hr) {
  // Check throws for a failed HRESULT, picking up the description from the thread's error info.
  // Another COM call in between could replace that description. A successful call yields a
  // ComError with S_OK, so a comparison with the expected code fails instead of passing unnoticed.
  try {
    com::Check(hr);
  } catch (const ComError& e) {
    return e;
  }
  return ComError(S_OK, u"(the call succeeded)");
}

bool Eof(_Recordset* rs) {
  // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that writes nothing is not
  // taken for true. A result of 1 would not count as true either.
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
  EXPECT_EQ(rs->get_Fields(fields.put()), S_OK);
  return fields;
}

// The VARIANT is passed as a plain structure copy; `index` still owns any string in it and must
// outlive the call.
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
  // Pins the number itself, which the comparison with the named constant would not notice
  // changing.
  EXPECT_EQ(e.hr(), MakeHr(0x800A0BCD));
  EXPECT_EQ(e.description(), kNoCurrentRecordText);
}

TEST(Recordset, EmptyIsAtBothEndsAndHasNoCurrentRecord) {
  auto rs = Empty();
  EXPECT_TRUE(Bof(rs.Get()));
  EXPECT_TRUE(Eof(rs.Get()));
  LONG count = -1;
  EXPECT_EQ(rs->get_RecordCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  ExpectNoCurrentRecord(rs->MoveNext());
  // MoveFirst raises too: without rows there is no first record to go to.
  ExpectNoCurrentRecord(rs->MoveFirst());

  // Columns exist without rows, so the lookup succeeds and only reading the value fails. The
  // temporary Fields pointer is released at the end of this statement, while the Field stays
  // usable.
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
    // The move from the third row to EOF still returns S_OK; only the next one raises.
    ASSERT_EQ(rs->MoveNext(), S_OK);
  }
  EXPECT_EQ(seen, (std::vector<LONG>{1, 2, 3}));
  // At EOF of a recordset with rows BOF stays false; both are true only when it is empty.
  EXPECT_FALSE(Bof(rs.Get()));
  ExpectNoCurrentRecord(rs->MoveNext());
  ExpectNoCurrentRecord(fid->get_Value(Variant().put()));
  EXPECT_TRUE(Eof(rs.Get()));  // a failed move does not move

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
  rs->MoveNext();
  rs->MoveNext();
  EXPECT_TRUE(ValueOf(name.Get()).IsNull());

  // The type belongs to the column, not the cell: the current row holds Null here, yet the column
  // still reports adVarWChar.
  LONG type = 0;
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

  // The by-reference cases point at `ordinal`, `name` and `inner`, so these must outlive the loop.
  // Each index leads to the second column.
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
  for (const Case& c : cases) {
    ComPtr<Field> field;
    ASSERT_EQ(fields->get_Item(c.index.Raw(), field.put()), S_OK) << c.what;
    com::Bstr reported;
    EXPECT_EQ(field->get_Name(reported.put()), S_OK);
    EXPECT_EQ(reported.View(), u"fName") << c.what;  // the name keeps its case
  }
  // The by-reference Variant does not own the string, so it is freed here, after its last use.
  SysFreeString(name);
}

TEST(Fields, UnknownNamesAndOrdinalsRaiseItemNotFoundAndLeaveNoField) {
  auto rs = ThreeRows();
  auto fields = FieldsOf(rs.Get());
  // With two columns the valid ordinals are 0 and 1, so -1 and 2 lie just outside. "FNam" shows
  // that a prefix does not match, and the text "1" is looked up as a name, not converted to an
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
  ComPtr<Field> field;
  {
    auto rs = ThreeRows();
    rs->MoveNext();
    // Once this block ends, the Field is the only pointer the test still holds. The cursor was
    // left on the second row, hence "two" below.
    field = Item(FieldsOf(rs.Get()).Get(), Variant(u"fname"));
  }
  Variant value = ValueOf(field.Get());
  ASSERT_EQ(value.Type(), VT_BSTR);
  EXPECT_EQ(com::View(value.Raw().bstrVal), u"two");
}

TEST(Recordset, LateBoundCallsByName) {
  auto rs = ThreeRows();
  IDispatch* disp = rs.Get();
  // The lower-case spelling shows that late-bound member names match without regard to case.
  EXPECT_EQ(com::CallMethod(disp, u"eof").Raw().boolVal, VARIANT_FALSE);
  Variant fields = com::CallMethod(disp, u"Fields");
  ASSERT_EQ(fields.Type(), VT_DISPATCH);
  EXPECT_EQ(com::CallMethod(fields.Raw().pdispVal, u"Count").Raw().lVal, 2);
  Variant field = com::CallMethod(fields.Raw().pdispVal, u"Item", LONG{0});
  ASSERT_EQ(field.Type(), VT_DISPATCH);
  EXPECT_EQ(com::CallMethod(field.Raw().pdispVal, u"Value").Raw().lVal, 1);
  EXPECT_EQ(com::View(com::CallMethod(field.Raw().pdispVal, u"Name").Raw().bstrVal), u"FID");

  // Three moves go from the first row to EOF; the fourth has to raise. CallMethod reports failure
  // by throwing, so the code is checked in the handler.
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
  Variant by_ordinal = com::CallMethod(disp, u"Fields", LONG{1});
  ASSERT_EQ(by_ordinal.Type(), VT_DISPATCH);
  EXPECT_EQ(com::View(com::CallMethod(by_ordinal.Raw().pdispVal, u"Name").Raw().bstrVal), u"fName");

  Variant index(u"FNAME");
  // One positional argument and no named ones. DISPID_VALUE selects the recordset's default
  // member, and the argument goes on to the Fields object it returns.
  DISPPARAMS params{&index.Raw(), nullptr, 1, 0};
  Variant by_name;
  ASSERT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                         by_name.put(), nullptr, nullptr),
            S_OK);
  ASSERT_EQ(by_name.Type(), VT_DISPATCH);
  EXPECT_EQ(com::View(com::CallMethod(by_name.Raw().pdispVal, u"Value").Raw().bstrVal), u"one");

  // A name the collection lacks fails as Item does; a property whose result has no default
  // member taking arguments is still a wrong argument count; a plain method call is not a
  // property read and passes nothing on.
  Variant missing(u"Nope");
  // Only the argument pointer changes; the count in `params` stays 1.
  params.rgvarg = &missing.Raw();
  EXPECT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, by_name.put(),
                         nullptr, nullptr),
            ADODB_E_ITEMNOTFOUND);
  Variant fields = com::CallMethod(disp, u"Fields");
  EXPECT_THROW(com::CallMethod(fields.Raw().pdispVal, u"Count", LONG{0}), ComError);
  // Ordinal 1 exists, so the failure can come only from the flags: DISPATCH_METHOD without
  // DISPATCH_PROPERTYGET.
  Variant one(LONG{1});
  params.rgvarg = &one.Raw();
  EXPECT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, by_name.put(),
                         nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
}

TEST(Recordset, RowsWithoutColumnsAreRows) {
  // 2 rows of 0 columns need 0 cells, so the row count can come only from the last argument.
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
  const std::u16string long_text(70'000, u'x');  // longer than a chunk of the text arena
  constexpr LONG kRows = 10'000;                 // more cells than a block holds
  for (LONG i = 0; i < kRows; ++i) {
    builder.AddLong(i);
    // Tested first because 5000 % 3 is 2, which would otherwise make this cell Null. Each pass
    // must add exactly one cell per column, in column order, or later values would land in the
    // wrong columns.
    if (i == 5000)
      builder.AddText(long_text);
    else if (i % 3 == 0)
      builder.AddUtf8Text("Zeile \xc3\xbc " + std::to_string(i));
    else
      builder.AddNull();
    // Units are ten-thousandths, so row 7 adds 70,000, which is 7.0000.
    builder.AddCurrency(i * 10'000LL);
  }
  auto rs = builder.Finish();
  auto fields = FieldsOf(rs.Get());
  EXPECT_EQ(FieldsOf(rs.Get()).Get(), fields.Get());  // the same objects, as the library keeps them
  auto id = Item(fields.Get(), Variant(LONG{0}));
  EXPECT_EQ(Item(fields.Get(), Variant(u"fid")).Get(), id.Get());
  auto name = Item(fields.Get(), Variant(LONG{1}));
  auto amount = Item(fields.Get(), Variant(LONG{2}));
  LONG row = 0;
  // The counter and the cursor advance together, so `row` tells which value was written; the check
  // after the loop catches rows lost or added.
  for (; !Eof(rs.Get()); ++row, rs->MoveNext()) {
    ASSERT_EQ(ValueOf(id.Get()).Raw().lVal, row);
    Variant text = ValueOf(name.Get());
    if (row == 5000) {
      ASSERT_EQ(text.Type(), VT_BSTR);
      EXPECT_EQ(com::View(text.Raw().bstrVal), long_text);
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

TEST(RecordsetBuilder, IncompleteRowsAndTextThatIsNotUtf8AreRefused) {
  ado::RecordsetBuilder half({{u"A", adInteger}, {u"B", adInteger}});
  // One cell for two columns leaves the row half filled, which Finish refuses.
  half.AddLong(1);
  EXPECT_THROW(half.Finish(), ComError);
  ado::RecordsetBuilder bad({{u"A", adVarWChar}});
  try {
    // The byte 0xFF never occurs in UTF-8. The failure comes from adding the text, before any call
    // to Finish.
    bad.AddUtf8Text("\xff");
    FAIL() << "accepted text that is not UTF-8";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), E_INVALIDARG);
  }
}

TEST(Recordset, MakingOneWithTheWrongNumberOfCellsFails) {
  // Two rows of two columns need four cells; the message must also state the number actually
  // given.
  std::vector<Variant> cells(3);
  try {
    ado::MakeRecordset({{u"A", adInteger}, {u"B", adInteger}}, std::move(cells), 2);
    FAIL() << "accepted 3 cells for 2 x 2";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), E_INVALIDARG);
    EXPECT_NE(e.description().find(u"3 cells"), std::u16string::npos);
  }
}

}  // namespace
