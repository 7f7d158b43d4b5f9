/*
 * Makes the data-tier ProgIDs lead to class objects supplied by the caller for as long as a
 * ProgIdRedirection lives. The constructor writes a changed copy of the registry, switches the
 * process to it and registers one factory per ProgID; TearDown undoes this.
 */
#include "tests/support/progid_redirection.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "parvolin/contracts/datatier.h"
#include "platform/com/registry.h"

namespace support {
namespace {

namespace progid = parvolin::contracts::progid;

// Beside the registry in use, so that the servers it names relative to its folder resolve the
// same from the copy.
std::string TempRegistryPath(std::string_view name) {
  // Process id and serial keep copies apart: the third one of process 4711 named "faults" is
  // parvolin-faults-4711-2.reg.
  static std::atomic<int> serial{0};
  return (std::filesystem::path(com::RegistryPath()).parent_path() /
          ("parvolin-" + std::string(name) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(serial++) + ".reg"))
      .string();
}

}  // namespace

ProgIdRedirection::ProgIdRedirection(std::string_view name, const ClsidFor& clsid,
                                     const FactoryFor& factory)
    : registry_path_(TempRegistryPath(name)) {
  try {
    std::shared_ptr<const com::RegistryTree> base = com::ReadRegistry(com::RegistryPath());
    com::UpdateRegistry(registry_path_, [&](com::RegistryTree& tree) {
      tree = *base;
      for (std::size_t i = 0; i < std::size(progid::kAll); ++i) {
        std::string key = com::Utf16ToUtf8(progid::kAll[i]);
        tree.DeleteTree(key);
        tree.Set(key + "\\CLSID", "", com::GuidToString(clsid(i)));
      }
    });
    com::SetRegistryPath(registry_path_);
    for (std::size_t i = 0; i < std::size(progid::kAll); ++i) {
      com::ComPtr<IClassFactory> object = factory(i);
      DWORD cookie = 0;
      com::Check(CoRegisterClassObject(clsid(i), object.Get(), CLSCTX_INPROC_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie));
      // Noted only after a successful registration, so TearDown revokes exactly what was
      // registered.
      cookies_.push_back(cookie);
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so a half-made redirection is undone
    // here.
    TearDown();
    throw;
  }
}

ProgIdRedirection::~ProgIdRedirection() {
  TearDown();
}

void ProgIdRedirection::TearDown() noexcept {
  for (DWORD cookie : cookies_) CoRevokeClassObject(cookie);
  cookies_.clear();
  com::SetRegistryPath("");
  std::remove(registry_path_.c_str());
}

}  // namespace support
