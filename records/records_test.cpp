// The record library through the platform, as its users meet it: objects created by CLSID and
// ProgID from the registry into which the Records module registered itself, called early-bound
// and late-bound by name.
#include "records/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "platform/com/activation.h"

namespace {

using com::ComPtr;
using com::Variant;

class RecordsTest : public ::testing::Test {
 protected:
  com::Apartment apartment_;
};

std::u16string Text(const Variant& v) {
  EXPECT_EQ(v.Type(), VT_BSTR);
  return v.Type() == VT_BSTR ? std::u16string(com::View(v.Raw().bstrVal)) : std::u16string();
}

HRESULT Failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const com::ComError& e) {
    return e.hr();
  }
  return S_OK;
}

TEST_F(RecordsTest, CreatedByProgIdAndByClsid) {
  for (const char16_t* progid : {u"Records.KeyedRecord", u"Records.RecordVector"}) {
    SCOPED_TRACE(com::Utf16ToUtf8(progid));
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(progid, &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_KeyedRecord || clsid == CLSID_RecordVector);
    EXPECT_TRUE(com::CreateObject(progid));
  }
  EXPECT_TRUE(com::CreateObject(u"Records.KeyedRecord").TryAs<_KeyedRecord>());
  EXPECT_TRUE(com::CreateObject(u"Records.RecordVector").TryAs<_RecordVector>());
  // Two creations give two objects.
  EXPECT_FALSE(records::NewKeyedRecord() == records::NewKeyedRecord());
}

// Records given the same keys share one list of them; each must still see exactly its own keys
// whatever the records after it add, take away or do in another order.
TEST_F(RecordsTest, RecordsSharingTheirKeysEachKeepTheirOwn) {
  using Keys = std::vector<std::u16string>;
  auto make = [](std::initializer_list<const char16_t*> keys) {
    ComPtr<_KeyedRecord> record = records::NewKeyedRecord();
    LONG n = 0;
    for (const char16_t* key : keys) records::SetValue(record.Get(), key, ++n);
    return record;
  };
  auto first = make({u"FID", u"FName"});
  auto longer = make({u"FID", u"FName", u"FExtra"});  // grows the list the first one uses
  auto other = make({u"FID", u"FNumber"});            // leaves it at the second key
  auto again = make({u"FID", u"FName"});
  EXPECT_EQ(records::Keys(first.Get()), (Keys{u"FID", u"FName"}));
  EXPECT_EQ(records::Keys(longer.Get()), (Keys{u"FID", u"FName", u"FExtra"}));
  EXPECT_EQ(records::Keys(other.Get()), (Keys{u"FID", u"FNumber"}));
  EXPECT_TRUE(records::GetValue(first.Get(), u"FExtra").IsEmpty());
  EXPECT_FALSE(records::Exists(other.Get(), u"FName"));

  records::SetValue(again.Get(), u"FOwn", LONG{9});  // where `longer` went on with FExtra
  com::Check(first->Remove(com::Bstr(u"FID").Get()));
  EXPECT_EQ(records::Keys(first.Get()), (Keys{u"FName"}));
  EXPECT_EQ(records::GetValue(first.Get(), u"FName").Raw().lVal, 2);
  EXPECT_EQ(records::Keys(again.Get()), (Keys{u"FID", u"FName", u"FOwn"}));
  EXPECT_EQ(records::Keys(longer.Get()), (Keys{u"FID", u"FName", u"FExtra"}));
  EXPECT_EQ(records::GetValue(longer.Get(), u"FExtra").Raw().lVal, 3);
  EXPECT_EQ(records::GetValue(again.Get(), u"FOwn").Raw().lVal, 9);
}

TEST_F(RecordsTest, KeyedRecordKeepsKeysExactlyAndInOrder) {
  ComPtr<_KeyedRecord> record = records::NewKeyedRecord();
  records::SetValue(record.Get(), u"FNumber", u"T-01");
  records::SetValue(record.Get(), u"FID", LONG{-1});
  records::SetValue(record.Get(), u"fid", LONG{7});  // keys are case-sensitive
  records::SetValue(record.Get(), u"FName", u"Rent");
  records::SetValue(record.Get(), u"FID", LONG{42});  // replaced in place

  EXPECT_EQ(records::Keys(record.Get()),
            (std::vector<std::u16string>{u"FNumber", u"FID", u"fid", u"FName"}));
  EXPECT_EQ(records::GetValue(record.Get(), u"FID").Raw().lVal, 42);
  EXPECT_EQ(records::GetValue(record.Get(), u"fid").Raw().lVal, 7);
  EXPECT_EQ(Text(records::GetValue(record.Get(), u"FNumber")), u"T-01");

  EXPECT_TRUE(records::GetValue(record.Get(), u"FMissing").IsEmpty());
  EXPECT_FALSE(records::Exists(record.Get(), u"FMissing"));
  EXPECT_FALSE(records::Exists(record.Get(), u"FNAME"));
  EXPECT_TRUE(records::Exists(record.Get(), u"FName"));

  com::Bstr gone(u"fid"), absent(u"FMissing");
  EXPECT_EQ(record->Remove(gone.Get()), S_OK);
  EXPECT_EQ(record->Remove(absent.Get()), S_OK);
  LONG count = 0;
  EXPECT_EQ(record->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(records::Keys(record.Get()),
            (std::vector<std::u16string>{u"FNumber", u"FID", u"FName"}));
}

TEST_F(RecordsTest, SetValueKeepsItsOwnCopyThroughByref) {
  ComPtr<_KeyedRecord> record = records::NewKeyedRecord();
  com::Bstr key(u"FName");
  {
    Variant text(u"first");
    ASSERT_EQ(record->SetValue(key.Get(), &text.Raw()), S_OK);
  }  // the caller frees its VARIANT at once
  EXPECT_EQ(Text(records::GetValue(record.Get(), u"FName")), u"first");

  // BYREF is followed: the record keeps the value, not the caller's variable.
  LONG number = 5;
  Variant by_ref = Variant::Ref(&number);
  ASSERT_EQ(record->SetValue(key.Get(), &by_ref.Raw()), S_OK);
  number = 6;
  Variant stored = records::GetValue(record.Get(), u"FName");
  EXPECT_EQ(stored.Type(), VT_I4);
  EXPECT_EQ(stored.Raw().lVal, 5);

  // GetValue hands out a copy: changing it leaves the record alone.
  stored = Variant(u"changed");
  EXPECT_EQ(records::GetValue(record.Get(), u"FName").Raw().lVal, 5);

  EXPECT_EQ(record->SetValue(key.Get(), nullptr), E_POINTER);
}

// Each kind of value comes back as a VARIANT of its own type with its own bits, whether the
// record keeps it in its cell, among its texts or as a VARIANT of its own.
TEST_F(RecordsTest, EveryKindOfValueComesBackAsItWasGiven) {
  auto make = [](VARTYPE vt, auto set) {
    Variant v;
    v.Raw().vt = vt;
    set(v.Raw());
    return v;
  };
  SAFEARRAYBOUND bound{2, 0};
  Variant array;
  array.Raw().vt = VT_ARRAY | VT_VARIANT;
  array.Raw().parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  BSTR no_text = nullptr;
  const std::vector<Variant> values{
      Variant(),
      Variant(com::kNull),
      Variant(SHORT{-2}),
      Variant(LONG{-70000}),
      Variant(LONGLONG{1} << 40),
      Variant(2.5),
      Variant(true),
      make(VT_R4, [](VARIANT& v) { v.fltVal = 1.25f; }),
      make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 123456; }),
      make(VT_DATE, [](VARIANT& v) { v.date = 45000.75; }),
      make(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; }),
      make(VT_UI1, [](VARIANT& v) { v.bVal = 200; }),
      Variant(u""),
      Variant(std::u16string_view(u"with\0nul", 8)),
      Variant(u"Z\u00fcrich"),          // every unit below 0x100
      Variant(u"\u20ac 5 \U0001F4B6"),  // units above it, a surrogate pair
      Variant::Ref(&no_text),           // a null BSTR through BYREF
      array,
  };
  ComPtr<_KeyedRecord> record = records::NewKeyedRecord();
  for (std::size_t i = 0; i < values.size(); ++i) {
    records::SetValue(record.Get(), u"K" + com::Utf8ToUtf16(std::to_string(i)), values[i]);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    Variant expected;
    ASSERT_EQ(VariantCopyInd(expected.put(), &values[i].Raw()), S_OK);
    Variant got = records::GetValue(record.Get(), u"K" + com::Utf8ToUtf16(std::to_string(i)));
    ASSERT_EQ(got.Type(), expected.Type());
    if (got.Type() == VT_BSTR) {
      EXPECT_EQ(got.Raw().bstrVal == nullptr, expected.Raw().bstrVal == nullptr);
      EXPECT_EQ(com::View(got.Raw().bstrVal), com::View(expected.Raw().bstrVal));
    } else if (got.Type() == (VT_ARRAY | VT_VARIANT)) {
      EXPECT_NE(got.Raw().parray, array.Raw().parray);  // a copy of its own
    } else {
      EXPECT_EQ(std::memcmp(&got.Raw().llVal, &expected.Raw().llVal, 8), 0);
    }
  }
  // A type the platform does not know is refused and leaves the record as it was.
  Variant unknown;
  unknown.Raw().vt = 0x7f;
  com::Bstr key(u"FOdd");
  EXPECT_EQ(record->SetValue(key.Get(), &unknown.Raw()), DISP_E_BADVARTYPE);
  unknown.Raw().vt = VT_EMPTY;
  EXPECT_FALSE(records::Exists(record.Get(), u"FOdd"));
  EXPECT_EQ(records::Keys(record.Get()).size(), values.size());
}

// Texts replaced by longer and shorter ones, of one byte a unit and of two, keys removed and
// added between them: every value stays the last one given under its key, however the record
// packs its texts.
TEST_F(RecordsTest, TextsReplacedAndRemovedKeepTheOthersIntact) {
  ComPtr<_KeyedRecord> record = records::NewKeyedRecord();
  std::map<std::u16string, std::u16string> expected;
  for (int round = 0; round < 40; ++round) {
    const std::u16string key = u"F" + com::Utf8ToUtf16(std::to_string(round % 7));
    const char16_t fill = round % 3 == 0 ? u'\u0416' : static_cast<char16_t>(u'a' + round % 26);
    const std::u16string text(static_cast<std::size_t>((round * 37) % 300), fill);
    records::SetValue(record.Get(), key, Variant(std::u16string_view(text)));
    expected[key] = text;
    if (round % 9 == 8) {
      const std::u16string gone = u"F" + com::Utf8ToUtf16(std::to_string(round % 5));
      com::Check(record->Remove(com::Bstr(gone).Get()));
      expected.erase(gone);
    }
    for (const auto& [k, v] : expected) {
      ASSERT_EQ(Text(records::GetValue(record.Get(), k)), v) << "round " << round;
    }
  }
  EXPECT_EQ(records::Keys(record.Get()).size(), expected.size());
}

TEST_F(RecordsTest, ValuesMayBeObjectsAndAreKeptAlive) {
  ComPtr<_KeyedRecord> header = records::NewKeyedRecord();
  ComPtr<_RecordVector> entries = records::NewRecordVector();
  records::Add(entries.Get(), Variant(static_cast<IDispatch*>(records::NewKeyedRecord().Get())));
  records::SetValue(header.Get(), u"Entry", Variant(static_cast<IDispatch*>(entries.Get())));
  _RecordVector* raw = entries.Get();
  entries.Reset();  // the record holds its own reference

  Variant entry = records::GetValue(header.Get(), u"Entry");
  ASSERT_EQ(entry.Type(), VT_DISPATCH);
  ComPtr<_RecordVector> again = com::ObjectAs<_RecordVector>(entry.Raw());
  EXPECT_EQ(again.Get(), raw);
  EXPECT_EQ(records::Count(again.Get()), 1);
  EXPECT_EQ(records::RecordsOf(again.Get()).size(), 1u);
}

TEST_F(RecordsTest, RecordVectorAddsInOrderAndIndexesFromZero) {
  ComPtr<_RecordVector> vector = records::NewRecordVector();
  std::vector<ComPtr<_KeyedRecord>> made;
  for (LONG i = 0; i < 3; ++i) {
    made.push_back(records::NewKeyedRecord());
    records::SetValue(made.back().Get(), u"FID", i * 10);
    EXPECT_EQ(records::Add(vector.Get(), Variant(static_cast<IDispatch*>(made.back().Get()))),
              i + 1);
  }
  made.clear();  // the vector keeps its own references
  EXPECT_EQ(records::Count(vector.Get()), 3);

  for (LONG i = 0; i < 3; ++i) {
    ComPtr<_KeyedRecord> record = com::ObjectAs<_KeyedRecord>(records::Item(vector.Get(), i).Raw());
    EXPECT_EQ(records::GetValue(record.Get(), u"FID").Raw().lVal, i * 10);
  }
  for (LONG bad : {-1, 3}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Failure([&] { records::Item(vector.Get(), bad); }), DISP_E_BADINDEX);
  }
}

// A vector's items as a late-bound client's `For Each item` takes them: Nothing goes on as a
// null record (failing only where it is used), anything else that is not a record stops the
// walk; the strict list of records refuses Nothing too.
TEST_F(RecordsTest, EachRecordOfAVectorIsTakenAsAClientTakesIt) {
  ComPtr<_KeyedRecord> record = records::Record({{u"FID", Variant(LONG{7})}});
  ComPtr<_RecordVector> vector = records::Vector({record, nullptr});
  std::vector<_KeyedRecord*> seen;
  records::ForEachRecord(vector.Get(), [&](_KeyedRecord* item) { seen.push_back(item); });
  EXPECT_EQ(seen, (std::vector<_KeyedRecord*>{record.Get(), nullptr}));
  EXPECT_EQ(Failure([&] { records::GetValue(seen[1], u"FID"); }), CTL_E_OBJECTNOTSET);
  EXPECT_EQ(Failure([&] { records::RecordsOf(vector.Get()); }), CTL_E_TYPEMISMATCH);

  for (Variant other :
       {Variant(LONG{5}), Variant(), Variant(static_cast<IDispatch*>(vector.Get()))}) {
    ComPtr<_RecordVector> mixed = records::Vector({record});
    records::Add(mixed.Get(), other);
    int reached = 0;
    EXPECT_EQ(
        Failure([&] { records::ForEachRecord(mixed.Get(), [&](_KeyedRecord*) { ++reached; }); }),
        CTL_E_TYPEMISMATCH);
    EXPECT_EQ(reached, 1);  // the record before it
  }
}

// A record of another implementation: the records' contract and nothing more, here by
// passing each call on to one of this library's records.
class ContractOnlyRecord final : public com::Dispatch<ContractOnlyRecord, _KeyedRecord> {
 public:
  explicit ContractOnlyRecord(ComPtr<_KeyedRecord> inner) : inner_(std::move(inner)) {}
  HRESULT STDMETHODCALLTYPE GetValue(BSTR key, VARIANT* value) override {
    return inner_->GetValue(key, value);
  }
  HRESULT STDMETHODCALLTYPE SetValue(BSTR key, VARIANT* value) override {
    return inner_->SetValue(key, value);
  }
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override { return inner_->get_Count(count); }
  HRESULT STDMETHODCALLTYPE Exists(BSTR key, VARIANT_BOOL* exists) override {
    return inner_->Exists(key, exists);
  }
  HRESULT STDMETHODCALLTYPE Remove(BSTR key) override { return inner_->Remove(key); }
  HRESULT STDMETHODCALLTYPE Keys(IDispatch** keys) override { return inner_->Keys(keys); }

 private:
  ComPtr<_KeyedRecord> inner_;
};

// The keys as the record gave them, each with its value, in the record's order: from this
// library's records in one call (also past what fits on the stack), from any other record
// through the contract's calls.
TEST_F(RecordsTest, FieldsAreTheKeysInOrderWithTheirValues) {
  for (std::size_t size : {0u, 2u, 40u}) {
    std::vector<std::pair<std::u16string, Variant>> values;
    ComPtr<_KeyedRecord> ours = records::NewKeyedRecord();
    for (std::size_t i = 0; i < size; ++i) {
      std::u16string number = com::Utf8ToUtf16(std::to_string(i));
      values.push_back({u"F" + number, i % 2 ? Variant(LONG(i)) : Variant(u"v" + number)});
      records::SetValue(ours, values.back().first, values.back().second);
    }
    ComPtr<_KeyedRecord> other = ComPtr<_KeyedRecord>(ContractOnlyRecord::Make(ours).Get());
    ASSERT_TRUE(ours.TryAs<_KeyedRecordFields>());
    ASSERT_FALSE(other.TryAs<_KeyedRecordFields>());
    for (_KeyedRecord* record : {ours.Get(), other.Get()}) {
      SCOPED_TRACE(testing::Message() << size << (record == ours.Get() ? " ours" : " other"));
      std::vector<records::Field> fields = records::Fields(record);
      ASSERT_EQ(fields.size(), size);
      for (std::size_t i = 0; i < size; ++i) {
        EXPECT_EQ(fields[i].key.View(), values[i].first);
        EXPECT_EQ(com::ToText(fields[i].value.Raw()), com::ToText(values[i].second.Raw()));
        EXPECT_EQ(fields[i].value.Type(), values[i].second.Type());
      }
    }
  }
  EXPECT_EQ(Failure([&] { records::Fields(nullptr); }), CTL_E_OBJECTNOTSET);
}

TEST_F(RecordsTest, EnumeratorWalksASnapshotInOrder) {
  ComPtr<_RecordVector> vector = records::NewRecordVector();
  for (LONG i = 1; i <= 4; ++i) records::Add(vector.Get(), Variant(i));
  ComPtr<IEnumVARIANT> items = records::Enumerate(vector.Get());
  records::Add(vector.Get(), Variant(LONG{5}));  // not in the snapshot

  Variant batch[3];
  ULONG fetched = 0;
  EXPECT_EQ(items->Next(3, &batch[0].Raw(), &fetched), S_OK);
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(batch[2].Raw().lVal, 3);

  ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(items->Clone(clone.put()), S_OK);  // keeps the position

  // Fewer left than asked for: S_FALSE with what there was.
  EXPECT_EQ(items->Next(3, &batch[0].Raw(), &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(batch[0].Raw().lVal, 4);
  EXPECT_EQ(items->Next(1, &batch[0].Raw(), nullptr), S_FALSE);

  Variant one;
  EXPECT_EQ(clone->Next(1, one.put(), nullptr), S_OK);
  EXPECT_EQ(one.Raw().lVal, 4);
  EXPECT_EQ(clone->Reset(), S_OK);
  EXPECT_EQ(clone->Skip(2), S_OK);
  EXPECT_EQ(clone->Next(1, one.put(), &fetched), S_OK);
  EXPECT_EQ(one.Raw().lVal, 3);
  EXPECT_EQ(clone->Skip(5), S_FALSE);

  // A new enumerator sees the item added since.
  std::vector<LONG> seen;
  records::ForEach(vector.Get(), [&](const Variant& item) { seen.push_back(item.Raw().lVal); });
  EXPECT_EQ(seen, (std::vector<LONG>{1, 2, 3, 4, 5}));
}

TEST_F(RecordsTest, LateBoundCallsByName) {
  ComPtr<IDispatch> record = com::CreateObject(u"Records.KeyedRecord");
  com::CallMethod(record.Get(), u"SetValue", u"FName", u"Rent");
  com::CallMethod(record.Get(), u"setvalue", u"FID", LONG{3});  // names are case-insensitive
  EXPECT_EQ(Text(com::CallMethod(record.Get(), u"GetValue", u"FName")), u"Rent");
  EXPECT_EQ(com::CallMethod(record.Get(), u"Count").Raw().lVal, 2);
  EXPECT_EQ(com::CallMethod(record.Get(), u"Exists", u"FID").Raw().boolVal, VARIANT_TRUE);
  EXPECT_TRUE(com::CallMethod(record.Get(), u"GetValue", u"FNone").IsEmpty());

  // The record passes as an IDispatch argument by reference and is stored as the object.
  ComPtr<IDispatch> vector = com::CreateObject(u"Records.RecordVector");
  IDispatch* by_ref = record.Get();
  EXPECT_EQ(com::CallMethod(vector.Get(), u"Add", Variant::Ref(&by_ref)).Raw().lVal, 1);
  ComPtr<IDispatch> holder = com::CreateObject(u"Records.KeyedRecord");
  com::CallMethod(holder.Get(), u"SetValue", u"Head", Variant::Ref(&by_ref));
  Variant head = com::CallMethod(holder.Get(), u"GetValue", u"Head");
  ASSERT_EQ(head.Type(), VT_DISPATCH);
  EXPECT_EQ(com::ObjectAs<IDispatch>(head.Raw()).Get(), record.Get());

  Variant item = com::CallMethod(vector.Get(), u"Item", LONG{0});
  ASSERT_EQ(item.Type(), VT_DISPATCH);
  EXPECT_EQ(Text(com::CallMethod(item.Raw().pdispVal, u"GetValue", u"FName")), u"Rent");
  EXPECT_EQ(Failure([&] { com::CallMethod(vector.Get(), u"Item", LONG{1}); }), DISP_E_BADINDEX);

  ComPtr<IDispatch> keys = com::ObjectAs<IDispatch>(com::CallMethod(record.Get(), u"Keys").Raw());
  EXPECT_EQ(Text(com::CallMethod(keys.Get(), u"Item", LONG{1})), u"FID");
}

TEST_F(RecordsTest, CollectionMembersHaveTheStandardDispatchIds) {
  ComPtr<IDispatch> vector = com::CreateObject(u"Records.RecordVector");
  com::CallMethod(vector.Get(), u"Add", u"only");
  std::u16string item = u"Item", new_enum = u"_NewEnum";
  LPOLESTR names[1] = {item.data()};
  DISPID id = 0;
  ASSERT_EQ(vector->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, DISPID_VALUE);
  names[0] = new_enum.data();
  ASSERT_EQ(vector->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, DISPID_NEWENUM);

  // "For Each" asks for DISPID_NEWENUM as a property.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  Variant result;
  ASSERT_EQ(vector->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                           &none, result.put(), nullptr, nullptr),
            S_OK);
  ComPtr<IEnumVARIANT> items = com::ObjectAs<IEnumVARIANT>(result.Raw());
  ASSERT_TRUE(items);
  Variant first;
  EXPECT_EQ(items->Next(1, first.put(), nullptr), S_OK);
  EXPECT_EQ(Text(first), u"only");
}

TEST_F(RecordsTest, ACallFromAForeignThreadIsRefused) {
  ComPtr<_KeyedRecord> record = records::NewKeyedRecord();
  ComPtr<_RecordVector> vector = records::NewRecordVector();
  HRESULT from_record = S_OK, from_vector = S_OK, from_fields = S_OK;
  std::thread([&] {
    com::Bstr key(u"FID");
    Variant value(LONG{1});
    from_record = record->SetValue(key.Get(), &value.Raw());
    LONG count = 0;
    from_vector = vector->get_Count(&count);
    ULONG fields = 0;
    from_fields = record.TryAs<_KeyedRecordFields>()->GetFields(0, nullptr, nullptr, &fields);
  }).join();
  EXPECT_EQ(from_record, RPC_E_WRONG_THREAD);
  EXPECT_EQ(from_fields, RPC_E_WRONG_THREAD);
  EXPECT_EQ(from_vector, RPC_E_WRONG_THREAD);
  EXPECT_FALSE(records::Exists(record.Get(), u"FID"));
}

}  // namespace
