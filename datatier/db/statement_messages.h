// What the providers say about a statement, in the same words for every provider.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "datatier/db/connection.h"

namespace datatier::db {

// The start of a statement's text, for messages: long texts are cut.
inline std::string Excerpt(std::string_view sql) {
  constexpr std::size_t kMax = 200;
  std::string text(sql.substr(0, kMax));
  if (sql.size() > kMax) text += "...";
  return text;
}

// A statement refused before it ran, and why.
inline Error Refused(const std::string& description, const std::string& why, std::string_view sql) {
  return Error(Error::Kind::kRefused,
               description + ": statement refused, " + why + ": " + Excerpt(sql));
}

// A statement given another number of parameters than it has placeholders.
inline Error ParameterCountMismatch(const std::string& description, std::size_t expected,
                                    std::size_t given, std::string_view sql) {
  return Error(Error::Kind::kDatabase, description + ": the statement takes " +
                                           std::to_string(expected) + " parameters but " +
                                           std::to_string(given) + " were given: " + Excerpt(sql));
}

}  // namespace datatier::db
