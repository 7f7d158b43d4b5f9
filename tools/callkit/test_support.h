// Shared by the tests of the call kit and of its clients: an apartment per test, and whether
// the record library is registered (the tests that need it skip themselves until it is).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "tools/callkit/records.h"

namespace callkit {

class ClientTest : public ::testing::Test {
 protected:
  static bool RecordLibraryRegistered() {
    CLSID clsid;
    return SUCCEEDED(CLSIDFromProgID(u"Records.KeyedRecord", &clsid));
  }

  com::Apartment apartment_;
};

inline com::Variant AsVariant(const com::ComPtr<_Recordset>& rs) {
  return com::Variant(static_cast<IDispatch*>(rs.Get()));
}

// Two template headers, the second with a Null and an Empty cell.
inline com::ComPtr<_Recordset> Headers() {
  return ado::MakeRecordset(
      {{u"FID", adInteger}, {u"FNumber", adVarWChar}, {u"FName", adVarWChar}, {u"FDate", adDate}},
      {com::Variant(LONG{1}), com::Variant(u"T-1"), com::Variant(u"Rent"),
       com::Variant::Date(com::MakeDate(2026, 1, 31)), com::Variant(LONG{12}),
       com::Variant(u"T-12"), com::Variant(com::kNull), com::Variant()},
      2);
}

// A method description as the type information gives it, without the component.
inline com::MethodDesc Method(std::vector<com::ParamDesc> params) {
  com::MethodDesc m{};
  m.name = u"Probe";
  m.params = std::move(params);
  m.result = {u"retval", VT_EMPTY, com::ParamDir::Retval, false, {}};
  return m;
}
inline const com::ParamDesc kProps{u"sProsString", VT_BSTR, com::ParamDir::In, false, {}};

#define SKIP_WITHOUT_RECORD_LIBRARY() \
  if (!RecordLibraryRegistered()) GTEST_SKIP() << "the record library is not registered"

}  // namespace callkit
