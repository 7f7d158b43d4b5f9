// A client in the multithreaded apartment. The component is apartment-threaded, so the platform
// creates it in the process's host apartment and hands this client a proxy: every call below
// crosses the apartment boundary through the standard marshaler, which finds the interface in
// the registered type library. All eleven methods, through the function table.
//
//   mta_client PROPERTIES    (the properties string of a database holding seed.sql)
//
// Prints "N passed, N failed"; exits 0 only when nothing failed.
#include <cstdio>
#include <string>

#include "parvolin/frame/interface.h"
#include "platform/com/activation.h"
#include "tests/windows/client_checks.h"

namespace {

using client_checks::Expect;

std::string Hex(HRESULT hr) {
  return com::HexText(hr);
}

// Reads a count late-bound, by name through IDispatch, so the same helper serves a recordset's
// RecordCount and a vector's Count.
LONG CountOf(IDispatch* object, std::u16string_view property) {
  return com::ToLong(com::CallMethod(object, property).Raw());
}

// Builds a record with one late-bound SetValue call for each pair, in the order given.
com::ComPtr<IDispatch> Record(
    std::initializer_list<std::pair<const char16_t*, com::Variant>> values) {
  com::ComPtr<IDispatch> record = com::CreateObject(u"Records.KeyedRecord");
  for (const auto& [key, value] : values) {
    // Elements of an initializer_list are const, while SetValue is handed its value by reference.
    // The copy gives it a writable variant that lives until the call returns.
    com::Variant copy = value;
    com::CallMethod(record.Get(), u"SetValue", key, com::Variant::Ref(&copy.Raw()));
  }
  return record;
}

// The items are plain pointers that this function does not own, so the caller must hold a
// reference to each of them during the call.
com::ComPtr<IDispatch> Vector(std::initializer_list<IDispatch*> items) {
  com::ComPtr<IDispatch> vector = com::CreateObject(u"Records.RecordVector");
  for (IDispatch* item : items) com::CallMethod(vector.Get(), u"Add", item);
  return vector;
}

// The steps build on one another: the template saved first is read, then deleted by the same id,
// and the link saved later is read back by its FID. Expect does not stop the run, so one failed
// save can make later checks fail too.
void Run(const std::u16string& properties) {
  com::ComPtr<_DataObject> component;
  HRESULT hr = CoCreateInstance(CLSID_DataObject, nullptr, CLSCTX_INPROC_SERVER, _DataObject::kIid,
                                component.put_void());
  Expect(hr == S_OK && component, "_DataObject from the multithreaded apartment: " + Hex(hr));
  if (!component) return;
  com::Bstr props(properties);

  // Entry and header both go in with FID -1. The check after SaveTemplate wants an id above 0, so
  // the later calls use the id it answers, not the record's own.
  com::ComPtr<IDispatch> entry = Record({{u"FID", com::Variant(LONG{-1})},
                                         {u"FEntryID", com::Variant(LONG{1})},
                                         {u"FExplanation", com::Variant(u"Across")},
                                         {u"FAccountID", com::Variant(LONG{8})},
                                         {u"FDC", com::Variant(LONG{1})},
                                         {u"FAmount", com::Variant(12.5)},
                                         {u"FCurrencyID", com::Variant(LONG{1})}});
  com::ComPtr<IDispatch> header = Record({{u"FID", com::Variant(LONG{-1})},
                                          {u"FParentID", com::Variant(LONG{1})},
                                          {u"FNumber", com::Variant(u"M001")},
                                          {u"FName", com::Variant(u"Marshaled")},
                                          {u"FVoucherID", com::Variant(LONG{3})},
                                          {u"FBillerID", com::Variant(LONG{-1})}});
  com::ComPtr<IDispatch> entries = Vector({entry.Get()});
  // The vector of entries travels inside the header as its value "Entry", again by reference, so
  // this variant has to outlive the SetValue call.
  com::Variant entries_value(entries.Get());
  com::CallMethod(header.Get(), u"SetValue", u"Entry", com::Variant::Ref(&entries_value.Raw()));
  // SaveTemplate takes the typed interface, not IDispatch. If the record does not offer it, Check
  // throws and the run ends in main's handler.
  com::ComPtr<_KeyedRecord> datas;
  com::Check(header->QueryInterface(_KeyedRecord::kIid, datas.put_void()));

  LONG id = 0;
  hr = component->SaveTemplate(props.Get(), datas.Get(), &id);
  Expect(hr == S_OK && id > 0, "SaveTemplate: " + Hex(hr) + ", id " + std::to_string(id));

  // Expecting exactly one row here and none after DelTemplate means the database must hold no
  // other template that this query finds.
  com::ComPtr<_Recordset> rs;
  hr = component->GetTplData(props.Get(), 1, rs.put());
  Expect(hr == S_OK && rs && CountOf(rs.Get(), u"RecordCount") == 1,
         "GetTplData answers the saved header: " + Hex(hr));
  hr = component->GetTlpEntrysData(props.Get(), id, rs.put());
  Expect(hr == S_OK && rs && CountOf(rs.Get(), u"RecordCount") == 1,
         "GetTlpEntrysData answers its entry: " + Hex(hr));

  // Preset to false, so that a call which succeeds without writing its answer fails the check. It
  // is reset before CheckFilter because CheckExp should have left it true.
  VARIANT_BOOL ok = VARIANT_FALSE;
  hr = component->CheckExp(props.Get(), com::Bstr(u"1+1").Get(), &ok);
  Expect(hr == S_OK && ok == VARIANT_TRUE, "CheckExp: " + Hex(hr));
  ok = VARIANT_FALSE;
  hr = component->CheckFilter(props.Get(), com::Bstr(u"FItemClassID = 1").Get(),
                              com::Bstr(u"Item").Get(), &ok);
  Expect(hr == S_OK && ok == VARIANT_TRUE, "CheckFilter: " + Hex(hr));

  // The component receives FName = 'O''Brien' AND FNumber <> "x", with both kinds of quotes in one
  // text. Only the result code is checked; the stored text is not read back.
  hr = component->UpdateOption(props.Get(),
                               com::Bstr(u"FName = 'O''Brien' AND FNumber <> \"x\"").Get(), 1);
  Expect(hr == S_OK, "UpdateOption: " + Hex(hr));

  com::ComPtr<IDispatch> link =
      Record({{u"FID", com::Variant(LONG{6})}, {u"FItemClassID", com::Variant(LONG{1})}});
  com::ComPtr<IDispatch> links = Vector({link.Get()});
  com::ComPtr<_RecordVector> vec;
  com::Check(links->QueryInterface(_RecordVector::kIid, vec.put_void()));
  hr = component->SaveItemClass(props.Get(), vec.Get());
  Expect(hr == S_OK, "SaveItemClass: " + Hex(hr));
  // The answer is a variant, so its type is tested first: pdispVal may be read only when it holds
  // VT_DISPATCH.
  com::Variant adds;
  hr = component->GetAdds(props.Get(), 6, adds.put());
  Expect(
      hr == S_OK && adds.Type() == VT_DISPATCH && CountOf(adds.Raw().pdispVal, u"RecordCount") == 1,
      "GetAdds reads the saved link back: " + Hex(hr));

  com::ComPtr<IDispatch> list;
  hr = component->GetAllItems(props.Get(), list.put());
  Expect(hr == S_OK && list && CountOf(list.Get(), u"Count") == 3, "GetAllItems: " + Hex(hr));
  // The identifier goes by reference, so besides the two classes the check wants the variable to
  // hold 8 still after the call.
  LONG account = 8;
  hr = component->GetItemClass(props.Get(), &account, list.put());
  Expect(hr == S_OK && list && CountOf(list.Get(), u"Count") == 2 && account == 8,
         "GetItemClass: " + Hex(hr));

  hr = component->DelTemplate(props.Get(), id);
  Expect(hr == S_OK, "DelTemplate: " + Hex(hr));
  // The same query that found one row after the save must now succeed with an empty recordset, not
  // fail.
  hr = component->GetTplData(props.Get(), 1, rs.put());
  Expect(hr == S_OK && rs && CountOf(rs.Get(), u"RecordCount") == 0,
         "the deleted template is gone: " + Hex(hr));

  // The component's own error form across the boundary: the number always; the description as
  // far as the platform's marshaler carries the error information.
  hr = component->GetTplData(com::Bstr(u"ConnectString={Provider=Nowhere}").Get(), 1, rs.put());
  Expect(hr == MakeHr(0x80040000) && !rs, "a failed GetTplData answers 0x80040000: " + Hex(hr));
  // GetErrorInfo hands over the thread's current error object and clears it, so it is read right
  // after the failing call, before another COM call can replace it. A description that is absent
  // or different only prints a note and leaves the exit code alone.
  com::ComPtr<IErrorInfo> info;
  com::Bstr description;
  if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(description.put());
  if (description.View() != u"Recordset is nothing")
    std::printf("NOTE: the error's description did not cross the apartment boundary ('%s')\n",
                com::Utf16ToUtf8(description.View()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROPERTIES\n", argv[0]);
    return 2;
  }
  // S_FALSE, for a thread already in this apartment, passes as success and needs its
  // CoUninitialize just the same.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "%s: cannot enter the multithreaded apartment\n", argv[0]);
    return 1;
  }
  try {
    // Run's interface pointers are its locals, released when it returns or throws, and so before
    // CoUninitialize closes the apartment they belong to.
    Run(com::Utf8ToUtf16(argv[1]));
  } catch (const com::ComError& e) {
    // A thrown COM error skips the remaining checks and counts as one failure, so the exit code is
    // 1 even if every earlier check passed.
    Expect(false, std::string("the client stopped: ") + e.what());
  }
  CoUninitialize();
  return client_checks::Summary();
}
