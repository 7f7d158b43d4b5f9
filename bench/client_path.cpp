/*
 * Drives the data object the way a client program does: builds records from plain templates, calls
 * methods by name and unpacks what comes back. The constructor creates the object and the
 * properties string once, and each call passes that same string as its first argument. Records is
 * separate from Save, so a caller can build the records outside the time it measures.
 */
#include "bench/client_path.h"

#include "platform/ado/recordset.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "records/records.h"

namespace bench {
namespace {

com::Variant Text(const std::string& utf8) {
  return com::Variant(std::u16string_view(com::Utf8ToUtf16(utf8)));
}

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

// The braces keep the semicolons inside the connection string from ending its value, so UserID is
// still read as a key of its own.
Client::Client(const std::u16string& connect_string)
    : properties_(u"ConnectString={" + connect_string + u"};UserID=" +
                  com::Utf8ToUtf16(std::to_string(kUserId))),
      object_(com::CreateObject(u"Parvolin.DataObject")) {}

com::ComPtr<_KeyedRecord> Client::Records(const PlainTemplate& t) {
  auto entries = records::NewRecordVector();
  // Entries are added in the order of t.entries, and each keeps its own line number in FEntryID.
  for (const PlainEntry& e : t.entries)
    records::Add(entries.Get(), com::Variant(static_cast<IDispatch*>(EntryRecord(e).Get())));
  auto header = records::NewKeyedRecord();
  records::SetValue(header.Get(), u"FID", com::Variant(LONG{-1}));
  records::SetValue(header.Get(), u"FParentID", com::Variant(LONG{kSaveClass}));
  records::SetValue(header.Get(), u"FNumber", Text(t.number));
  records::SetValue(header.Get(), u"FName", Text(t.name));
  records::SetValue(header.Get(), u"FVoucherID", com::Variant(LONG{t.voucher}));
  records::SetValue(header.Get(), u"FBillerID", com::Variant(LONG{-1}));
  records::SetValue(header.Get(), u"Entry", com::Variant(static_cast<IDispatch*>(entries.Get())));
  return header;
}

com::Variant Client::Call(std::u16string_view method, com::Variant argument) {
  return com::CallMethod(object_.Get(), method, properties_, std::move(argument));
}

LONG Client::Save(_KeyedRecord* datas) {
  return com::ToLong(Call(u"SaveTemplate", com::Variant(static_cast<IDispatch*>(datas))).Raw());
}

// Counts the rows by walking the recordset, fetching every column of each one so that the cost of
// reading the values is included.
long Client::ReadHeadersToEnd(int class_id) {
  com::Variant answer = Call(u"GetTplData", com::Variant(LONG{class_id}));
  auto recordset = com::ObjectAs<_Recordset>(answer.Raw());
  com::ComPtr<Fields> fields;
  com::Check(recordset->get_Fields(fields.put()));
  LONG count = 0;
  com::Check(fields->get_Count(&count));
  // The Field objects are looked up once, before the loop: a Field shows the value of the
  // recordset's current row, so the same objects serve after each MoveNext.
  std::vector<com::ComPtr<Field>> columns(count);
  for (LONG i = 0; i < count; ++i)
    com::Check(fields->get_Item(com::Variant(i).Raw(), columns[i].put()));
  long rows = 0;
  com::Variant value;
  for (;;) {
    VARIANT_BOOL eof = VARIANT_TRUE;
    com::Check(recordset->get_EOF(&eof));
    if (eof) break;
    // Each value overwrites the one before it; only the fetching matters here, and a failed fetch
    // throws.
    for (auto& field : columns) com::Check(field->get_Value(value.put()));
    com::Check(recordset->MoveNext());
    ++rows;
  }
  return rows;
}

com::ComPtr<_RecordVector> Client::GetAllItems() {
  com::Variant answer = com::CallMethod(object_.Get(), u"GetAllItems", properties_);
  return com::ObjectAs<_RecordVector>(answer.Raw());
}

long Client::ItemClassCount(LONG account) {
  // The argument goes by reference, so the variant points at this local copy, which must outlive
  // the call; a write through it would not reach the caller's variable.
  LONG id = account;
  com::Variant answer = Call(u"GetItemClass", com::Variant::Ref(&id));
  return records::Count(com::ObjectAs<_RecordVector>(answer.Raw()).Get());
}

}  // namespace bench
