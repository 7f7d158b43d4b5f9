// VARIANT: the platform's tagged value, with its real layout, its lifetime functions, the
// platform's coercions (VariantChangeType), and the holder `com::Variant`.
//
// Ownership: a VARIANT owns its BSTR and one reference on its object; BYREF contents belong to
// someone else and are never freed through it.
//
// Thread safety: the functions are thread-safe; a VARIANT itself belongs to one owner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/calendar.h"
#include "platform/com/number_text.h"
#include "platform/com/unknown.h"

struct IDispatch;

#ifndef _WIN32  // the SDK declares these
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_HRESULT = 25,
  VT_RECORD = 36,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0fff,
};

// A record and its type information; named, since standard C++ has no anonymous types
// inside an anonymous union.
struct VARIANT_RECORD {
  void* pvRecord;
  void* pRecInfo;
};

// An array of variants, as the platform lays one out: the bounds of the last dimension come
// first, and the first index varies fastest in the data. Only arrays of VARIANT are made here.
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];  // cDims of them
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    void* byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    VARIANT_RECORD brecVal;
    SAFEARRAY* parray;
  };
};
static_assert(sizeof(void*) != 8 || sizeof(VARIANT) == 24, "VARIANT is 24 bytes on 64-bit");
static_assert(offsetof(VARIANT, lVal) == 8, "the value union starts at offset 8");
using VARIANTARG = VARIANT;

// VariantChangeType flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// Arrays of VARIANT (vt VT_VARIANT only): created with every element Empty, bounds given first
// dimension first; indices likewise, one per dimension. Out-of-range indices give
// DISP_E_BADINDEX, a dimension that is not there DISP_E_BADINDEX, another element type
// DISP_E_BADVARTYPE. Destroy frees the elements; Copy copies them deeply.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
UINT SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);  // copies *(VARIANT*)
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);  // copies into one

// Sets VT_EMPTY without reading the old contents.
void VariantInit(VARIANT* v);
// Frees what the variant owns and leaves VT_EMPTY. DISP_E_BADVARTYPE for an unknown type.
HRESULT VariantClear(VARIANT* v);
// Clears `dst`, then copies: a BSTR deeply, an object with a new reference, BYREF as a pointer.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// As VariantCopy, but copies the value a BYREF variant points at.
HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src);
// Coerces `src` (through BYREF, objects through their default value) into type `vt`.
// DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW or DISP_E_BADVARTYPE on failure, `dst` untouched then.
// `dst` may equal `src`.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt);
#else
// The SDK declares the sources of these without const, though they only read them.
inline HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  return ::VariantCopy(dst, const_cast<VARIANT*>(src));
}
inline HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src) {
  return ::VariantCopyInd(dst, const_cast<VARIANT*>(src));
}
inline HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
  return ::VariantChangeType(dst, const_cast<VARIANT*>(src), flags, vt);
}
#endif

namespace com {

struct NullTag {};
inline constexpr NullTag kNull{};
struct MissingTag {};
inline constexpr MissingTag kMissing{};

// Value-semantics owner of one VARIANT; layout-compatible with VARIANT so an array of them can
// be handed to the platform as VARIANTARG[].
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(NullTag) : Variant() { v_.vt = VT_NULL; }
  // The missing-argument marker: VT_ERROR holding DISP_E_PARAMNOTFOUND.
  Variant(MissingTag) : Variant() {
    v_.vt = VT_ERROR;
    v_.scode = DISP_E_PARAMNOTFOUND;
  }
  Variant(LONG v) : Variant() { v_.vt = VT_I4, v_.lVal = v; }
  Variant(SHORT v) : Variant() { v_.vt = VT_I2, v_.iVal = v; }
  Variant(LONGLONG v) : Variant() { v_.vt = VT_I8, v_.llVal = v; }
  Variant(double v) : Variant() { v_.vt = VT_R8, v_.dblVal = v; }
  Variant(bool v) : Variant() { v_.vt = VT_BOOL, v_.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }
  Variant(std::u16string_view text) : Variant() {
    v_.bstrVal = AllocBstr(text);
    v_.vt = VT_BSTR;
  }
  Variant(const char16_t* text) : Variant(std::u16string_view(text)) {}
  // Takes a new reference; a null pointer gives a null object of that type.
  Variant(IDispatch* p);
  Variant(IUnknown* p);
  static Variant Date(DATE d);
  static Variant Currency(LONGLONG scaled);
  static Variant Error(SCODE code);
  // BYREF variants pointing at the caller's variable; the variable must outlive the variant.
  static Variant Ref(LONG* p);
  static Variant Ref(BSTR* p);
  static Variant Ref(IDispatch** p);
  static Variant Ref(VARIANT* p);
  // Takes over the contents of `v`, which is left VT_EMPTY.
  static Variant Adopt(VARIANT& v);

  Variant(const Variant& o);
  Variant(const VARIANT& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant() { VariantClear(&v_); }

  VARTYPE Type() const { return v_.vt; }
  const VARIANT& Raw() const { return v_; }
  VARIANT& Raw() { return v_; }
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }
  void Clear() { VariantClear(&v_); }
  // Hands the contents to a caller's VARIANT (which must be empty or initialised).
  void Detach(VARIANT* out);

  bool IsEmpty() const { return v_.vt == VT_EMPTY; }
  bool IsNull() const { return v_.vt == VT_NULL; }
  bool IsMissing() const { return v_.vt == VT_ERROR && v_.scode == DISP_E_PARAMNOTFOUND; }

 private:
  VARIANT v_;
};
static_assert(sizeof(Variant) == sizeof(VARIANT));

// The value a BYREF variant points at (the variant itself otherwise), as a view.
const VARIANT& Deref(const VARIANT& v);

// Conversions with the rules of the component language, which the component relies on. They
// follow BYREF and throw ComError with the language's runtime errors:
// - ToLong: numbers and numeric text, halves to even; Empty 0; true -1; Null -> invalid use of
//   Null (94); other text or types -> type mismatch (13); out of range -> overflow (6).
// - ToDouble: as ToLong without the rounding and range.
// - ToText: numbers as the platform writes them (-1 "-1", 2.5 "2.5"), Empty "", dates in the
//   platform's short form, booleans "True"/"False"; Null -> invalid use of Null.
LONG ToLong(const VARIANT& v);
double ToDouble(const VARIANT& v);
std::u16string ToText(const VARIANT& v);

// Three-valued result of a comparison with a Null operand.
enum class Tri { False, True, Null };

// `v = number` compared numerically: text converts to a number first (type mismatch if it is
// not one), Empty counts as 0, Null gives Null.
Tri EqualsNumber(const VARIANT& v, double number);
// `v = text` compared as text: the value converts to text first (-1 "-1", Empty ""), then the
// comparison is exact and case-sensitive; Null gives Null.
Tri EqualsText(const VARIANT& v, std::u16string_view text);

}  // namespace com
