// What the data tier's tests ask of a failing call: the kind of db::Error it threw.
//
// Thread safety: as `call`.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "datatier/db/connection.h"

namespace datatier::testing {

// The kind of the db::Error that `call` throws, its message into `message` when given; fails
// the test when it throws none.
template <class F>
db::Error::Kind KindOf(F&& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const db::Error& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return db::Error::Kind::kDatabase;
}

}  // namespace datatier::testing
