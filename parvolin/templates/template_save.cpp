// The template save. The steps follow the order in which the data tier sees them: the checks,
// the identifier or the delete of the stored header, the date, the header insert, then one
// insert per entry. Nothing is undone here: a failure leaves the rollback to the abort vote.
#include "parvolin/contracts/datatier.h"
#include "parvolin/contracts/records.h"
#include "parvolin/frame/MData.h"
#include "parvolin/templates/templates.h"
#include "platform/com/activation.h"

namespace parvolin::templates {
namespace {

using com::CallMethod;
using com::ComPtr;
using com::Variant;
using contracts::GetValue;
using contracts::SetValue;
namespace method = contracts::method;
namespace progid = contracts::progid;

constexpr std::u16string_view kHeaderTable = u"QXVoucherTpl";
constexpr std::u16string_view kEntryTable = u"QXVoucherTplEntry";

// Passes `record` by reference to an Insert, as an object variable the callee may change. On
// return the variable must hold a KeyedRecord or nothing; it is then dropped.
void InsertByReference(IDispatch* store, std::u16string_view sProsString, _KeyedRecord* record) {
  std::u16string connect = MData::GetConnectString(sProsString);
  IDispatch* variable = record;
  if (variable) variable->AddRef();
  Variant argument = Variant::Ref(&variable);
  try {
    CallMethod(store, method::kInsert, connect, argument);
  } catch (...) {
    if (variable) variable->Release();
    throw;
  }
  ComPtr<IDispatch> returned = ComPtr<IDispatch>::Adopt(variable);
  if (returned && !returned.TryAs<_KeyedRecord>()) com::Throw(CTL_E_TYPEMISMATCH);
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

LONG IssueId(IDispatch* issuer, std::u16string_view sProsString, std::u16string_view table) {
  std::u16string connect = MData::GetConnectString(sProsString);
  return com::ToLong(CallMethod(issuer, method::kGetMaxID, connect, table).Raw());
}

}  // namespace

LONG SaveTemplate(std::u16string_view sProsString, _KeyedRecord* Datas) {
  ComPtr<_KeyedRecord> header = contracts::NewKeyedRecord();
  SetValue(header.Get(), u"FParentID", GetValue(Datas, u"FParentID"));
  SetValue(header.Get(), u"FID", GetValue(Datas, u"FID"));

  {
    ComPtr<IDispatch> store = com::CreateObject(progid::kHeadStore);
    std::u16string connect = MData::GetConnectString(sProsString);
    Variant number = GetValue(Datas, u"FNumber");
    Variant parent = GetValue(Datas, u"FParentID");
    Variant fid = GetValue(header.Get(), u"FID");
    CallMethod(store.Get(), method::kCheckNumber, connect, number, parent, fid);
    connect = MData::GetConnectString(sProsString);
    Variant name = GetValue(Datas, u"FName");
    parent = GetValue(Datas, u"FParentID");
    fid = GetValue(header.Get(), u"FID");
    CallMethod(store.Get(), method::kCheckName, connect, name, parent, fid);
  }

  LONG work_id = com::ToLong(GetValue(header.Get(), u"FID").Raw());
  ComPtr<IDispatch> component = com::CreateObject(progid::kIdIssuer);
  if (com::EqualsNumber(GetValue(header.Get(), u"FID").Raw(), -1) == com::Tri::True) {
    work_id = IssueId(component.Get(), sProsString, kHeaderTable);
    SetValue(header.Get(), u"FID", Variant(work_id));
    component.Reset();
  } else {
    component = com::CreateObject(progid::kHeadStore);
    std::u16string connect = MData::GetConnectString(sProsString);
    CallMethod(component.Get(), method::kDelete, connect, Variant::Ref(&work_id));
    component.Reset();
  }

  const LONG header_id = com::ToLong(GetValue(header.Get(), u"FID").Raw());
  SetValue(header.Get(), u"FName", GetValue(Datas, u"FName"));
  {
    ComPtr<IDispatch> clock = com::CreateObject(progid::kClock);
    std::u16string connect = MData::GetConnectString(sProsString);
    SetValue(header.Get(), u"FDate", CallMethod(clock.Get(), method::kCurrentDate, connect));
  }
  SetValue(header.Get(), u"FNumber", GetValue(Datas, u"FNumber"));
  SetValue(header.Get(), u"FVoucherID", GetValue(Datas, u"FVoucherID"));

  // An immediate-if: both values are worked out before the choice, so a failing user id fails
  // every save.
  Variant biller_test = GetValue(Datas, u"FBillerID");
  LONG user_id = MData::GetUserID(sProsString);
  Variant biller_given = GetValue(Datas, u"FBillerID");
  bool use_user = com::EqualsNumber(biller_test.Raw(), -1) == com::Tri::True;
  SetValue(header.Get(), u"FBillerID", use_user ? Variant(user_id) : std::move(biller_given));

  {
    ComPtr<IDispatch> store = com::CreateObject(progid::kHeadStore);
    InsertByReference(store.Get(), sProsString, header.Get());
    header.Reset();
  }

  ComPtr<_RecordVector> entries = EntryVector(Datas);
  ComPtr<IDispatch> issuer = com::CreateObject(progid::kIdIssuer);
  ComPtr<IDispatch> lines = com::CreateObject(progid::kLineStore);
  contracts::ForEachRecord(entries.Get(), [&](_KeyedRecord* entry) {
    SetValue(entry, u"FParentID", Variant(header_id));
    if (IsNewEntry(entry))
      SetValue(entry, u"FID", Variant(IssueId(issuer.Get(), sProsString, kEntryTable)));
    InsertByReference(lines.Get(), sProsString, entry);
  });
  issuer.Reset();
  lines.Reset();
  return header_id;
}

}  // namespace parvolin::templates
