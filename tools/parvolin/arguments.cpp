#include "tools/parvolin/arguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>

#include "datatier/db/connection_string.h"
#include "tools/parvolin/terminal_text.h"
#include "tools/parvolin/values.h"

namespace client {
namespace {

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The JSON text of an argument: itself, or the contents of the file after "@".
std::string JsonSource(const std::string& text, const std::string& what) {
  if (text.empty() || text[0] != '@') return text;
  std::string path = text.substr(1);
  if (path == "-") return ReadAll(std::cin);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError(what + ": cannot read the file " + Quoted(path));
  return ReadAll(file);
}

// Where the JSON parser stopped, in the user's terms: the library's own text names its
// internals, so only its position is taken from it.
std::string JsonSyntaxMessage(const std::string& source, std::size_t byte) {
  if (byte > source.size()) return "not valid JSON: the text ends before the value does";
  std::size_t at = byte == 0 ? 0 : byte - 1;
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  std::size_t begin = at;
  while (begin > 0 && (static_cast<unsigned char>(source[begin]) & 0xC0) == 0x80) --begin;
  std::size_t end = std::min(source.size(), begin + 16);
  while (end < source.size() && (static_cast<unsigned char>(source[end]) & 0xC0) == 0x80) ++end;
  return "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ", at '" + EscapeControls(source.substr(begin, end - begin)) + "'";
}

com::Variant JsonArgument(const com::ParamDesc& param, const std::string& text,
                          const std::string& what) {
  Json json;
  const std::string source = JsonSource(text, what);
  try {
    json = Json::parse(source);
  } catch (const Json::parse_error& e) {
    throw UsageError(what + ": " + JsonSyntaxMessage(source, e.byte));
  }
  // A typed object parameter says which JSON shape it needs.
  if (param.type_name == u"_KeyedRecord" && !json.is_object())
    throw UsageError(what + ": a _KeyedRecord is written as a JSON object, got a JSON " +
                     json.type_name());
  if (param.type_name == u"_RecordVector" && !json.is_array())
    throw UsageError(what + ": a _RecordVector is written as a JSON array, got a JSON " +
                     json.type_name());
  try {
    return JsonToVariant(json);
  } catch (const ValueError& e) {
    throw UsageError(what + ": " + e.what());
  }
}

com::Variant TextArgument(const std::string& text, const std::string& what) {
  try {
    return com::Variant(std::u16string_view(com::Utf8ToUtf16(text)));
  } catch (const com::ComError& e) {
    throw UsageError(what + ": not UTF-8 text (" + e.what() + ")");
  }
}

}  // namespace

std::string DidYouMean(std::string_view word, const std::vector<std::string>& names) {
  const std::string closest =
      datatier::db::ClosestName(word, std::vector<std::string_view>(names.begin(), names.end()));
  return closest.empty() ? std::string() : " (did you mean '" + closest + "'?)";
}

std::string ParameterNames(const com::MethodDesc& method, std::size_t first) {
  std::string names;
  for (std::size_t i = first; i < method.params.size(); ++i)
    names += (names.empty() ? "" : " ") + Utf8(method.params[i].name);
  return names;
}

LONG ParseLong(std::string_view text, std::string_view what) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto failure = [&](std::string_view why) {
    return UsageError(std::string(what) + ": " + Quoted(text) + " is " + std::string(why));
  };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    throw failure("not a decimal integer");
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 31;  // |LONG_MIN|
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > kMaxMagnitude ||
      (!negative && magnitude == kMaxMagnitude))
    throw failure("outside the range of a 32-bit integer");
  return negative ? static_cast<LONG>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<LONG>(magnitude);
}

CallArguments::CallArguments(const com::MethodDesc& method, std::span<const std::string> texts) {
  const std::string method_name = Utf8(method.name);
  if (texts.size() != method.params.size()) {
    throw UsageError(method_name + " takes " + std::to_string(method.params.size()) +
                     " argument(s) (" + ParameterNames(method) + "), got " +
                     std::to_string(texts.size()));
  }
  values_.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const com::ParamDesc& param = method.params[i];
    const std::string what = method_name + " argument " + std::to_string(i + 1) + " (" +
                             Utf8(param.name) + ", " + TypeName(param) + ")";
    const std::string& text = texts[i];
    switch (param.vt) {
      case VT_I4:
        values_.emplace_back(ParseLong(text, what));
        break;
      case VT_I4 | VT_BYREF: {
        auto storage = std::make_unique<LONG>(ParseLong(text, what));
        values_.push_back(com::Variant::Ref(storage.get()));
        by_ref_.push_back({std::u16string(param.name), std::move(storage)});
        break;
      }
      case VT_BSTR:
        values_.push_back(TextArgument(text, what));
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
      case VT_VARIANT:
        values_.push_back(JsonArgument(param, text, what));
        break;
      default:
        throw UsageError(what + ": the tool cannot pass a parameter of this type (VARTYPE " +
                         std::to_string(param.vt) + ")");
    }
  }
}

std::vector<OutValue> CallArguments::OutValues() const {
  std::vector<OutValue> out;
  for (const ByRefLong& p : by_ref_) out.push_back({p.name, com::Variant(*p.value)});
  return out;
}

std::string BuildPropertiesString(const std::string& connect, const LONG* user_id) {
  if (connect.find('}') != std::string::npos)
    throw UsageError(
        "--connect: a connection string cannot hold '}', which would end it early "
        "in the properties string");
  std::string props = "ConnectString={" + connect + "}";
  if (user_id) props += ";UserID=" + std::to_string(*user_id);
  return props;
}

std::string TypeName(const com::ParamDesc& param) {
  if (!param.type_name.empty()) return Utf8(param.type_name);
  std::string base;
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

}  // namespace client
