/*
 * Checks the recordset conversion against recordsets held in memory. Make builds the input, the
 * test calls RecordsetToVector directly, and Contents reads the records back by key so that types
 * and values can be compared.
 */
#include "parvolin/frame/modPub.h"

#include <gtest/gtest.h>

#include "tests/doubles/datatier_double.h"

namespace {

using com::Variant;
using doubles::RecordsOf;
using doubles::ValueOf;

// The helpers are static because they need nothing from the fixture but a live apartment.
class RecordsetToVector : public testing::Test {
 protected:
  static com::ComPtr<_Recordset> Make(std::vector<std::u16string> names,
                                      std::vector<std::vector<Variant>> rows) {
    Variant rs = doubles::Rows(std::move(names), std::move(rows));
    return com::ObjectAs<_Recordset>(rs.Raw());
  }
  // The pairs follow the order of `keys`, not the order within the record, so rows[0][1] is the
  // second key asked for in the first record.
  static std::vector<std::vector<std::pair<std::u16string, Variant>>> Contents(
      _RecordVector* vector, std::initializer_list<std::u16string_view> keys) {
    std::vector<std::vector<std::pair<std::u16string, Variant>>> rows;
    for (auto& record : RecordsOf(vector)) {
      Variant r(static_cast<IDispatch*>(record.Get()));
      rows.emplace_back();
      for (auto key : keys) rows.back().emplace_back(std::u16string(key), ValueOf(r.Raw(), key));
    }
    return rows;
  }
  static bool AtEof(_Recordset* rs) {
    VARIANT_BOOL eof = VARIANT_FALSE;
    com::Check(rs->get_EOF(&eof));
    return eof != VARIANT_FALSE;
  }
  // As a fixture member it is set up before the test body and outlives the body's local COM
  // pointers.
  com::Apartment apartment;
};

TEST_F(RecordsetToVector, ConvertsFromTheCurrentRowOnKeepingTypesAndOrder) {
  auto rs = Make({u"FID", u"FName", u"FAmount"},
                 {{Variant(LONG{1}), Variant(u"a"), Variant::Currency(12500)},
                  {Variant(LONG{2}), Variant(com::kNull), Variant(2.5)},
                  {Variant(LONG{3}), Variant(u"c"), Variant()}});
  // Skips the row with FID 1, so two of three rows remain and the first record must hold 2.
  ASSERT_EQ(rs->MoveNext(), S_OK);
  auto vector = modPub::RecordsetToVector(rs.Get());
  auto rows = Contents(vector.Get(), {u"FID", u"FName", u"FAmount"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].second.Raw().lVal, 2);
  EXPECT_TRUE(rows[0][1].second.IsNull());
  EXPECT_EQ(rows[0][2].second.Type(), VT_R8);
  EXPECT_EQ(rows[1][0].second.Raw().lVal, 3);
  EXPECT_TRUE(rows[1][2].second.IsEmpty());
  EXPECT_TRUE(AtEof(rs.Get()));
}

// Two edge cases: a cursor already at the end gives a vector without records, while two rows
// without fields give two records.
TEST_F(RecordsetToVector, AnExhaustedOrFieldlessRecordsetStillGivesOneVector) {
  auto done = Make({u"FID"}, {{Variant(LONG{1})}});
  ASSERT_EQ(done->MoveNext(), S_OK);
  auto empty = modPub::RecordsetToVector(done.Get());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(RecordsOf(empty.Get()).empty());

  auto fieldless = ado::MakeRecordset({}, {}, 2);
  EXPECT_EQ(RecordsOf(modPub::RecordsetToVector(fieldless.Get()).Get()).size(), 2u);
}

// Both values go in under one key in ordinal order, so \"second\" overwrites \"first\".
TEST_F(RecordsetToVector, ALaterFieldOfTheSameNameWins) {
  auto rs = Make({u"FName", u"FName"}, {{Variant(u"first"), Variant(u"second")}});
  auto rows = Contents(modPub::RecordsetToVector(rs.Get()).Get(), {u"FName"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(com::ToText(rows[0][0].second.Raw()), u"second");
}

TEST_F(RecordsetToVector, ANullRecordsetFailsAsObjectNotSet) {
  try {
    modPub::RecordsetToVector(nullptr);
    // Without this line the test would pass even if nothing were thrown.
    ADD_FAILURE() << "no error";
  } catch (const com::ComError& e) {
    EXPECT_EQ(e.hr(), CTL_E_OBJECTNOTSET);
  }
}

}  // namespace
