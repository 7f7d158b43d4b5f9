// A client that calls the component through its function table, as an early-bound program
// does, for what a script cannot show: that GetItemClass's lngFID is the caller's own variable.
// Once against the data tier itself, once against a stand-in for the accounts component,
// registered in this process, that writes into the identifier it is given.
//
//   vtable_client PROPERTIES    (the properties string of a database holding seed.sql)
//
// It also reads the type information the component hands out (the type library registered from
// the DLL's resource) and compares it with the interface description the DLL was built from.
//
// Prints "N passed, N failed"; exits 0 only when nothing failed.
#include <cstdio>
#include <string>

#include "parvolin/frame/interface.h"
#include "platform/com/activation.h"
#include "platform/com/server.h"
#include "tests/windows/ado_client.h"
#include "tests/windows/client_checks.h"

namespace {

using client_checks::Expect;

LONG CountOf(IDispatch* list) {
  return com::ToLong(com::CallMethod(list, u"Count").Raw());
}

// The accounts component's GetItemClass as a stand-in: it stores kWritten into the identifier
// it receives by reference and answers one row.
constexpr LONG kWritten = 42;
constexpr DISPID kGetItemClassId = 1;

class AccountsStandIn final : public com::Object<AccountsStandIn, IDispatch> {
 public:
  LONG seen = 0;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID,
                                          DISPID* ids) override {
    *ids = com::EqualsIgnoringAsciiCase(std::u16string_view(com::Units(names[0])), u"GetItemClass")
               ? kGetItemClassId
               : DISPID_UNKNOWN;
    return *ids == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, UINT*) override {
    // GetItemClass(sConnectString, lngFID): arguments in reverse order.
    if (id != kGetItemClassId || params->cArgs != 2) return DISP_E_MEMBERNOTFOUND;
    VARIANT& fid = params->rgvarg[0];
    if (fid.vt != (VT_BYREF | VT_I4)) return DISP_E_TYPEMISMATCH;
    seen = *fid.plVal;
    *fid.plVal = kWritten;
    std::vector<com::Variant> cells{com::Variant(kWritten), com::Variant(LONG{2}),
                                    com::Variant(u"PRJ"), com::Variant(u"Project")};
    com::ComPtr<_Recordset> rows = ado::MakeRecordset({{u"FAccountID", adInteger},
                                                       {u"FItemClassID", adInteger},
                                                       {u"FNumber", adVarWChar},
                                                       {u"FName", adVarWChar}},
                                                      std::move(cells), 1);
    result->vt = VT_DISPATCH;
    result->pdispVal = rows.Detach();
    return S_OK;
  }
};

class StandInFactory final : public com::Object<StandInFactory, IClassFactory> {
 public:
  explicit StandInFactory(com::ComPtr<AccountsStandIn> object) : object_(std::move(object)) {}
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return object_->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  com::ComPtr<AccountsStandIn> object_;
};

std::string Narrow(BSTR text) {
  return com::Utf16ToUtf8(com::View(text));
}

// Every member as the description has it: name, dispatch id, kind, parameter names.
void CompareTypeInfo(ITypeInfo* info, const com::InterfaceDesc& desc) {
  TYPEATTR* attr = nullptr;
  com::Check(info->GetTypeAttr(&attr));
  // The dual interface's dispatch half; its own functions start after IDispatch's seven.
  Expect(attr->guid == desc.iid, "the type information describes " + com::GuidToString(desc.iid));
  Expect((attr->wTypeFlags & com::TYPEFLAG_FDUAL) != 0, "the interface is dual");
  const UINT inherited = attr->typekind == TKIND_DISPATCH ? 7 : 0;
  info->ReleaseTypeAttr(attr);
  for (std::size_t i = 0; i < desc.methods.size(); ++i) {
    const com::MethodDesc& m = desc.methods[i];
    std::string name = com::Utf16ToUtf8(m.name);
    FUNCDESC* func = nullptr;
    if (FAILED(info->GetFuncDesc(static_cast<UINT>(inherited + i), &func))) {
      Expect(false, "no function " + name + " in the type information");
      continue;
    }
    BSTR names[16] = {};
    UINT count = 0;
    info->GetNames(func->memid, names, 16, &count);
    bool same = func->memid == m.dispid && count >= 1 + m.params.size() && Narrow(names[0]) == name;
    for (std::size_t p = 0; same && p < m.params.size(); ++p)
      same = Narrow(names[1 + p]) == com::Utf16ToUtf8(m.params[p].name);
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    Expect(same, "the type information of " + name + " matches its description (dispid " +
                     com::HexText(func->memid) + ")");
    info->ReleaseFuncDesc(func);
  }
}

// The record library's interfaces as the types of the object parameters, referred to in that
// library's own type library, as an early-bound client's compiler and the marshaler need them.
void CheckObjectParameterTypes(ITypeInfo* info) {
  const struct {
    UINT function;  // after IDispatch's seven
    const char* param_type;
  } cases[] = {{7 + 3, "_KeyedRecord"}, {7 + 7, "_RecordVector"}};
  for (const auto& k : cases) {
    FUNCDESC* func = nullptr;
    std::string name = "(none)";
    if (SUCCEEDED(info->GetFuncDesc(k.function, &func))) {
      const TYPEDESC& type = func->lprgelemdescParam[1].tdesc;
      com::ComPtr<ITypeInfo> referred;
      com::Bstr text;
      if (type.vt == VT_PTR && type.lptdesc->vt == VT_USERDEFINED &&
          SUCCEEDED(info->GetRefTypeInfo(type.lptdesc->hreftype, referred.put())) &&
          SUCCEEDED(
              referred->GetDocumentation(MEMBERID_NIL, text.put(), nullptr, nullptr, nullptr)))
        name = com::Utf16ToUtf8(text.View());
      info->ReleaseFuncDesc(func);
    }
    Expect(name == k.param_type,
           std::string("the object parameter is typed ") + k.param_type + ": " + name);
  }
}

// The class beside the interface in the same library: creatable, and marked as requiring a
// transaction by the platform's custom attribute.
void CheckClass(ITypeInfo* interface_info) {
  com::ComPtr<ITypeLib> lib;
  UINT index = 0;
  com::Check(interface_info->GetContainingTypeLib(lib.put(), &index));
  com::ComPtr<ITypeInfo> cls;
  com::Check(lib->GetTypeInfoOfGuid(CLSID_DataObject, cls.put()));
  TYPEATTR* attr = nullptr;
  com::Check(cls->GetTypeAttr(&attr));
  Expect(attr->typekind == TKIND_COCLASS && (attr->wTypeFlags & com::TYPEFLAG_FCANCREATE),
         "DataObject is a creatable class");
  cls->ReleaseTypeAttr(attr);
  com::ComPtr<ITypeInfo2> cls2;
  cls->QueryInterface(IID_ITypeInfo2, cls2.put_void());
  com::Variant mark;
  Expect(cls2 && SUCCEEDED(cls2->GetCustData(com::kTransactionRequiredAttribute, mark.put())) &&
             !mark.IsEmpty(),
         "DataObject carries the transaction-required attribute");
}

// The transaction server's entry point, found by name as a program written for the platform's
// own finds it: outside any transactional call it answers that there is no context.
void CheckTransactionServerExport() {
  HMODULE platform = GetModuleHandleW(L"ParvolinPlatform.dll");
  using GetObjectContextFn = HRESULT(STDMETHODCALLTYPE*)(IUnknown**);
  auto get = reinterpret_cast<GetObjectContextFn>(
      reinterpret_cast<void*>(GetProcAddress(platform, "GetObjectContext")));
  Expect(get != nullptr, "ParvolinPlatform.dll exports GetObjectContext");
  if (!get) return;
  IUnknown* context = reinterpret_cast<IUnknown*>(1);
  HRESULT hr = get(&context);
  Expect(hr == CONTEXT_E_NOCONTEXT && context == nullptr,
         "GetObjectContext outside a transaction: " + com::HexText(hr));
}

HRESULT CanUnloadNow(const wchar_t* dll) {
  using CanUnloadNowFn = HRESULT(STDMETHODCALLTYPE*)();
  auto can_unload = reinterpret_cast<CanUnloadNowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(dll), "DllCanUnloadNow")));
  return can_unload ? can_unload() : E_FAIL;
}

// Each module counts its own objects: one may unload while another's objects live.
void CheckModulesCountTheirOwnObjects() {
  {
    com::ComPtr<IDispatch> component = com::CreateObject(u"Parvolin.DataObject");
    Expect(CanUnloadNow(L"Parvolin.dll") == S_FALSE, "Parvolin.dll stays while its object lives");
  }
  com::ComPtr<IDispatch> record = com::CreateObject(u"Records.KeyedRecord");
  Expect(CanUnloadNow(L"Records.dll") == S_FALSE, "Records.dll stays while its object lives");
  Expect(CanUnloadNow(L"Parvolin.dll") == S_OK,
         "Parvolin.dll may unload while only another module's object lives");
}

// GetItemClass late-bound through IDispatch, with the by-reference forms a caller may pass the
// identifier in: its own type, a variant (as a script passes its variables) or a variable of
// another type. The stand-in's write reaches the variable in the variable's own type; passed
// by value, the variable keeps its value.
void CheckByReferenceForms(IDispatch* component, const com::Bstr& props) {
  struct Form {
    const char* what;
    com::Variant variable;
    VARTYPE arg_type;  // VT_BYREF | ..., or the variable's own type for by value
    com::Variant after;
  };
  const Form forms[] = {
      {"a long by reference", com::Variant(LONG{8}), VT_BYREF | VT_I4, com::Variant(kWritten)},
      {"a variant by reference", com::Variant(LONG{8}), VT_BYREF | VT_VARIANT,
       com::Variant(kWritten)},
      {"a variant holding text", com::Variant(u"8"), VT_BYREF | VT_VARIANT, com::Variant(kWritten)},
      {"a short by reference", com::Variant(SHORT{8}), VT_BYREF | VT_I2,
       com::Variant(SHORT{kWritten})},
      {"a double by reference", com::Variant(8.0), VT_BYREF | VT_R8, com::Variant(42.0)},
      {"a text by reference", com::Variant(u"8"), VT_BYREF | VT_BSTR, com::Variant(u"42")},
      {"a long by value", com::Variant(LONG{8}), VT_I4, com::Variant(LONG{8})},
  };
  for (const Form& form : forms) {
    com::Variant variable = form.variable;
    com::Variant args[2] = {com::Variant(props.View()), com::Variant()};
    if (form.arg_type == (VT_BYREF | VT_VARIANT)) {
      args[1] = com::Variant::Ref(&variable.Raw());
    } else if (form.arg_type & VT_BYREF) {
      args[1].Raw().vt = form.arg_type;
      args[1].Raw().byref = &variable.Raw().llVal;  // the variable's value
    } else {
      args[1] = variable;
    }
    std::string outcome = "ok";
    try {
      com::CallMethodV(component, u"GetItemClass", args, 2);
    } catch (const com::ComError& e) {
      outcome = e.what();
    }
    Expect(outcome == "ok" && variable.Type() == form.after.Type() &&
               com::ToText(variable.Raw()) == com::ToText(form.after.Raw()),
           std::string("GetItemClass through IDispatch, ") + form.what + ": " + outcome +
               ", the variable holds " + com::Utf16ToUtf8(com::ToText(variable.Raw())));
  }
}

// The recordset as a program compiled against the SDK's declarations of the data-access
// library calls it.
void CheckRecordsetThroughTheLibrarysTable() {
  std::vector<com::Variant> cells;
  for (LONG id : {1, 2, 3}) cells.emplace_back(id), cells.emplace_back(u"");
  cells[1] = com::Variant(u"one");
  cells[3] = com::Variant(u"two");
  cells[5] = com::Variant(u"three");
  com::ComPtr<_Recordset> rs =
      ado::MakeRecordset({{u"FID", adInteger}, {u"FName", adVarWChar}}, std::move(cells), 3);
  ado_client::CheckThroughTheLibrarysTable(rs.Get(), &Expect);
}

void Run(const std::u16string& properties) {
  CheckRecordsetThroughTheLibrarysTable();
  CheckTransactionServerExport();
  CheckModulesCountTheirOwnObjects();
  com::ComPtr<_DataObject> component = com::CreateInstance<_DataObject>(CLSID_DataObject);
  com::Bstr props(properties);

  com::ComPtr<ITypeInfo> info;
  HRESULT found = component->GetTypeInfo(0, 0, info.put());
  Expect(found == S_OK && info,
         "GetTypeInfo answers from the registered type library: " + com::HexText(found));
  if (info) {
    CompareTypeInfo(info.Get(), com::Describe<_DataObject>());
    CheckObjectParameterTypes(info.Get());
    CheckClass(info.Get());
  }

  // The data tier reads the identifier and leaves it as it was.
  LONG account = 8;
  com::ComPtr<IDispatch> classes;
  HRESULT hr = component->GetItemClass(props.Get(), &account, classes.put());
  Expect(hr == S_OK, "GetItemClass through the function table: " + com::HexText(hr));
  Expect(classes && CountOf(classes.Get()) == 2, "account 8 has two item classes");
  Expect(account == 8, "the identifier is left as it was: " + std::to_string(account));

  // A component that writes into it: the write reaches this variable.
  CLSID accounts{};
  com::Check(CLSIDFromProgID(L"Rowvane.AcctStore", &accounts));
  com::ComPtr<AccountsStandIn> stand_in = AccountsStandIn::Make();
  com::ComPtr<StandInFactory> factory = StandInFactory::Make(stand_in);
  DWORD cookie = 0;
  com::Check(CoRegisterClassObject(accounts, factory.Get(), CLSCTX_INPROC_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie));
  account = 8;
  hr = component->GetItemClass(props.Get(), &account, classes.put());
  CheckByReferenceForms(component.Get(), props);
  CoRevokeClassObject(cookie);
  Expect(hr == S_OK, "GetItemClass on the stand-in: " + com::HexText(hr));
  Expect(stand_in->seen == 8,
         "the stand-in saw the caller's value: " + std::to_string(stand_in->seen));
  Expect(account == kWritten,
         "the stand-in's write reached the caller's variable: " + std::to_string(account));
  Expect(classes && CountOf(classes.Get()) == 1, "the stand-in's row came back as a vector");

  // A null out pointer is refused, not written through.
  hr = component->GetItemClass(props.Get(), &account, nullptr);
  Expect(FAILED(hr), "a null result pointer fails: " + com::HexText(hr));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROPERTIES\n", argv[0]);
    return 2;
  }
  com::Apartment apartment;
  try {
    Run(com::Utf8ToUtf16(argv[1]));
  } catch (const com::ComError& e) {
    Expect(false, std::string("the client stopped: ") + e.what());
  }
  return client_checks::Summary();
}
