// The host's request decoder: any body, for any method of _DataObject (the first byte picks
// it), is either refused with a message or decoded into one JSON value per parameter after
// sProsString, which the call kit's conversion then takes or refuses cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parvolin/frame/MData.h"
#include "parvolin/frame/interface.h"
#include "platform/com/activation.h"
#include "tools/callkit/arguments.h"
#include "tools/serve/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static com::Apartment apartment;
  if (size == 0) return 0;
  const com::InterfaceDesc& component = com::Describe<_DataObject>();
  const com::MethodDesc& method = component.methods[data[0] % component.methods.size()];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<callkit::Json> values;
  try {
    values = serve::DecodeCallBody(method, body, 1000);
  } catch (const serve::BadRequest&) {
    return 0;
  }
  if (values.size() + 1 != method.params.size()) __builtin_trap();
  values.insert(values.begin(), MData::MakeProperties("Provider=SQLite;Data Source=x.db", 1));
  try {
    callkit::CallArguments args(method, values, callkit::Naming::kByName);
    if (args.Values().size() != method.params.size()) __builtin_trap();
  } catch (const callkit::ArgumentError&) {
    // a value records cannot hold: an integer beyond 32 bits inside a record, too deep a nesting
  }
  return 0;
}
