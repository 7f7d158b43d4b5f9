// The arguments of one late-bound call as the command line gives them: one text per parameter,
// turned into the JSON value the call kit converts (tools/callkit/arguments.h), by the
// parameter types that the method's type information gives:
//   long                 decimal text, strictly: an optional sign and digits, within 32 bits
//   long, by reference   the same; the callee's change is read back as an out value
//   BSTR                 the text as it is
//   an object            JSON text, or @FILE for JSON read from a file (@- reads stdin)
//   VARIANT              the same as an object: any JSON value
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "tools/callkit/arguments.h"
#include "tools/callkit/component.h"
#include "tools/callkit/json_output.h"
#include "tools/callkit/records.h"
#include "tools/callkit/values.h"

namespace client {

// The call kit's names that the tool's code uses throughout.
using callkit::CallArguments;
using callkit::CellText;
using callkit::Component;
using callkit::Dump;
using callkit::HresultText;
using callkit::IsObject;
using callkit::Json;
using callkit::JsonToVariant;
using callkit::ObjectShape;
using callkit::OutValue;
using callkit::RecordsetCursor;
using callkit::ShapeOf;
using callkit::TypeName;
using callkit::Utf8;
using callkit::VariantToJson;
using callkit::WriteJsonError;
using callkit::WriteJsonOutcome;

// A command line the tool cannot run: it exits with the usage status and this message.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command that cannot be carried out for a cause outside the call (a database that is not
// there): it exits with the failure status and this message.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// " (did you mean 'GetTplData'?)" for the name of `names` closest to `word` by edit distance
// (letters without case), when one is close enough to be a slip; empty otherwise.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& names);

// Strict decimal text of a signed 32-bit integer; UsageError naming `what` otherwise.
LONG ParseLong(std::string_view text, std::string_view what);

// The component's method named `name`, in any case, as names are late-bound; UsageError naming
// it, with the closest name, when it has none.
const com::MethodDesc& FindMethod(const callkit::Component& component, std::string_view name);

// One JSON value per parameter, in order, from one text each. UsageError when the count differs
// or a text cannot be read (not a decimal integer, not JSON, a file that cannot be read).
std::vector<callkit::Json> ArgumentValues(const com::MethodDesc& method,
                                          std::span<const std::string> texts);

// The call's arguments from one value per parameter, converted by the call kit; UsageError for
// a value that does not fit its parameter.
CallArguments ConvertArguments(const com::MethodDesc& method, std::span<const Json> values);
// ArgumentValues, then ConvertArguments: UsageError for every fault.
CallArguments ReadArguments(const com::MethodDesc& method, std::span<const std::string> texts);

// sProsString for the connection string the tool was given, and the user, if one was given.
// UsageError for a connection string that cannot be braced into it.
std::string PropertiesFor(const std::string& connect, std::optional<LONG> user_id);

}  // namespace client
