// The data-tier components the component calls, by ProgID and method name. They are reached only
// late-bound (com::CreateObject, com::CallMethod), always with the connection string first; any
// component meeting these contracts can stand in.
#pragma once

#include <string_view>
#include <utility>

#include "parvolin/frame/MData.h"
#include "platform/com/dispatch.h"

namespace parvolin::contracts {

namespace progid {
inline constexpr std::u16string_view kHeadStore = u"Rowvane.HeadStore";
inline constexpr std::u16string_view kLineStore = u"Rowvane.LineStore";
inline constexpr std::u16string_view kClassLinks = u"Rowvane.ClassLinks";
inline constexpr std::u16string_view kItemStore = u"Rowvane.ItemStore";
inline constexpr std::u16string_view kAcctStore = u"Rowvane.AcctStore";
inline constexpr std::u16string_view kSqlRunner = u"Querrit.SqlRunner";
inline constexpr std::u16string_view kClock = u"Querrit.Clock";
inline constexpr std::u16string_view kIdIssuer = u"Idrell.IdIssuer";
// Every data-tier ProgID above, once each.
inline constexpr std::u16string_view kAll[] = {kHeadStore, kLineStore, kClassLinks, kItemStore,
                                               kAcctStore, kSqlRunner, kClock,      kIdIssuer};
}  // namespace progid

namespace method {
inline constexpr std::u16string_view kQuery = u"Query";
inline constexpr std::u16string_view kCheckNumber = u"CheckNumber";
inline constexpr std::u16string_view kCheckName = u"CheckName";
inline constexpr std::u16string_view kDelete = u"Delete";
inline constexpr std::u16string_view kInsert = u"Insert";
inline constexpr std::u16string_view kUpdateData = u"UpdateData";
inline constexpr std::u16string_view kGetAddItem = u"GetAddItem";
inline constexpr std::u16string_view kGetItemClass = u"GetItemClass";
inline constexpr std::u16string_view kExecSql = u"ExecSql";
inline constexpr std::u16string_view kCurrentDate = u"CurrentDate";
inline constexpr std::u16string_view kGetMaxID = u"GetMaxID";
}  // namespace method

// `component.method(connection string, args...)`: the connection string is read anew from the
// properties string for every call and goes first, by value, as each data-tier call wants it.
// Throws the callee's error (com::CallMethod).
template <class... Args>
com::Variant TierCall(const com::ComPtr<IDispatch>& component, std::u16string_view method,
                      std::u16string_view sProsString, Args&&... args) {
  return com::CallMethod(component.Get(), method, MData::GetConnectString(sProsString),
                         std::forward<Args>(args)...);
}

}  // namespace parvolin::contracts
