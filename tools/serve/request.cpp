#include "tools/serve/request.h"

#include <set>

#include "tools/callkit/arguments.h"

namespace serve {
namespace {

using callkit::Json;

// The names a remote caller may never set: the host alone decides the database and the user.
const std::set<std::string, std::less<>> kReservedNames = {"sProsString", "ConnectString",
                                                           "UserID"};

struct TooDeep {};
struct TooMany {};

std::string Quoted(std::string_view name) {
  return "'" + std::string(name) + "'";
}

}  // namespace

Json ParseBody(std::string_view body, std::size_t max_entries) {
  // The parser keeps its own stack, but a value nested deeper than any record may be is refused
  // while it is read, so that nothing later walks it recursively. The items of arrays (the
  // entries of a template, the records of a vector) are counted against `max_entries`: a record
  // holds as many values as its keys, so counting values would make the limit a template's
  // size; the body's byte limit already bounds what one record can hold.
  std::vector<bool> in_array;  // one per open container: is it an array?
  std::size_t entries = 0;
  auto guard = [&](int depth, Json::parse_event_t event, Json&) {
    if (depth > kMaxJsonNesting + 1) throw TooDeep{};  // the body, and values as deep as records go
    const bool starts_value = event == Json::parse_event_t::value ||
                              event == Json::parse_event_t::object_start ||
                              event == Json::parse_event_t::array_start;
    if (starts_value && !in_array.empty() && in_array.back() && ++entries > max_entries)
      throw TooMany{};
    if (event == Json::parse_event_t::object_start) in_array.push_back(false);
    if (event == Json::parse_event_t::array_start) in_array.push_back(true);
    if ((event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) &&
        !in_array.empty())
      in_array.pop_back();
    return true;
  };
  try {
    return Json::parse(body.begin(), body.end(), guard);
  } catch (const TooDeep&) {
    throw BadRequest("the body's values nest deeper than " + std::to_string(kMaxJsonNesting) +
                     " levels");
  } catch (const TooMany&) {
    throw TooManyValues("the body holds more than " + std::to_string(max_entries) +
                        " entries (items of arrays), the most this host takes in one call");
  } catch (const Json::exception& e) {
    // A syntax error, and also a number beyond a double (out_of_range, not a parse_error).
    throw BadRequest(std::string("the body is not valid JSON: ") + e.what());
  }
}

std::vector<Json> DecodeCallBody(const com::MethodDesc& method, std::string_view body,
                                 std::size_t max_entries) {
  Json json = body.empty() ? Json::object() : ParseBody(body, max_entries);
  if (!json.is_object())
    throw BadRequest(std::string("the body is a JSON object of parameters, got a JSON ") +
                     json.type_name());
  for (const auto& [key, value] : json.items()) {
    if (kReservedNames.contains(key))
      throw BadRequest(Quoted(key) +
                       " cannot be sent: the host builds sProsString from its own connection "
                       "string and the signed-in user");
    bool known = false;
    for (std::size_t i = 1; i < method.params.size() && !known; ++i)
      known = callkit::Utf8(method.params[i].name) == key;
    if (!known)
      throw BadRequest(callkit::Utf8(method.name) + " has no parameter " + Quoted(key) +
                       (method.params.size() > 1
                            ? " (it takes: " + callkit::ParameterNames(method, 1) + ")"
                            : " (it takes none)"));
  }
  std::vector<Json> values;
  for (std::size_t i = 1; i < method.params.size(); ++i) {
    const com::ParamDesc& param = method.params[i];
    auto found = json.find(callkit::Utf8(param.name));
    if (found == json.end())
      throw BadRequest(callkit::Utf8(method.name) + " needs the parameter " +
                       Quoted(callkit::Utf8(param.name)) + " (" + callkit::TypeName(param) + ")");
    try {
      callkit::CheckArgument(method, i, *found, callkit::Naming::kByName);
    } catch (const callkit::ArgumentError& e) {
      throw BadRequest(e.what());
    }
    values.push_back(std::move(*found));
  }
  return values;
}

}  // namespace serve
