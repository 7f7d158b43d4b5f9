// The component as a client meets it: created by ProgID from its module, in an apartment of the
// test's thread, with the recording data tier in place of the real one.
#pragma once

#include <gtest/gtest.h>

#include "parvolin/frame/interface.h"
#include "tests/doubles/datatier_double.h"

namespace doubles {

inline constexpr std::u16string_view kProperties =
    u"UserID=7;ConnectString={Provider=Test;Data Source=db1}";
inline constexpr std::u16string_view kConnect = u"Provider=Test;Data Source=db1";

// The error info the last failed call left on this thread.
struct ErrorSeen {
  HRESULT hr;
  std::u16string description;
  std::u16string source;
};
ErrorSeen LastError(HRESULT hr);

class ComponentTest : public testing::Test {
 protected:
  ComponentTest();
  ~ComponentTest() override;

  // The object's transaction ends when the last reference goes; tests that count outcomes
  // after a call that did not vote release it first.
  void ReleaseObject() { object.Reset(); }

  com::Apartment apartment;
  DataTier tier;
  com::ComPtr<_DataObject> object;
  com::Bstr props{kProperties};
};

}  // namespace doubles
