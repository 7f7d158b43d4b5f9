// VARIANT lifetime and the holder. Coercions and the language's conversion rules live in
// variant_convert.cpp.
#include "platform/com/variant.h"

#include <cstdint>
#include <cstring>

#include "platform/com/automation.h"
#include "platform/com/error.h"

#ifndef _WIN32  // the platform has its own
namespace {

// The plain (not BYREF) types every VARIANT of the system carries, answered at once.
constexpr std::uint64_t kPlainTypes =
    (1ull << VT_EMPTY) | (1ull << VT_NULL) | (1ull << VT_I2) | (1ull << VT_I4) | (1ull << VT_R4) |
    (1ull << VT_R8) | (1ull << VT_CY) | (1ull << VT_DATE) | (1ull << VT_BSTR) |
    (1ull << VT_DISPATCH) | (1ull << VT_ERROR) | (1ull << VT_BOOL) | (1ull << VT_UNKNOWN) |
    (1ull << VT_DECIMAL) | (1ull << VT_I1) | (1ull << VT_UI1) | (1ull << VT_UI2) |
    (1ull << VT_UI4) | (1ull << VT_I8) | (1ull << VT_UI8) | (1ull << VT_INT) | (1ull << VT_UINT);

// Decides which type tags the lifetime functions accept before they touch the union. Tags below 64
// are answered from the kPlainTypes bit mask. Larger ones carry flag bits, so the base type and
// the flags are checked separately.
bool IsKnownType(VARTYPE vt) {
  // The bound keeps the shift within the 64-bit mask. VT_BSTR (8) finds bit 8 set, while a bare
  // VT_VARIANT (12) finds its bit clear and is refused.
  if (vt < 64) return (kPlainTypes >> vt) & 1;
  switch (vt & VT_TYPEMASK) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      break;
    default:
      return false;
  }
  // The exact comparison also refuses an array combined with VT_BYREF.
  if (vt & VT_ARRAY) return vt == (VT_ARRAY | VT_VARIANT);  // arrays of variants only
  if ((vt & VT_BYREF) && ((vt & VT_TYPEMASK) == VT_EMPTY || (vt & VT_TYPEMASK) == VT_NULL))
    return false;
  if (!(vt & VT_BYREF) && (vt & VT_TYPEMASK) == VT_VARIANT) return false;
  // Refuses stray flag bits: 0x4003 (VT_BYREF | VT_I4) leaves 0 and passes, 0x1003 leaves 0x1000
  // and fails.
  return (vt & ~(VT_TYPEMASK | VT_BYREF)) == 0;
}

}  // namespace

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// The tag must be valid on entry, so uninitialised memory needs VariantInit first. An unknown type
// is reported with the variant left unchanged.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!IsKnownType(v->vt)) return DISP_E_BADVARTYPE;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_DISPATCH:
      if (v->pdispVal) v->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (v->punkVal) v->punkVal->Release();
      break;
    case VT_ARRAY | VT_VARIANT:
      SafeArrayDestroy(v->parray);
      break;
    // Numbers and BYREF variants own nothing, so resetting the tag is enough.
    default:
      break;
  }
  VariantInit(v);
  return S_OK;
}

namespace {
// Copies `src` into an already cleared `dst`.
HRESULT CopyInto(VARIANT* dst, const VARIANT* src) {
  *dst = *src;
  // The bitwise copy shares the source's pointers; each owning type must now get a string,
  // reference or array of its own, or both variants would free the same one.
  switch (src->vt) {
    case VT_BSTR:
      if (src->bstrVal) {
        // Passing the length keeps characters after an embedded null.
        dst->bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!dst->bstrVal) {
          VariantInit(dst);
          return E_OUTOFMEMORY;
        }
      }
      break;
    case VT_DISPATCH:
      if (dst->pdispVal) dst->pdispVal->AddRef();
      break;
    case VT_UNKNOWN:
      if (dst->punkVal) dst->punkVal->AddRef();
      break;
    case VT_ARRAY | VT_VARIANT:
      if (src->parray) {
        HRESULT hr = SafeArrayCopy(src->parray, &dst->parray);
        if (FAILED(hr)) {
          // Resets without freeing, because dst may still hold the source's array pointer from the
          // bitwise copy.
          VariantInit(dst);
          return hr;
        }
      }
      break;
    default:
      break;
  }
  return S_OK;
}
}  // namespace

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  // Must come before the clear, which would free the very contents to be copied.
  if (dst == src) return S_OK;
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) return hr;
  return CopyInto(dst, src);
}

// For a BYREF source, `value` borrows the target's contents, CopyInto makes an owned `copy`, and
// only then is dst replaced. `value` is never cleared because it owns nothing.
HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dst, src);
  VARIANT value;
  VariantInit(&value);
  VARTYPE base = src->vt & VT_TYPEMASK;
  if (!src->byref) return E_INVALIDARG;
  switch (base) {
    case VT_VARIANT: {
      const VARIANT* inner = src->pvarVal;
      if (inner->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;  // one level only
      // Recurses at most once, since the line above has ruled out a further reference to a
      // VARIANT.
      if (inner->vt & VT_BYREF) return VariantCopyInd(dst, inner);
      value = *inner;
      break;
    }
    case VT_I2:
      value.iVal = *src->piVal;
      break;
    // These types are all 32 bits wide, so one LONG read carries the bits; the real tag is set
    // after the switch.
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_UI4:
    case VT_UINT:
      value.lVal = *src->plVal;
      break;
    case VT_R4:
      value.fltVal = *src->pfltVal;
      break;
    case VT_R8:
    case VT_DATE:
      value.dblVal = *src->pdblVal;
      break;
    case VT_CY:
      value.cyVal = *src->pcyVal;
      break;
    case VT_BSTR:
      value.bstrVal = *src->pbstrVal;
      break;
    case VT_DISPATCH:
      value.pdispVal = *src->ppdispVal;
      break;
    case VT_UNKNOWN:
      value.punkVal = *src->ppunkVal;
      break;
    case VT_BOOL:
      value.boolVal = *src->pboolVal;
      break;
    case VT_I1:
    case VT_UI1:
      value.bVal = *src->pbVal;
      break;
    case VT_UI2:
      value.uiVal = *reinterpret_cast<USHORT*>(src->byref);
      break;
    case VT_I8:
    case VT_UI8:
      value.llVal = *src->pllVal;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  // A referenced VARIANT already brought its own tag along.
  if (base != VT_VARIANT) value.vt = base;
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = CopyInto(&copy, &value);
  if (FAILED(hr)) return hr;
  // Clearing waits until the copy exists, because src may point at something dst owns. If dst is
  // src, it is a BYREF variant and has nothing to free.
  if (dst != src) VariantClear(dst);
  *dst = copy;
  return S_OK;
}
#endif

namespace com {

// Follows one level and only for a reference to a VARIANT; a VT_BYREF | VT_I4 comes back as it is.
// The result is borrowed and lives no longer than its source.
const VARIANT& Deref(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
  return v;
}

// The reference added here is the one the destructor releases through VariantClear.
Variant::Variant(IDispatch* p) : Variant() {
  v_.vt = VT_DISPATCH;
  v_.pdispVal = p;
  if (p) p->AddRef();
}
Variant::Variant(IUnknown* p) : Variant() {
  v_.vt = VT_UNKNOWN;
  v_.punkVal = p;
  if (p) p->AddRef();
}
Variant Variant::Date(DATE d) {
  Variant r;
  r.v_.vt = VT_DATE;
  r.v_.date = d;
  return r;
}
// `scaled` is the amount times 10,000, so 2.5 is passed as 25000.
Variant Variant::Currency(LONGLONG scaled) {
  Variant r;
  r.v_.vt = VT_CY;
  r.v_.cyVal.int64 = scaled;
  return r;
}
Variant Variant::Error(SCODE code) {
  Variant r;
  r.v_.vt = VT_ERROR;
  r.v_.scode = code;
  return r;
}
Variant Variant::Ref(LONG* p) {
  Variant r;
  r.v_.vt = VT_BYREF | VT_I4;
  r.v_.plVal = p;
  return r;
}
Variant Variant::Ref(BSTR* p) {
  Variant r;
  r.v_.vt = VT_BYREF | VT_BSTR;
  r.v_.pbstrVal = p;
  return r;
}
Variant Variant::Ref(IDispatch** p) {
  Variant r;
  r.v_.vt = VT_BYREF | VT_DISPATCH;
  r.v_.ppdispVal = p;
  return r;
}
Variant Variant::Ref(VARIANT* p) {
  Variant r;
  r.v_.vt = VT_BYREF | VT_VARIANT;
  r.v_.pvarVal = p;
  return r;
}
// Moves the bits without adding a reference, then empties `v` so that only one owner frees them.
Variant Variant::Adopt(VARIANT& v) {
  Variant r;
  r.v_ = v;
  VariantInit(&v);
  return r;
}

// Delegating to the default constructor gives VariantCopy a valid target to clear.
Variant::Variant(const Variant& o) : Variant() {
  if (HRESULT hr = VariantCopy(&v_, &o.v_); FAILED(hr)) Throw(hr);
}
Variant::Variant(const VARIANT& o) : Variant() {
  if (HRESULT hr = VariantCopy(&v_, &o); FAILED(hr)) Throw(hr);
}
Variant::Variant(Variant&& o) noexcept : v_(o.v_) {
  VariantInit(&o.v_);
}
// The copy is made first, so if it throws, the old value is still in place.
Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    Variant copy(o);
    *this = std::move(copy);
  }
  return *this;
}
Variant& Variant::operator=(Variant&& o) noexcept {
  // Without this test, self-assignment would free the contents and then take them back.
  if (this != &o) {
    VariantClear(&v_);
    v_ = o.v_;
    VariantInit(&o.v_);
  }
  return *this;
}
// Overwrites `out` without clearing it, so anything it still owned would leak.
void Variant::Detach(VARIANT* out) {
  *out = v_;
  VariantInit(&v_);
}

}  // namespace com
