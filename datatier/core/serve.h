// The error boundary of every data-tier method, and the numbers its errors carry.
//
// A method body throws; Serve turns what it throws into the method's HRESULT and the thread's
// error info, with a description that starts with the class and method ("HeadStore.Insert: ")
// and carries the database's own message, and with the ProgID as source:
//   database errors        kDatabaseError, or kConstraintError for a schema constraint
//   a refused statement    kRefusedStatement (a second statement, a query that writes)
//   the connection string  kConnectStringError (never echoing a password)
//   a clash of a check     kClashError (CheckNumber, CheckName)
//   com::ComError          its own number (type mismatch, overflow ...), the description
//                          prefixed
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "datatier/db/connection.h"
#include "platform/com/error.h"

namespace datatier {

inline constexpr HRESULT kDatabaseError = MakeHr(0x80040300);
inline constexpr HRESULT kClashError = MakeHr(0x80040301);
inline constexpr HRESULT kConnectStringError = MakeHr(0x80040302);
inline constexpr HRESULT kRefusedStatement = MakeHr(0x80040303);
inline constexpr HRESULT kConstraintError = MakeHr(0x80040304);

// The ComError for a database error caught in `where`.
com::ComError TranslateDbError(const db::Error& error, std::u16string_view where,
                               std::u16string_view source);
// `error` with its description prefixed by `where`.
com::ComError Prefixed(const com::ComError& error, std::u16string_view where,
                       std::u16string_view source);

// "HeadStore.Insert": the place named in an error, the class part of `progid` (what follows
// its first ".") and the method.
std::u16string PlaceOf(std::u16string_view progid, std::u16string_view method);

// Runs `body` as the method `method` ("Insert") of the class `progid` ("Rowvane.HeadStore").
template <class F>
HRESULT Serve(std::u16string_view progid, std::u16string_view method, F&& body) noexcept {
  return com::Boundary([&] {
    try {
      body();
    } catch (const db::Error& e) {
      throw TranslateDbError(e, PlaceOf(progid, method), progid);
    } catch (const com::ComError& e) {
      throw Prefixed(e, PlaceOf(progid, method), progid);
    }
  });
}

}  // namespace datatier
