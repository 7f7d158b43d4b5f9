// The frame's description of a failure, which the guarded methods raise under their own number.
#include "parvolin/frame/frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Described as the platform's boundary describes it: its what() read as UTF-8.
TEST(FrameDescription, AStandardExceptionIsDescribedAsTheBoundaryDescribesIt) {
  try {
    throw std::runtime_error("caf\xc3\xa9");
  } catch (...) {
    EXPECT_EQ(parvolin::DescribeCurrentException(), u"Unexpected failure: caf\u00e9");
  }
}

TEST(FrameDescription, OurErrorKeepsItsOwnDescription) {
  try {
    throw com::ComError(CTL_E_TYPEMISMATCH, u"Type mismatch");
  } catch (...) {
    EXPECT_EQ(parvolin::DescribeCurrentException(), u"Type mismatch");
  }
}

}  // namespace
