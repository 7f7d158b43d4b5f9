// What the providers say about a statement, in the same words for every provider.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "datatier/db/connection.h"

namespace datatier::db {

// The start of a statement's text or of a value, for messages: long texts are cut, and a NUL
// character shows as \0.
inline std::string Excerpt(std::string_view sql) {
  constexpr std::size_t kMax = 200;
  std::string text;
  for (char c : sql.substr(0, kMax)) text += c == '\0' ? std::string("\\0") : std::string(1, c);
  if (sql.size() > kMax) text += "...";
  return text;
}

// A statement refused before it ran, and why.
inline Error Refused(const std::string& description, const std::string& why, std::string_view sql) {
  return Error(Error::Kind::kRefused,
               description + ": statement refused, " + why + ": " + Excerpt(sql));
}

// A statement that holds a NUL character is refused, rather than cut there by a database that
// reads its text up to the first NUL.
inline void RefuseNul(const std::string& description, std::string_view sql) {
  std::size_t at = sql.find('\0');
  if (at != std::string_view::npos)
    throw Refused(description, "it holds a NUL character at byte " + std::to_string(at + 1), sql);
}

// A statement stopped because its transaction passed its deadline.
inline Error TransactionTimedOut(const std::string& description, std::string_view sql) {
  return Error(Error::Kind::kTimeout, description +
                                          ": stopped, the transaction passed its timeout "
                                          "(PARVOLIN_TX_TIMEOUT) and is rolled back: " +
                                          Excerpt(sql));
}

// A check stopped for running longer than its limit.
inline Error CheckTimedOut(const std::string& description, std::chrono::milliseconds limit,
                           std::string_view sql) {
  return Error(Error::Kind::kTimeout, description + ": the check was stopped after its limit of " +
                                          std::to_string(limit.count()) + " ms: " + Excerpt(sql));
}

// A statement given another number of parameters than it has placeholders.
inline Error ParameterCountMismatch(const std::string& description, std::size_t expected,
                                    std::size_t given, std::string_view sql) {
  return Error(Error::Kind::kDatabase, description + ": the statement takes " +
                                           std::to_string(expected) + " parameters but " +
                                           std::to_string(given) + " were given: " + Excerpt(sql));
}

}  // namespace datatier::db
