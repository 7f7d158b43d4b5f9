// Example.Greeter: the smallest useful in-process server. Its interface is described once;
// the description drives its IDispatch, its type information and its registration.
#include <string>

#include "platform/com/server.h"

// Clients bound through the vtable call by slot, so Greet and Add keep their order and signatures,
// after the IDispatch slots.
struct IGreeter : IDispatch {
  static constexpr IID kIid{
      0x5a8f3c21, 0x4d6e, 0x4b19, {0x9c, 0x2a, 0x61, 0x0e, 0x7b, 0x35, 0xd4, 0x01}};
  static constexpr std::u16string_view kName = u"IGreeter";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Greet(BSTR sName, BSTR* greeting) = 0;
  virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) = 0;
};

// The specialization has to precede its first use, which would otherwise instantiate the general
// template. The static is built on the first call and lives on, so TypeLib can keep its address.
template <>
const com::InterfaceDesc& com::Describe<IGreeter>() {
  // Under kRetval the trailing out pointer is the method's result and gets no name: Add has three
  // parameters but lists only a and b.
  static const InterfaceDesc desc =
      InterfaceBuilder<IGreeter>(u"IGreeter")
          .Method<&IGreeter::Greet, kRetval>(u"Greet", 0x60030000, {u"sName"})
          .Method<&IGreeter::Add, kRetval>(u"Add", 0x60030001, {u"a", u"b"})
          .Build();
  return desc;
}

namespace {

// The library, interface and class identifiers differ only in their last byte: 00, 01 and 02.
constexpr GUID kLibId{0x5a8f3c21, 0x4d6e, 0x4b19, {0x9c, 0x2a, 0x61, 0x0e, 0x7b, 0x35, 0xd4, 0x00}};
constexpr CLSID kGreeterClsid{
    0x5a8f3c21, 0x4d6e, 0x4b19, {0x9c, 0x2a, 0x61, 0x0e, 0x7b, 0x35, 0xd4, 0x02}};

class Greeter final : public com::Dispatch<Greeter, IGreeter> {
 public:
  // An empty name is refused before the greeting is allocated. On success the caller owns the
  // returned BSTR and frees it.
  HRESULT STDMETHODCALLTYPE Greet(BSTR sName, BSTR* greeting) override {
    return com::Boundary([&] {
      com::CheckOut(greeting);
      std::u16string_view name = com::View(sName);
      if (name.empty()) com::Throw(E_INVALIDARG, u"Greet: sName is empty");
      *greeting = com::AllocBstr(u"Hello, " + std::u16string(name) + u"!");
    });
  }
  // The sum is formed in 64 bits, since overflow of a signed LONG is undefined. 2147483647 + 1
  // gives 2147483648, which narrows to -2147483648; the two differ, so the call fails with
  // DISP_E_OVERFLOW and leaves *sum unassigned.
  HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
    return com::Boundary([&] {
      com::CheckOut(sum);
      long long total = static_cast<long long>(a) + b;
      if (total != static_cast<LONG>(total)) com::Throw(DISP_E_OVERFLOW);
      *sum = static_cast<LONG>(total);
    });
  }
};

const com::TypeLibDesc& TypeLib() {
  static const com::TypeLibDesc lib{
      .name = u"Greeter",
      .libid = kLibId,
      .major = 1,
      .minor = 0,
      .lcid = LOCALE_EN_US,
      .help_string = u"Example in-process server built against an installed Parvolin",
      .flags = 0,
      .imports = {u"stdole"},
      .interfaces = {&com::Describe<IGreeter>()},
      .classes = {{
          .name = u"Greeter",
          .clsid = kGreeterClsid,
          .progid = u"Example.Greeter",
          .flags = com::TYPEFLAG_FCANCREATE,
          .default_interface = &com::Describe<IGreeter>(),
          .transaction_required = false,
          .threading_model = u"Apartment",
          .create = &com::CreateObjectOf<Greeter>,
      }},
  };
  return lib;
}

const com::VersionInfo& Version() {
  static const com::VersionInfo info{
      .product_name = u"Greeter",
      .internal_name = u"Greeter",
      .original_filename = u"Greeter.so",
  };
  return info;
}

}  // namespace

// TypeLib and Version have internal linkage, so the entry points must be expanded in this source
// file.
PARVOLIN_SERVER_ENTRY_POINTS(TypeLib, Version)
