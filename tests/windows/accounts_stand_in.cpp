// A stand-in for the accounts component, as its own server module for the script clients: the
// Windows tests point "Rowvane.AcctStore" at it while the by-reference scripts run. Its
// GetItemClass stores 4242 into the identifier it receives by reference and answers one row
// whose FSeen is the value it saw, so a script can tell what went in from what came back.
#include "platform/ado/recordset.h"
#include "platform/com/server.h"

namespace {

constexpr LONG kWritten = 4242;

struct _AccountsStandIn : IDispatch {
  static constexpr IID kIid{
      0x3f0c8e52, 0x8d4b, 0x4c35, {0x9b, 0x61, 0x2e, 0x7d, 0x55, 0x0a, 0x43, 0x91}};
  static constexpr std::u16string_view kName = u"_AccountsStandIn";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE GetItemClass(BSTR sConnectString, LONG* lngFID,
                                                 IDispatch** result) = 0;
};

constexpr CLSID kClsid{
    0x3f0c8e53, 0x8d4b, 0x4c35, {0x9b, 0x61, 0x2e, 0x7d, 0x55, 0x0a, 0x43, 0x91}};
constexpr GUID kLibid{0x3f0c8e54, 0x8d4b, 0x4c35, {0x9b, 0x61, 0x2e, 0x7d, 0x55, 0x0a, 0x43, 0x91}};

class AccountsStandIn final : public com::Dispatch<AccountsStandIn, _AccountsStandIn> {
 public:
  HRESULT STDMETHODCALLTYPE GetItemClass(BSTR, LONG* lngFID, IDispatch** result) override {
    return com::Boundary([&] {
      com::CheckOut(result);
      *result = nullptr;
      const LONG seen = *lngFID;
      *lngFID = kWritten;
      com::ComPtr<_Recordset> rows =
          ado::MakeRecordset({{u"FSeen", adInteger}, {u"FItemClassID", adInteger}},
                             {com::Variant(seen), com::Variant(LONG{2})}, 1);
      *result = rows.Detach();
    });
  }
};

}  // namespace

template <>
const com::InterfaceDesc& com::Describe<_AccountsStandIn>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<_AccountsStandIn>()
          .DispIdsFrom(1)
          .Method<&_AccountsStandIn::GetItemClass, kRetval>({u"sConnectString", u"lngFID"})
          .Build();
  return desc;
}

namespace {

const com::TypeLibDesc& StandInTypeLib() {
  static const com::TypeLibDesc lib{
      .name = u"AccountsStandIn",
      .libid = kLibid,
      .major = 1,
      .minor = 0,
      .lcid = 0,
      .help_string = u"A stand-in for the accounts component (tests only)",
      .flags = 0,
      .imports = {u"stdole2"},
      .interfaces = {&com::Describe<_AccountsStandIn>()},
      .classes = {{
          .name = u"AccountsStandIn",
          .clsid = kClsid,
          .progid = u"ParvolinTest.AccountsStandIn",
          .flags = com::TYPEFLAG_FCANCREATE,
          .default_interface = &com::Describe<_AccountsStandIn>(),
          .transaction_required = false,
          .threading_model = u"Apartment",
          .create = &com::CreateObjectOf<AccountsStandIn>,
      }},
  };
  return lib;
}

const com::VersionInfo& StandInVersion() {
  static const com::VersionInfo version{
      .product_name = u"AccountsStandIn",
      .internal_name = u"AccountsStandIn",
      .original_filename = u"AccountsStandIn.dll",
  };
  return version;
}

}  // namespace

PARVOLIN_SERVER_ENTRY_POINTS(StandInTypeLib, StandInVersion)
