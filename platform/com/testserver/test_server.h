// The activation tests' server module: one creatable class, `TestServer.Calc`, with a small
// dual interface, built as its own module so that the tests load it as any client loads a
// server: through the registry and its entry points.
#pragma once

#include "platform/com/automation.h"

struct ITestCalc : IDispatch {
  static constexpr IID kIid{
      0x7d0e6c41, 0x2b9a, 0x4f3e, {0x9a, 0x11, 0x3c, 0x52, 0x08, 0xe4, 0x61, 0x01}};
  static constexpr std::u16string_view kName = u"ITestCalc";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) = 0;
  // The number of objects of the module alive now, the class factories included.
  virtual HRESULT STDMETHODCALLTYPE get_LiveObjects(LONG* count) = 0;
};

namespace test_server {

inline constexpr GUID kLibId{
    0x7d0e6c41, 0x2b9a, 0x4f3e, {0x9a, 0x11, 0x3c, 0x52, 0x08, 0xe4, 0x61, 0x00}};
inline constexpr CLSID kCalcClsid{
    0x7d0e6c41, 0x2b9a, 0x4f3e, {0x9a, 0x11, 0x3c, 0x52, 0x08, 0xe4, 0x61, 0x02}};
inline constexpr std::u16string_view kCalcProgId = u"TestServer.Calc";
inline constexpr const char* kModuleFile = "TestServer.so";
inline constexpr const char* kModuleWithoutEntryPointsFile = "TestServerNoEntryPoints.so";

}  // namespace test_server
