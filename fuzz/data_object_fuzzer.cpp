// The component's own IDispatch on arbitrary argument arrays, as any late-bound client can call
// it: every method of _DataObject with any arguments. No data tier is registered (the registry
// is a file that does not exist), so each method fails at its first data-tier call at the
// latest; what matters is that every call ends in a clean failure or success, with nothing
// leaked and no reference kept, and that the transaction frame stays sound across calls.
// data_object_db_fuzzer runs the same methods on the real data tier.
#include <unistd.h>

#include <filesystem>

#include "fuzz/fuzzed_call.h"
#include "parvolin/frame/data_object.h"
#include "platform/com/activation.h"
#include "platform/com/server.h"
#include "platform/testing/temp_directory.h"

namespace {

// A registry file that is never written, in a directory of the process's own.
void UseEmptyRegistry() {
  static const support::TempDirectory directory("parvolin-fuzz");
  com::SetRegistryPath(directory.File("none.reg"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UseEmptyRegistry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<fuzz::MethodChoice> kMethods =
      fuzz::MethodsOf(com::Describe<_DataObject>());
  com::Apartment apartment;
  fuzz::Reader in(data, size);
  com::ComPtr<fuzz::Probe> probe = fuzz::Probe::Make();
  probe->Set(fuzz::Probe::Answer::Text, 0, in.Text(32));
  com::ComPtr<IDispatch> object;
  fuzz::Require(
      SUCCEEDED(com::CreateObjectOf<parvolin::DataObject>(IID_IDispatch, object.put_void())),
      "DataObject cannot be created");
  for (int call = 0; call < 3 && !in.Empty(); ++call) {
    fuzz::FuzzedCall fuzzed(in, kMethods, probe.Get());
    fuzzed.InvokeOn(object.Get());
  }
  fuzz::Require(fuzz::ReferencesOf(object.Get()) == 1, "a call left references on DataObject");
  return 0;
}
