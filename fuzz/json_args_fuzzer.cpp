// The call kit's JSON values (the tool's arguments, the host's bodies): any text, parsed as JSON,
// becomes records, vectors and values, and back. Whatever the text, the result is a value or a
// clean refusal, and what converts reads back as the same JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/com/activation.h"
#include "tools/callkit/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static com::Apartment apartment;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  callkit::Json json = callkit::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  com::Variant value;
  try {
    value = callkit::JsonToVariant(json);
  } catch (const callkit::ValueError&) {
    return 0;  // refused with a message: integers beyond 32 bits, too deep a nesting
  } catch (const com::ComError&) {
    return 0;  // text that is not valid UTF-8
  }
  callkit::Json back = callkit::VariantToJson(value.Raw());
  // Integers and text come back as given; doubles as the same double.
  if (back != json && back.dump() != json.dump()) __builtin_trap();
  return 0;
}
