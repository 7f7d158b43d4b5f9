// The real platform's own declarations, which serve on Windows where the stand-in's serve on
// Linux. Only platform/com's declaration headers include this; everything else includes those.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off: the SDK's headers depend on this order
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <olectl.h>
// clang-format on

// Our text is char16_t; the platform's OLECHAR is wchar_t. Both are UTF-16 code units here,
// which is what lets the seam convert between them by a cast.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "OLECHAR is a UTF-16 code unit");

// The platform a type library is written and registered for: the width of this build, so that
// a 32-bit client finds a 32-bit module's library under its "win32" key.
#ifdef _WIN64
inline constexpr SYSKIND kSysKind = SYS_WIN64;
#else
inline constexpr SYSKIND kSysKind = SYS_WIN32;
#endif
