// The data tier replaced in-process for the life of a ProgIdRedirection: every data-tier ProgID
// (parvolin::contracts::progid::kAll) names a class of the test's own, whose class object the
// test supplies and which is registered for this process only.
//
// The ProgIDs resolve through a registry of the redirection's own: a copy of the build tree's
// registry in which only the data-tier ProgIDs are changed, so that everything else (the
// component, the record library, the real data-tier classes under their CLSIDs) resolves as
// before. The copy is removed again, and the build tree's registry restored, at the end.
//
// Thread safety: one ProgIdRedirection at a time per process, made and destroyed on the test's
// thread (its apartment).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/activation.h"

namespace support {

class ProgIdRedirection {
 public:
  // For the i-th ProgID of kAll: the CLSID it is to name, and the class object created for it.
  using ClsidFor = std::function<CLSID(std::size_t index)>;
  using FactoryFor = std::function<com::ComPtr<IClassFactory>(std::size_t index)>;

  // `name` tells the temporary registry file apart ("parvolin-<name>-<pid>-<n>.reg"). Throws
  // what reading or writing the registry throws, and what registering a class object throws;
  // nothing is left in place then.
  ProgIdRedirection(std::string_view name, const ClsidFor& clsid, const FactoryFor& factory);
  ~ProgIdRedirection();
  ProgIdRedirection(const ProgIdRedirection&) = delete;
  ProgIdRedirection& operator=(const ProgIdRedirection&) = delete;

  // The registry the process reads meanwhile, for further changes of the test's own.
  const std::string& registry_path() const { return registry_path_; }

 private:
  void TearDown() noexcept;

  std::string registry_path_;
  std::vector<DWORD> cookies_;
};

}  // namespace support
