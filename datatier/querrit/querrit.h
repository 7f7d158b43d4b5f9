// Querrit: the SQL runner and the database clock, plain classes that take part in their
// caller's transaction through the data tier's session (core/session.h).
#pragma once

#include "platform/com/server.h"

struct _SqlRunner : IDispatch {
  static constexpr IID kIid{
      0x4d9d9078, 0x61c8, 0x4a84, {0x90, 0x4f, 0xc7, 0x62, 0x23, 0x16, 0x08, 0x37}};
  static constexpr std::u16string_view kName = u"_SqlRunner";
  using Base = IDispatch;
  // Runs exactly one SQL statement (by reference or by value); a text holding a second
  // statement or a NUL character is refused and nothing of it runs. "DELETE table WHERE ..."
  // is taken as "DELETE FROM table WHERE ...". A statement that only reads (a query among
  // them) is only checked: it runs as db::Connection::Check does, leaving nothing behind,
  // stopped after CheckTimeLimit() (core/session.h); a query with nothing to select is refused.
  virtual HRESULT STDMETHODCALLTYPE ExecSql(BSTR connect_string, VARIANT* sql) = 0;
};

struct _Clock : IDispatch {
  static constexpr IID kIid{
      0x92038135, 0x1c14, 0x4159, {0x86, 0xae, 0x82, 0x00, 0xde, 0xb1, 0xdd, 0x17}};
  static constexpr std::u16string_view kName = u"_Clock";
  using Base = IDispatch;
  // The database's current local date and time as a DATE.
  virtual HRESULT STDMETHODCALLTYPE CurrentDate(BSTR connect_string, VARIANT* now) = 0;
};

namespace com {
template <>
const InterfaceDesc& Describe<_SqlRunner>();
template <>
const InterfaceDesc& Describe<_Clock>();
}  // namespace com

namespace querrit {
// The ProgIDs of the classes, for the class table and as the source of their errors.
inline constexpr std::u16string_view kSqlRunnerProgId = u"Querrit.SqlRunner";
inline constexpr std::u16string_view kClockProgId = u"Querrit.Clock";

HRESULT CreateSqlRunner(REFIID riid, void** ppv);
HRESULT CreateClock(REFIID riid, void** ppv);
}  // namespace querrit
