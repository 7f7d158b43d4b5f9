// The arguments of one late-bound call, converted from one JSON value per parameter by the
// parameter types that the method's type information gives:
//   long                 a JSON integer within 32 bits
//   long, by reference   the same; the callee's change is read back as an out value
//   BSTR                 a JSON string
//   _KeyedRecord         a JSON object (a record; values.h tells how JSON becomes VARIANTs)
//   _RecordVector        a JSON array (a vector)
//   another object       any JSON value
//   VARIANT              any JSON value
// Where the values come from is the caller's: the tool reads them from its command line, the
// host from a request's body. Both hand over values, never text to be read again, so nothing
// here opens a file or reads an input.
//
// Thread safety: apartment-bound once converted (records are objects).
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "tools/callkit/values.h"

namespace callkit {

// A value that does not fit its parameter; the message names the parameter as the caller asked.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How an error names a parameter: by its place, as a command line gives arguments
// ("GetTplData argument 2 (lClassID, long)"), or by its name, as a body of named values does
// ("parameter 'lClassID' (long)").
enum class Naming { kByPosition, kByName };
std::string ArgumentName(const com::MethodDesc& method, std::size_t index, Naming naming);

// The type of a parameter or result as the type information names it: "BSTR", "long",
// "long (by reference)", "_KeyedRecord", "VARIANT_BOOL".
std::string TypeName(const com::ParamDesc& param);

// The names of a method's parameters from `first` on: "sProsString lClassID".
std::string ParameterNames(const com::MethodDesc& method, std::size_t first = 0);

// Whether `method` takes `count` arguments; ArgumentError naming what it takes otherwise.
void CheckArgumentCount(const com::MethodDesc& method, std::size_t count);

// Whether `value` has the JSON shape that parameter `index` of `method` takes (and a long's
// value fits 32 bits), without converting it. ArgumentError naming it otherwise.
void CheckArgument(const com::MethodDesc& method, std::size_t index, const Json& value,
                   Naming naming);

// A parameter passed by reference, with the value the callee left in it.
struct OutValue {
  std::u16string name;
  com::Variant value;
};

class CallArguments {
 public:
  // One value per parameter, in order. ArgumentError when the count differs or a value does not
  // fit its parameter (CheckArgument), or its records cannot be made of it (values.h).
  CallArguments(const com::MethodDesc& method, std::span<const Json> values, Naming naming);
  CallArguments(CallArguments&&) = default;  // the by-reference storage moves with its owner
  CallArguments& operator=(CallArguments&&) = default;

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

}  // namespace callkit
