/*
 * Turns JSON values into the VARIANT arguments of one late-bound call and refuses values that do
 * not fit. CallArguments checks the count first, then checks and converts one parameter at a time,
 * so the first misfit in parameter order is the one reported. JsonShapeOf ties a parameter's
 * VARTYPE to the JSON form it accepts, and the naming functions build the text of the errors.
 * Longs passed by reference live in heap cells that CallArguments owns; the variants point into
 * them and OutValues reads them after the call.
 */
#include "tools/callkit/arguments.h"

#include <limits>

#include "platform/com/error.h"

namespace callkit {
namespace {

// The JSON shape a parameter is written in: its name in errors, and the test of a value.
struct Shape {
  std::string_view name;
  bool (Json::*holds)() const noexcept;
};
constexpr Shape kInteger{"a JSON integer", &Json::is_number_integer};
constexpr Shape kString{"a JSON string", &Json::is_string};
constexpr Shape kObject{"a JSON object", &Json::is_object};
constexpr Shape kArray{"a JSON array", &Json::is_array};

// Null for a parameter that takes any JSON value.
const Shape* JsonShapeOf(const com::ParamDesc& param) {
  switch (param.vt) {
    case VT_I4:
    case VT_I4 | VT_BYREF:
      return &kInteger;
    case VT_BSTR:
      return &kString;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // Objects are told apart only by the type name from the type information: any other name
      // gives no shape, so CheckArgument lets every JSON value pass and JsonToVariant decides.
      if (param.type_name == u"_KeyedRecord") return &kObject;
      if (param.type_name == u"_RecordVector") return &kArray;
      return nullptr;
    default:
      return nullptr;
  }
}

bool FitsLong(const Json& value) {
  // Unsigned values are compared unsigned: read as std::int64_t, 18446744073709551615 would become
  // -1 and pass the range test below.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<LONG>::max()};
  const std::int64_t n = value.get<std::int64_t>();
  return n >= std::numeric_limits<LONG>::min() && n <= std::numeric_limits<LONG>::max();
}

}  // namespace

std::string ArgumentName(const com::MethodDesc& method, std::size_t index, Naming naming) {
  const com::ParamDesc& param = method.params[index];
  if (naming == Naming::kByName)
    return "parameter '" + Utf8(param.name) + "' (" + TypeName(param) + ")";
  return Utf8(method.name) + " argument " + std::to_string(index + 1) + " (" + Utf8(param.name) +
         ", " + TypeName(param) + ")";
}

std::string TypeName(const com::ParamDesc& param) {
  if (!param.type_name.empty()) return Utf8(param.type_name);
  std::string base;
  // The mask drops VT_BYREF, so a long by reference takes the VT_I4 case and gets its suffix at
  // the end; a named type returned above carries no suffix.
  switch (param.vt & VT_TYPEMASK) {
    case VT_EMPTY:
      return "none";
    case VT_I2:
      base = "short";
      break;
    case VT_I4:
      base = "long";
      break;
    case VT_R8:
      base = "double";
      break;
    case VT_BSTR:
      base = "BSTR";
      break;
    case VT_BOOL:
      base = "VARIANT_BOOL";
      break;
    case VT_VARIANT:
      base = "VARIANT";
      break;
    case VT_DISPATCH:
      base = "IDispatch";
      break;
    case VT_UNKNOWN:
      base = "IUnknown";
      break;
    default:
      base = "VARTYPE " + std::to_string(param.vt & VT_TYPEMASK);
  }
  return param.vt & VT_BYREF ? base + " (by reference)" : base;
}

std::string ParameterNames(const com::MethodDesc& method, std::size_t first) {
  std::string names;
  for (std::size_t i = first; i < method.params.size(); ++i)
    names += (names.empty() ? "" : " ") + Utf8(method.params[i].name);
  return names;
}

void CheckArgumentCount(const com::MethodDesc& method, std::size_t count) {
  if (count != method.params.size())
    throw ArgumentError(Utf8(method.name) + " takes " + std::to_string(method.params.size()) +
                        " argument(s) (" + ParameterNames(method) + "), got " +
                        std::to_string(count));
}

void CheckArgument(const com::MethodDesc& method, std::size_t index, const Json& value,
                   Naming naming) {
  const com::ParamDesc& param = method.params[index];
  // The whole VARTYPE is matched, flags included: a long is the one type accepted by reference,
  // and VT_BSTR | VT_BYREF lands in the default.
  switch (param.vt) {
    case VT_I4:
    case VT_I4 | VT_BYREF:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_VARIANT:
      break;
    default:
      throw ArgumentError(ArgumentName(method, index, naming) +
                          ": a parameter of this type cannot be passed (VARTYPE " +
                          std::to_string(param.vt) + ")");
  }
  const Shape* shape = JsonShapeOf(param);
  if (shape && !(value.*shape->holds)())
    throw ArgumentError(ArgumentName(method, index, naming) + " is written as " +
                        std::string(shape->name) + ", got a JSON " + value.type_name());
  // FitsLong reads the value as an integer, so it must come after the shape test has ruled out
  // every other JSON type.
  if (shape == &kInteger && !FitsLong(value))
    throw ArgumentError(ArgumentName(method, index, naming) + ": '" + value.dump() +
                        "' is outside the range of a 32-bit integer");
}

CallArguments::CallArguments(const com::MethodDesc& method, std::span<const Json> values,
                             Naming naming) {
  CheckArgumentCount(method, values.size());
  values_.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    CheckArgument(method, i, values[i], naming);
    const com::ParamDesc& param = method.params[i];
    const Json& value = values[i];
    if (param.vt == (VT_I4 | VT_BYREF)) {
      // CheckArgument has proved the value within LONG, so get<LONG> cannot narrow it. The cell is
      // on the heap because the variant keeps its address: growth of by_ref_ or a move of this
      // object moves the unique_ptr, never the LONG.
      auto storage = std::make_unique<LONG>(value.get<LONG>());
      values_.push_back(com::Variant::Ref(storage.get()));
      by_ref_.push_back({std::u16string(param.name), std::move(storage)});
      continue;
    }
    try {
      // The variant's type follows the JSON value and not the parameter: for a VARIANT parameter,
      // 5 becomes a VT_I4 and 5.0 a VT_R8.
      values_.push_back(JsonToVariant(value));
    } catch (const ValueError& e) {
      throw ArgumentError(ArgumentName(method, i, naming) + ": " + e.what());
    } catch (const com::ComError& e) {
      // Text from a command line may be any bytes; JSON parsed from a body is UTF-8 already.
      throw ArgumentError(ArgumentName(method, i, naming) + ": not UTF-8 text (" + e.what() + ")");
    }
  }
}

std::vector<OutValue> CallArguments::OutValues() const {
  std::vector<OutValue> out;
  for (const ByRefLong& p : by_ref_) out.push_back({p.name, com::Variant(*p.value)});
  return out;
}

}  // namespace callkit
