// The host's request decoder: any body, for any method of _DataObject (the first byte picks
// it), is either refused with a message or decoded into one text per parameter after
// sProsString, which the client tool's conversion then takes or refuses cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parvolin/frame/interface.h"
#include "platform/com/activation.h"
#include "tools/parvolin/arguments.h"
#include "tools/serve/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static com::Apartment apartment;
  if (size == 0) return 0;
  const com::InterfaceDesc& component = com::Describe<_DataObject>();
  const com::MethodDesc& method = component.methods[data[0] % component.methods.size()];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> texts;
  try {
    texts = serve::DecodeCallBody(method, body, 1000);
  } catch (const serve::BadRequest&) {
    return 0;
  }
  if (texts.size() + 1 != method.params.size()) __builtin_trap();
  texts.insert(texts.begin(), "ConnectString={Provider=SQLite;Data Source=x.db};UserID=1");
  try {
    client::CallArguments args(method, texts);
  } catch (const client::UsageError&) {
    // a value its parameter cannot take: an integer beyond 32 bits, text that is not UTF-8
  }
  return 0;
}
