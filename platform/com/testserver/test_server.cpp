/*
 * Describes and implements the one class of the test server module. The entry points at the end
 * draw on TypeLib() for the class and its creation function, and on Version() for the file's
 * details.
 */
#include "platform/com/testserver/test_server.h"

#include "platform/com/server.h"

template <>
const com::InterfaceDesc& com::Describe<ITestCalc>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<ITestCalc>(u"ITestCalc")
          .Method<&ITestCalc::Add, kRetval>(u"Add", 0x60030000, {u"a", u"b"})
          .Property<&ITestCalc::get_LiveObjects>(u"LiveObjects", 0x60030001)
          .Build();
  return desc;
}

namespace {

class Calc final : public com::Dispatch<Calc, ITestCalc> {
 public:
  HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_LiveObjects(LONG* count) override {
    // Counts for the whole module, not for this object, so a client also sees the objects and
    // factories that others hold.
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(com::ThisModule().objects.load());
    return S_OK;
  }
};

const com::TypeLibDesc& TypeLib() {
  // Built on the first call and kept, so the returned reference stays valid while the module is
  // loaded.
  static const com::TypeLibDesc lib{
      .name = u"TestServer",
      .libid = test_server::kLibId,
      .major = 1,
      .minor = 0,
      .lcid = LOCALE_EN_US,
      .help_string = u"Parvolin activation test server",
      .flags = 0,
      .imports = {u"stdole"},
      .interfaces = {&com::Describe<ITestCalc>()},
      .classes = {{
          .name = u"Calc",
          .clsid = test_server::kCalcClsid,
          .progid = test_server::kCalcProgId,
          .flags = com::TYPEFLAG_FCANCREATE,
          .default_interface = &com::Describe<ITestCalc>(),
          .transaction_required = false,
          .threading_model = u"Apartment",
          .create = &com::CreateObjectOf<Calc>,
      }},
  };
  return lib;
}

const com::VersionInfo& Version() {
  // Fields not named here keep the defaults of VersionInfo.
  static const com::VersionInfo info{
      .product_name = u"TestServer",
      .internal_name = u"TestServer",
      .original_filename = u"TestServer.so",
  };
  return info;
}

}  // namespace

// Must follow both functions: they are in the unnamed namespace and cannot be named from another
// source file.
PARVOLIN_SERVER_ENTRY_POINTS(TypeLib, Version)
