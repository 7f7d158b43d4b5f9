/*
 * Plays the part of a client of the data component: plain templates become nested records,
 * late-bound calls carry them to the object, and the answers come back as counts or plain rows.
 * Each call passes the same properties string, built once in the constructor, as its first
 * argument. Headers and Items convert their values to the row types the handwritten reads return,
 * so that the benchmarks can compare the two, while ReadHeadersToEnd only fetches values and
 * counts rows. The benchmarks enter a COM apartment on a thread before making a Client there.
 */
#include "bench/client_path.h"

#include "platform/ado/recordset.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/calendar.h"
#include "records/records.h"

namespace bench {
namespace {

com::Variant Text(const std::string& utf8) {
  // The view points into a temporary that lasts only to the end of this statement, so the text has
  // to be taken over while the Variant is being built.
  return com::Variant(std::u16string_view(com::Utf8ToUtf16(utf8)));
}

// FID is a constant -1 rather than something taken from the entry. The braces in LONG{...} make
// the compiler reject a field type that would narrow.
com::ComPtr<_KeyedRecord> EntryRecord(const PlainEntry& e) {
  auto record = records::NewKeyedRecord();
  records::SetValue(record.Get(), u"FID", com::Variant(LONG{-1}));
  records::SetValue(record.Get(), u"FEntryID", com::Variant(LONG{e.line}));
  records::SetValue(record.Get(), u"FExplanation", Text(e.explanation));
  records::SetValue(record.Get(), u"FAccountID", com::Variant(LONG{e.account}));
  records::SetValue(record.Get(), u"FDC", com::Variant(LONG{e.dc}));
  records::SetValue(record.Get(), u"FAmountExp", Text(e.amount_exp));
  records::SetValue(record.Get(), u"FCurrencyID", com::Variant(LONG{e.currency}));
  return record;
}

}  // namespace

// The braces keep the semicolons inside the connection string apart from those that separate
// properties, as in ConnectString={Data Source=a.db;Synchronous=NORMAL};UserID=...
Client::Client(const std::u16string& connect_string)
    : properties_(u"ConnectString={" + connect_string + u"};UserID=" +
                  com::Utf8ToUtf16(std::to_string(kUserId))),
      object_(com::CreateObject(u"Parvolin.DataObject")) {}

// Needs no Client, which lets the benchmarks build the records outside the timed part of a save.
com::ComPtr<_KeyedRecord> Client::Records(const PlainTemplate& t) {
  auto entries = records::NewRecordVector();
  // The temporary record lives until Add returns. The cast to IDispatch makes the Variant carry an
  // object.
  for (const PlainEntry& e : t.entries)
    records::Add(entries.Get(), com::Variant(static_cast<IDispatch*>(EntryRecord(e).Get())));
  auto header = records::NewKeyedRecord();
  records::SetValue(header.Get(), u"FID", com::Variant(LONG{-1}));
  records::SetValue(header.Get(), u"FParentID", com::Variant(LONG{kSaveClass}));
  records::SetValue(header.Get(), u"FNumber", Text(t.number));
  records::SetValue(header.Get(), u"FName", Text(t.name));
  records::SetValue(header.Get(), u"FVoucherID", com::Variant(LONG{t.voucher}));
  records::SetValue(header.Get(), u"FBillerID", com::Variant(LONG{-1}));
  // The entries travel inside the header under "Entry", so a save needs just one object argument.
  records::SetValue(header.Get(), u"Entry", com::Variant(static_cast<IDispatch*>(entries.Get())));
  return header;
}

com::Variant Client::Call(std::u16string_view method, com::Variant argument) {
  return com::CallMethod(object_.Get(), method, properties_, std::move(argument));
}

LONG Client::Save(_KeyedRecord* datas) {
  return com::ToLong(Call(u"SaveTemplate", com::Variant(static_cast<IDispatch*>(datas))).Raw());
}

// Reads every column of every row and drops the values, so the cost of fetching them is part of
// the measurement.
long Client::ReadHeadersToEnd(int class_id) {
  com::Variant answer = Call(u"GetTplData", com::Variant(LONG{class_id}));
  auto recordset = com::ObjectAs<_Recordset>(answer.Raw());
  com::ComPtr<Fields> fields;
  com::Check(recordset->get_Fields(fields.put()));
  LONG count = 0;
  com::Check(fields->get_Count(&count));
  // Field objects are looked up once and kept, since an ADO Field gives the value of whichever row
  // is current. Only get_Value is then repeated per row.
  std::vector<com::ComPtr<Field>> columns(count);
  for (LONG i = 0; i < count; ++i)
    com::Check(fields->get_Item(com::Variant(i).Raw(), columns[i].put()));
  long rows = 0;
  com::Variant value;
  for (;;) {
    VARIANT_BOOL eof = VARIANT_TRUE;
    // End of data is tested before the first read, so an empty recordset gives 0 and no field is
    // read without a current row.
    com::Check(recordset->get_EOF(&eof));
    if (eof) break;
    for (auto& field : columns) com::Check(field->get_Value(value.put()));
    com::Check(recordset->MoveNext());
    ++rows;
  }
  return rows;
}

namespace {

std::string Utf8Of(const com::Variant& value) {
  return com::Utf16ToUtf8(com::ToText(value.Raw()));
}

}  // namespace

std::vector<HeaderRow> Client::Headers(int class_id) {
  com::Variant answer = Call(u"GetTplData", com::Variant(LONG{class_id}));
  auto recordset = com::ObjectAs<_Recordset>(answer.Raw());
  com::ComPtr<Fields> fields;
  com::Check(recordset->get_Fields(fields.put()));
  // Finds columns by name, so the result does not depend on their order in the recordset. The
  // lookups happen once, before the loop.
  auto field = [&](const char16_t* name) {
    com::ComPtr<Field> f;
    com::Check(fields->get_Item(com::Variant(name).Raw(), f.put()));
    return f;
  };
  auto fid = field(u"FID"), parent = field(u"FParentID"), number = field(u"FNumber"),
       name = field(u"FName"), date = field(u"FDate"), voucher = field(u"FVoucherID"),
       biller = field(u"FBillerID");
  auto value = [](const com::ComPtr<Field>& f) {
    com::Variant v;
    com::Check(f->get_Value(v.put()));
    return v;
  };
  std::vector<HeaderRow> rows;
  for (;;) {
    VARIANT_BOOL eof = VARIANT_TRUE;
    com::Check(recordset->get_EOF(&eof));
    if (eof) break;
    com::Variant when = value(date);
    // FDate may arrive as a COM date or as something else, such as text. A VT_DATE is formatted by
    // IsoDateText and other types go through the general text conversion, so HeaderRow holds a
    // string either way.
    rows.push_back({com::ToLong(value(fid).Raw()), com::ToLong(value(parent).Raw()),
                    Utf8Of(value(number)), Utf8Of(value(name)),
                    when.Type() == VT_DATE ? com::IsoDateText(when.Raw().date) : Utf8Of(when),
                    com::ToLong(value(voucher).Raw()), com::ToLong(value(biller).Raw())});
    com::Check(recordset->MoveNext());
  }
  return rows;
}

std::vector<ItemRow> Client::Items() {
  std::vector<ItemRow> rows;
  // The vector returned by GetAllItems is a temporary that survives until ForEachRecord has
  // finished, so the raw pointer stays valid throughout the walk.
  records::ForEachRecord(GetAllItems().Get(), [&](_KeyedRecord* record) {
    rows.push_back({com::ToLong(records::GetValue(record, u"FItemID").Raw()),
                    com::ToLong(records::GetValue(record, u"FItemClassID").Raw()),
                    Utf8Of(records::GetValue(record, u"FNumber")),
                    Utf8Of(records::GetValue(record, u"FName"))});
  });
  return rows;
}

com::ComPtr<_RecordVector> Client::GetAllItems() {
  // Goes around Call because this method takes the properties string and no second argument.
  com::Variant answer = com::CallMethod(object_.Get(), u"GetAllItems", properties_);
  return com::ObjectAs<_RecordVector>(answer.Raw());
}

long Client::ItemClassCount(LONG account) {
  LONG id = account;
  // The account is passed by reference: the Variant points at id, which must therefore outlive the
  // call.
  com::Variant answer = Call(u"GetItemClass", com::Variant::Ref(&id));
  return records::Count(com::ObjectAs<_RecordVector>(answer.Raw()).Get());
}

}  // namespace bench
