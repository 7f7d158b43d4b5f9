// The Rowvane server module: its type library, version and entry points.
#include "datatier/core/server_module.h"
#include "datatier/rowvane/rowvane.h"

namespace rowvane {
namespace {

// Clients and registrations find the library and its classes by these identifiers, so an existing
// value must stay the same for as long as anything refers to it.
constexpr GUID kLibId{0x8f758f29, 0x0c65, 0x4470, {0x91, 0x77, 0xe1, 0xe6, 0x51, 0x6f, 0xf5, 0x59}};
constexpr CLSID kHeadStore{
    0xdc15c97f, 0x1a02, 0x4475, {0xba, 0x81, 0xd1, 0x37, 0xe3, 0xe6, 0x8d, 0xcb}};
constexpr CLSID kLineStore{
    0x859b03ee, 0x6e8e, 0x49fc, {0x81, 0xe5, 0xb7, 0xb0, 0x29, 0xaa, 0x20, 0x57}};
constexpr CLSID kClassLinks{
    0xe949490b, 0xe268, 0x47f7, {0x84, 0x71, 0x6b, 0x2e, 0x7f, 0x72, 0x92, 0x3b}};
constexpr CLSID kItemStore{
    0xd9c9df18, 0x3972, 0x464e, {0xb1, 0xa8, 0xe3, 0xd3, 0xcf, 0x6a, 0xe1, 0x29}};
constexpr CLSID kAcctStore{
    0x04395fc7, 0xf06e, 0x4b66, {0x9e, 0x41, 0xfd, 0x6b, 0xc2, 0x20, 0x51, 0xe7}};

using datatier::CreatableClass;

// Lists the interfaces first and then the classes, each class tying its CLSID and ProgID to an
// interface and a factory. A new store needs an entry in both lists. The description is built on
// the first call and shared afterwards.
const com::TypeLibDesc& TypeLib() {
  static const com::TypeLibDesc lib = datatier::ModuleTypeLib(
      u"Rowvane", kLibId, u"Rowvane: template, entry, item-class, item and account stores",
      {&com::Describe<_HeadStore>(), &com::Describe<_LineStore>(), &com::Describe<_ClassLinks>(),
       &com::Describe<_ItemStore>(), &com::Describe<_AcctStore>()},
      {CreatableClass(u"HeadStore", kHeadStore, kHeadStoreProgId, com::Describe<_HeadStore>(),
                      &CreateHeadStore),
       CreatableClass(u"LineStore", kLineStore, kLineStoreProgId, com::Describe<_LineStore>(),
                      &CreateLineStore),
       CreatableClass(u"ClassLinks", kClassLinks, kClassLinksProgId, com::Describe<_ClassLinks>(),
                      &CreateClassLinks),
       CreatableClass(u"ItemStore", kItemStore, kItemStoreProgId, com::Describe<_ItemStore>(),
                      &CreateItemStore),
       CreatableClass(u"AcctStore", kAcctStore, kAcctStoreProgId, com::Describe<_AcctStore>(),
                      &CreateAcctStore)});
  return lib;
}

// The static local gives one version object for the life of the module, which makes returning a
// reference valid.
const com::VersionInfo& Version() {
  static const com::VersionInfo version = datatier::ModuleVersion(u"Rowvane", u"Rowvane.so");
  return version;
}

}  // namespace
}  // namespace rowvane

// Stands at global scope, outside the namespaces, and so names both functions in full. They are
// reachable despite the unnamed namespace because this is the same source file.
PARVOLIN_SERVER_ENTRY_POINTS(rowvane::TypeLib, rowvane::Version)
