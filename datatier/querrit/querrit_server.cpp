// The Querrit server module: its type library, version and entry points.
#include "datatier/core/server_module.h"
#include "datatier/querrit/querrit.h"

namespace querrit {
namespace {

// Clients and registrations find the library and its classes by these values, so they must stay
// the same across builds.
constexpr GUID kLibId{0x172bb2a1, 0x43af, 0x4e55, {0x9f, 0x90, 0xdf, 0x27, 0xca, 0x7b, 0x41, 0x0e}};
constexpr CLSID kSqlRunner{
    0xee0a1438, 0x6143, 0x43c6, {0x89, 0xdd, 0xc9, 0x81, 0x01, 0x60, 0x0b, 0x13}};
constexpr CLSID kClock{
    0xa7d6da01, 0xb6db, 0x4b66, {0x91, 0x8f, 0xe2, 0x4c, 0xd6, 0xb0, 0xde, 0xaf}};

const com::TypeLibDesc& TypeLib() {
  // Built once, on first use. Each class entry ties a CLSID to its ProgID, interface and factory
  // function; the ProgIDs come from querrit.h, where the classes also take the source name of
  // their errors.
  static const com::TypeLibDesc lib = datatier::ModuleTypeLib(
      u"Querrit", kLibId, u"Querrit: the SQL runner and the database clock",
      {&com::Describe<_SqlRunner>(), &com::Describe<_Clock>()},
      {datatier::CreatableClass(u"SqlRunner", kSqlRunner, kSqlRunnerProgId,
                                com::Describe<_SqlRunner>(), &CreateSqlRunner),
       datatier::CreatableClass(u"Clock", kClock, kClockProgId, com::Describe<_Clock>(),
                                &CreateClock)});
  return lib;
}

const com::VersionInfo& Version() {
  static const com::VersionInfo version = datatier::ModuleVersion(u"Querrit", u"Querrit.so");
  return version;
}

}  // namespace
}  // namespace querrit

// Stands outside the namespaces, so both functions are named in full.
PARVOLIN_SERVER_ENTRY_POINTS(querrit::TypeLib, querrit::Version)
