// The template save. The steps follow the order in which the data tier sees them: the checks,
// the identifier or the delete of the stored header, the date, the header insert, then one
// insert per entry. Nothing is undone here: a failure leaves the rollback to the abort vote.
#include "parvolin/contracts/datatier.h"
#include "parvolin/frame/MData.h"
#include "parvolin/templates/templates.h"
#include "platform/com/activation.h"
#include "records/records.h"

namespace parvolin::templates {
namespace {

using com::CallMethod;
using com::ComPtr;
using com::Variant;
using contracts::TierCall;
using records::GetValue;
using records::SetValue;
namespace method = contracts::method;
namespace progid = contracts::progid;

constexpr std::u16string_view kHeaderTable = u"QXVoucherTpl";
constexpr std::u16string_view kEntryTable = u"QXVoucherTplEntry";

// Passes `record` by reference to an Insert, as an object variable the callee may change. On
// return the variable must hold a KeyedRecord or nothing; it is then dropped.
void InsertByReference(const ComPtr<IDispatch>& store, std::u16string_view sProsString,
                       _KeyedRecord* record) {
  ComPtr<IDispatch> variable(record);
  TierCall(store, method::kInsert, sProsString, Variant::Ref(variable.Address()));
  if (variable && !variable.TryAs<_KeyedRecord>()) com::Throw(CTL_E_TYPEMISMATCH);
}

// The vector under "Entry": an object is required here; a null one fails at the loop.
ComPtr<_RecordVector> EntryVector(_KeyedRecord* Datas) {
  Variant entry = GetValue(Datas, u"Entry");
  VARTYPE vt = com::Deref(entry.Raw()).vt;
  if (vt != VT_DISPATCH && vt != VT_UNKNOWN) com::Throw(CTL_E_TYPEMISMATCH);
  return com::ObjectAs<_RecordVector>(entry.Raw());
}

// An entry is new when its FID reads as the text "-1" or as the empty text; both comparisons
// are made, and a Null makes both Null, which counts as not new.
bool IsNewEntry(_KeyedRecord* entry) {
  Variant first = GetValue(entry, u"FID");
  Variant second = GetValue(entry, u"FID");
  com::Tri minus_one = com::EqualsText(first.Raw(), u"-1");
  com::Tri empty = com::EqualsText(second.Raw(), u"");
  return minus_one == com::Tri::True || empty == com::Tri::True;
}

LONG IssueId(const ComPtr<IDispatch>& issuer, std::u16string_view sProsString,
             std::u16string_view table) {
  return com::ToLong(TierCall(issuer, method::kGetMaxID, sProsString, table).Raw());
}

}  // namespace

LONG SaveTemplate(std::u16string_view sProsString, _KeyedRecord* Datas) {
  ComPtr<_KeyedRecord> header = records::NewKeyedRecord();
  SetValue(header, u"FParentID", GetValue(Datas, u"FParentID"));
  SetValue(header, u"FID", GetValue(Datas, u"FID"));

  {
    ComPtr<IDispatch> store = com::CreateObject(progid::kHeadStore);
    // Each argument is read just before its call, in the order the call takes them.
    Variant number = GetValue(Datas, u"FNumber");
    Variant parent = GetValue(Datas, u"FParentID");
    Variant fid = GetValue(header, u"FID");
    TierCall(store, method::kCheckNumber, sProsString, number, parent, fid);
    Variant name = GetValue(Datas, u"FName");
    parent = GetValue(Datas, u"FParentID");
    fid = GetValue(header, u"FID");
    TierCall(store, method::kCheckName, sProsString, name, parent, fid);
  }

  LONG work_id = com::ToLong(GetValue(header, u"FID").Raw());
  ComPtr<IDispatch> component = com::CreateObject(progid::kIdIssuer);
  if (com::EqualsNumber(GetValue(header, u"FID").Raw(), -1) == com::Tri::True) {
    work_id = IssueId(component, sProsString, kHeaderTable);
    SetValue(header, u"FID", Variant(work_id));
  } else {
    // The store is created before the issuer it replaces is released.
    component = com::CreateObject(progid::kHeadStore);
    TierCall(component, method::kDelete, sProsString, Variant::Ref(&work_id));
  }
  component.Reset();

  const LONG header_id = com::ToLong(GetValue(header, u"FID").Raw());
  SetValue(header, u"FName", GetValue(Datas, u"FName"));
  SetValue(header, u"FDate",
           TierCall(com::CreateObject(progid::kClock), method::kCurrentDate, sProsString));
  SetValue(header, u"FNumber", GetValue(Datas, u"FNumber"));
  SetValue(header, u"FVoucherID", GetValue(Datas, u"FVoucherID"));

  // An immediate-if: both values are worked out before the choice, so a failing user id fails
  // every save.
  Variant biller_test = GetValue(Datas, u"FBillerID");
  LONG user_id = MData::GetUserID(sProsString);
  Variant biller_given = GetValue(Datas, u"FBillerID");
  bool use_user = com::EqualsNumber(biller_test.Raw(), -1) == com::Tri::True;
  SetValue(header, u"FBillerID", use_user ? Variant(user_id) : std::move(biller_given));

  {
    ComPtr<IDispatch> store = com::CreateObject(progid::kHeadStore);
    InsertByReference(store, sProsString, header.Get());
    header.Reset();  // as soon as the Insert returns, before the store
  }

  ComPtr<_RecordVector> entries = EntryVector(Datas);
  ComPtr<IDispatch> issuer = com::CreateObject(progid::kIdIssuer);
  ComPtr<IDispatch> lines = com::CreateObject(progid::kLineStore);
  records::ForEachRecord(entries.Get(), [&](_KeyedRecord* entry) {
    SetValue(entry, u"FParentID", Variant(header_id));
    if (IsNewEntry(entry))
      SetValue(entry, u"FID", Variant(IssueId(issuer, sProsString, kEntryTable)));
    InsertByReference(lines, sProsString, entry);
  });
  // The release order is part of the contract: the issuer, then the line store.
  issuer.Reset();
  lines.Reset();
  return header_id;
}

}  // namespace parvolin::templates
