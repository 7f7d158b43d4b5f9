/*
 * Turns the words of a command line into the arguments of one late-bound call, and words every
 * fault as a UsageError. FindMethod picks the method description; ArgumentValues then reads each
 * text according to the type of its parameter, through ParseLong, JsonArgument or as plain text.
 * ConvertArguments hands the resulting JSON values to the call kit, and ReadArguments chains the
 * two steps. Exceptions of the lower layers are caught at each boundary and thrown again as
 * UsageError, so callers have one type to handle.
 */
#include "tools/parvolin/arguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>

#include "datatier/db/connection_string.h"
#include "parvolin/frame/MData.h"
#include "tools/parvolin/terminal_text.h"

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
  // Only the first character is tested, so an "@" inside JSON text is left alone; no JSON value
  // begins with one, so the two forms cannot be confused.
  if (text.empty() || text[0] != '@') return text;
  std::string path = text.substr(1);
  // This reads stdin to its end, so only one argument of a call can use it; a second "@-" would
  // get empty text.
  if (path == "-") return ReadAll(std::cin);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError(what + ": cannot read the file " + Quoted(path));
  return ReadAll(file);
}

// Where the JSON parser stopped, in the user's terms: the library's own text names its
// internals, so only its position is taken from it.
std::string JsonSyntaxMessage(const std::string& source, std::size_t byte) {
  // The parser counts bytes from 1 and counts the end of input as one more, so a position beyond
  // the size means the text ran out. For the 8 bytes of `{"FID": ` it reports 9.
  if (byte > source.size()) return "not valid JSON: the text ends before the value does";
  // Makes the position zero-based; the test for 0 keeps the unsigned subtraction from wrapping
  // round.
  std::size_t at = byte == 0 ? 0 : byte - 1;
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are not counted, so a column is a character and not a
      // byte: "ü" takes two bytes but one column.
      ++column;
    }
  }
  // The excerpt starts at the lead byte of the character at fault and runs for about 16 bytes,
  // stretched at the end so that no character is cut in half.
  std::size_t begin = at;
  while (begin > 0 && (static_cast<unsigned char>(source[begin]) & 0xC0) == 0x80) --begin;
  std::size_t end = std::min(source.size(), begin + 16);
  while (end < source.size() && (static_cast<unsigned char>(source[end]) & 0xC0) == 0x80) ++end;
  return "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ", at '" + EscapeControls(source.substr(begin, end - begin)) + "'";
}

// The JSON value of an object's or VARIANT's text: the text itself, or the file after "@".
Json JsonArgument(const std::string& text, const std::string& what) {
  // Read outside the try block because the handler needs the same text to work out the line and
  // column.
  const std::string source = JsonSource(text, what);
  try {
    return Json::parse(source);
  } catch (const Json::parse_error& e) {
    throw UsageError(what + ": " + JsonSyntaxMessage(source, e.byte));
  }
}

}  // namespace

std::string DidYouMean(std::string_view word, const std::vector<std::string>& names) {
  const std::string closest =
      datatier::db::ClosestName(word, std::vector<std::string_view>(names.begin(), names.end()));
  return closest.empty() ? std::string() : " (did you mean '" + closest + "'?)";
}

LONG ParseLong(std::string_view text, std::string_view what) {
  std::string_view digits = text;
  bool negative = false;
  // Only one sign is taken off, so "--1" still holds a "-" and fails the digit check below.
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
  // One more than the largest LONG: 2147483648 is accepted with a minus sign and refused without
  // one.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 31;  // |LONG_MIN|
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > kMaxMagnitude ||
      (!negative && magnitude == kMaxMagnitude))
    throw failure("outside the range of a 32-bit integer");
  // Negated in 64 bits because 2147483648 does not fit a LONG until it has its sign.
  return negative ? static_cast<LONG>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<LONG>(magnitude);
}

const com::MethodDesc& FindMethod(const callkit::Component& component, std::string_view name) {
  std::u16string wide;
  try {
    wide = com::Utf8ToUtf16(name);
  } catch (const com::ComError&) {
    throw UsageError("the method name is not UTF-8 text");
  }
  const com::MethodDesc* method = component.Interface().FindByName(wide);
  if (!method) {
    std::vector<std::string> names;
    for (const com::MethodDesc& m : component.Interface().methods) names.push_back(Utf8(m.name));
    throw UsageError("the component has no method '" + EscapeControls(name) + "'" +
                     DidYouMean(name, names) + "; `parvolin methods` lists them");
  }
  return *method;
}

std::vector<Json> ArgumentValues(const com::MethodDesc& method,
                                 std::span<const std::string> texts) {
  // The count must be checked before the loop, which indexes method.params by the position of each
  // text.
  try {
    callkit::CheckArgumentCount(method, texts.size());
  } catch (const callkit::ArgumentError& e) {
    throw UsageError(e.what());
  }
  std::vector<Json> values;
  values.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string what = callkit::ArgumentName(method, i, callkit::Naming::kByPosition);
    const std::string& text = texts[i];
    switch (method.params[i].vt) {
      case VT_I4:
      // A by-reference long is read like a plain one: the text gives the value the callee starts
      // from.
      case VT_I4 | VT_BYREF:
        values.emplace_back(ParseLong(text, what));
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
      case VT_VARIANT:
        values.push_back(JsonArgument(text, what));
        break;
      default:
        // Text as it is; the call kit refuses it for a parameter it cannot pass.
        values.emplace_back(text);
    }
  }
  return values;
}

CallArguments ConvertArguments(const com::MethodDesc& method, std::span<const Json> values) {
  try {
    return CallArguments(method, values, callkit::Naming::kByPosition);
  } catch (const callkit::ArgumentError& e) {
    throw UsageError(e.what());
  }
}

CallArguments ReadArguments(const com::MethodDesc& method, std::span<const std::string> texts) {
  // The JSON values are a temporary that is gone on return, so CallArguments must not keep views
  // into them.
  return ConvertArguments(method, ArgumentValues(method, texts));
}

std::string PropertiesFor(const std::string& connect, std::optional<LONG> user_id) {
  try {
    return MData::MakeProperties(connect, user_id);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--connect: ") + e.what());
  }
}

}  // namespace client
