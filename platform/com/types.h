// The platform's fundamental types and status codes, with the real platform's names, sizes and
// values, so that code written against it reads (and could build) as ordinary COM code.
//
// Thread safety: plain types and constants only.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "platform/win/sdk.h"
#else

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using CHAR = char;
using INT = int;
using UINT = unsigned int;
using FLOAT = float;
using DOUBLE = double;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using DATE = double;  // days since 1899-12-30; the fraction is the time of day
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;  // points just past a 4-byte length prefix; null is the empty text

// Currency: a 64-bit integer scaled by 10,000.
union CY {
  LONGLONG int64;
};
static_assert(sizeof(CY) == 8);

// Our calling convention marker: the platform's __stdcall is the default one here.
#define STDMETHODCALLTYPE

#endif

// A definition that each module keeps to itself, even where a static library puts it into
// several modules. A Windows DLL exports nothing it does not name, so there it needs no mark.
#ifdef _WIN32
#define PARVOLIN_MODULE_LOCAL
#else
#define PARVOLIN_MODULE_LOCAL __attribute__((visibility("hidden")))
#endif

// A thread_local of a module loaded and unloaded at run time, kept in the static TLS block
// (initial-exec): LeakSanitizer's scan of a dynamic TLS block of a module unloaded meanwhile
// crashes. Windows has one TLS model, so there it needs no mark.
#ifdef _WIN32
#define PARVOLIN_STATIC_TLS
#else
#define PARVOLIN_STATIC_TLS __attribute__((tls_model("initial-exec")))
#endif

// Build an HRESULT from its unsigned hex spelling without narrowing warnings.
constexpr HRESULT MakeHr(std::uint32_t bits) {
  return static_cast<HRESULT>(bits);
}

// Runtime errors of the component language, as the platform reports them: 0x800A0000 + number.
constexpr HRESULT RuntimeError(int number) {
  return MakeHr(0x800A0000u + static_cast<std::uint32_t>(number));
}

#ifndef _WIN32
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002);
constexpr HRESULT E_POINTER = MakeHr(0x80004003);
constexpr HRESULT E_FAIL = MakeHr(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057);
constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154);
constexpr HRESULT REGDB_E_READREGDB = MakeHr(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeHr(0x80040151);
constexpr HRESULT CO_E_CLASSSTRING = MakeHr(0x800401F3);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHr(0x800401F0);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHr(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MakeHr(0x800401F9);
constexpr HRESULT CO_E_OBJNOTREG = MakeHr(0x800401FB);
constexpr HRESULT RPC_E_WRONG_THREAD = MakeHr(0x8001010E);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHr(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHr(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHr(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHr(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHr(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHr(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = MakeHr(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeHr(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MakeHr(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHr(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHr(0x8002000F);
constexpr HRESULT SELFREG_E_TYPELIB = MakeHr(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = MakeHr(0x80040201);
constexpr HRESULT TYPE_E_REGISTRYACCESS = MakeHr(0x8002801C);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHr(0x8002801D);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeHr(0x80029C4A);
constexpr HRESULT CONTEXT_E_ABORTED = MakeHr(0x8004E002);
constexpr HRESULT CONTEXT_E_ABORTING = MakeHr(0x8004E003);
constexpr HRESULT CONTEXT_E_NOCONTEXT = MakeHr(0x8004E004);
constexpr HRESULT CONTEXT_E_NOTRANSACTION = MakeHr(0x8004E027);

constexpr HRESULT CTL_E_ILLEGALFUNCTIONCALL = RuntimeError(5);
constexpr HRESULT CTL_E_OVERFLOW = RuntimeError(6);
constexpr HRESULT CTL_E_INVALIDUSEOFNULL = RuntimeError(94);

constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

#endif  // the SDK declares all of the above; what it lacks follows

// FACILITY_ITF: the range component-defined errors are raised in.
constexpr HRESULT FACILITY_ITF_BASE = MakeHr(0x80040000);

constexpr HRESULT CTL_E_TYPEMISMATCH = RuntimeError(13);
constexpr HRESULT CTL_E_OBJECTNOTSET = RuntimeError(91);
constexpr HRESULT CTL_E_CANTCREATEOBJECT = RuntimeError(429);
constexpr HRESULT CTL_E_OBJECTDOESNTSUPPORT = RuntimeError(438);
constexpr HRESULT CTL_E_ARGUMENTNOTOPTIONAL = RuntimeError(449);
constexpr HRESULT CTL_E_WRONGARGCOUNT = RuntimeError(450);
// The recordset's "no current record" error.
constexpr HRESULT ADODB_E_NOCURRENTRECORD = RuntimeError(3021);
// The recordset's Fields.Item with a name or ordinal the collection lacks.
constexpr HRESULT ADODB_E_ITEMNOTFOUND = RuntimeError(3265);
// The recordset's other errors: an argument out of range or in conflict, an operation this
// recordset does not offer, and any use of a closed recordset.
constexpr HRESULT ADODB_E_INVALIDARGUMENT = RuntimeError(3001);
constexpr HRESULT ADODB_E_FEATURENOTAVAILABLE = RuntimeError(3251);
constexpr HRESULT ADODB_E_OBJECTCLOSED = RuntimeError(3704);
constexpr LCID LOCALE_EN_US = 0x0409;
