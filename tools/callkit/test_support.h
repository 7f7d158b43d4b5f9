// Shared by the tests of the call kit and of its clients: an apartment per test, and whether
// the record library is registered (the tests that need it skip themselves until it is).
#pragma once

#include <gtest/gtest.h>

#include "platform/com/activation.h"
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

#define SKIP_WITHOUT_RECORD_LIBRARY() \
  if (!RecordLibraryRegistered()) GTEST_SKIP() << "the record library is not registered"

}  // namespace callkit
