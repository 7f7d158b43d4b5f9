// The body of a call to the host, `POST /api/v1/<Method>`: one JSON object naming the method's
// parameters after sProsString, each in the JSON shape of the call kit (tools/callkit/arguments.h),
// which `parvolin call --json` prints too:
//   long                 a JSON integer
//   long, by reference   a JSON integer (its value after the call comes back under "out")
//   BSTR                 a JSON string
//   a record, a vector   a JSON object, a JSON array (records nested at most 64 levels)
//   VARIANT              any JSON value
// {"lClassID": 3}, {"Datas": {"FID": -1, ...}}, {} for GetAllItems.
//
// The host builds sProsString itself, so a body naming sProsString, ConnectString or UserID is
// refused, as is any other name the method does not take, a parameter left out, and a value of
// another JSON type. The decoder hands each parameter's JSON value, checked against its type,
// to the call kit's CallArguments, which converts it as it converts the tool's.
//
// Thread safety: pure functions.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.h"
#include "tools/callkit/values.h"

namespace serve {

// A body the host refuses before any call: answered 400 with this message.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A body holding more entries (items of arrays) than the host takes: answered 413.
class TooManyValues : public BadRequest {
 public:
  using BadRequest::BadRequest;
};

inline constexpr int kMaxJsonNesting = 64;

// The values of the method's parameters after sProsString, in order, each of the JSON shape its
// parameter takes (callkit::CheckArgument). Throws BadRequest saying which name or value is
// wrong, TooManyValues when the body's arrays hold more than `max_entries` items in all (each
// record of a vector, each entry of a template counts one, whatever it holds).
std::vector<callkit::Json> DecodeCallBody(const com::MethodDesc& method, std::string_view body,
                                          std::size_t max_entries);

// The body parsed as JSON with the same nesting and size bounds; for the host's other
// endpoints. Throws BadRequest, TooManyValues.
callkit::Json ParseBody(std::string_view body, std::size_t max_entries);

}  // namespace serve
