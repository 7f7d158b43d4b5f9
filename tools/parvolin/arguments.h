// The arguments of one late-bound call, converted from command-line texts by the parameter
// types that the method's type information gives:
//   long                 decimal text, strictly: an optional sign and digits, within 32 bits
//   long, by reference   the same; the callee's change is read back as an out value
//   BSTR                 the text as it is
//   an object            JSON text, or @FILE for JSON read from a file (@- reads stdin)
//   VARIANT              the same as an object: any JSON value
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"

namespace client {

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

// A parameter passed by reference, with the value the callee left in it.
struct OutValue {
  std::u16string name;
  com::Variant value;
};

// The names of a method's parameters from `first` on: "sProsString lClassID".
std::string ParameterNames(const com::MethodDesc& method, std::size_t first = 0);

// Strict decimal text of a signed 32-bit integer; UsageError naming `what` otherwise.
LONG ParseLong(std::string_view text, std::string_view what);

class CallArguments {
 public:
  // One text per parameter, in order. UsageError when the count differs or a text does not
  // fit its parameter.
  CallArguments(const com::MethodDesc& method, std::span<const std::string> texts);
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  // In parameter order, ready for com::CallMethodV; by-reference ones point into this object.
  std::span<com::Variant> Values() { return values_; }
  // The by-reference parameters as they are now (after the call: as the callee left them).
  std::vector<OutValue> OutValues() const;

 private:
  struct ByRefLong {
    std::u16string name;
    std::unique_ptr<LONG> value;  // a stable address for the BYREF variant
  };
  std::vector<com::Variant> values_;
  std::vector<ByRefLong> by_ref_;
};

// The properties string of a call: "ConnectString={...};UserID=N", the connection string
// braced so that its semicolons stay inside it. UsageError for a connection string holding
// "}", which would end the braced value early and change what the component reads.
std::string BuildPropertiesString(const std::string& connect, const LONG* user_id);

// The type of a parameter or result as the type information names it: "BSTR", "long",
// "long (by reference)", "_KeyedRecord", "VARIANT_BOOL".
std::string TypeName(const com::ParamDesc& param);

}  // namespace client
