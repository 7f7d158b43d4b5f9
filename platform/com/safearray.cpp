// Arrays of variants, as far as this system makes them (a recordset's GetRows).
#include <cstdlib>
#include <vector>

#include "platform/com/variant.h"

#ifndef _WIN32  // the platform has its own
namespace {

// Multiplies the element counts of the dimensions; one dimension of zero elements makes the result
// 0, so loops over the elements do nothing.
std::size_t ElementCount(const SAFEARRAY& array) {
  std::size_t n = 1;
  for (USHORT d = 0; d < array.cDims; ++d) n *= array.rgsabound[d].cElements;
  return n;
}

// The bound of dimension `dim` (1-based, first dimension first), stored last dimension first.
SAFEARRAYBOUND* BoundOf(SAFEARRAY* array, UINT dim) {
  // Dimension 0 must be refused here, since the index below would then lie one past the last
  // bound. With two dimensions, dimension 1 is at index 1 and dimension 2 at index 0.
  if (!array || dim < 1 || dim > array->cDims) return nullptr;
  return &array->rgsabound[array->cDims - dim];
}

// The element at `indices` (one per dimension, first dimension first); null when out of range.
VARIANT* ElementAt(SAFEARRAY* array, const LONG* indices) {
  if (!array || !indices) return nullptr;
  // The first dimension varies fastest. With bounds of 3 and 4 elements starting at 0, indices {2,
  // 1} give 2 + 1 * 3 = offset 5.
  std::size_t offset = 0, stride = 1;
  for (UINT dim = 1; dim <= array->cDims; ++dim) {
    const SAFEARRAYBOUND& bound = *BoundOf(array, dim);
    // Widened before subtracting, so that a negative lower bound cannot overflow a LONG.
    const long long at = static_cast<long long>(indices[dim - 1]) - bound.lLbound;
    if (at < 0 || at >= static_cast<long long>(bound.cElements)) return nullptr;
    offset += static_cast<std::size_t>(at) * stride;
    stride *= bound.cElements;
  }
  return static_cast<VARIANT*>(array->pvData) + offset;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (vt != VT_VARIANT || dims == 0 || dims > 0xffff || !bounds) return nullptr;
  // SAFEARRAY already contains one bound, so only dims - 1 more are added.
  void* memory = std::calloc(1, sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND));
  if (!memory) return nullptr;
  auto* array = static_cast<SAFEARRAY*>(memory);
  array->cDims = static_cast<USHORT>(dims);
  array->cbElements = sizeof(VARIANT);
  for (UINT d = 0; d < dims; ++d) array->rgsabound[dims - 1 - d] = bounds[d];
  const std::size_t n = ElementCount(*array);
  // An empty array still gets one slot, because calloc(0) may return null and would pass for a
  // failed allocation.
  array->pvData = std::calloc(n ? n : 1, sizeof(VARIANT));
  if (!array->pvData) {
    std::free(array);
    return nullptr;
  }
  for (std::size_t i = 0; i < n; ++i) VariantInit(static_cast<VARIANT*>(array->pvData) + i);
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  const std::size_t n = ElementCount(*array);
  // Elements may own strings or references, so they are cleared before their storage goes.
  for (std::size_t i = 0; i < n; ++i) VariantClear(static_cast<VARIANT*>(array->pvData) + i);
  std::free(array->pvData);
  std::free(array);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (!array || !copy) return E_INVALIDARG;
  *copy = nullptr;
  std::vector<SAFEARRAYBOUND> bounds;
  // Collected first dimension first, the order SafeArrayCreate expects before it reverses them for
  // storage.
  for (UINT dim = 1; dim <= array->cDims; ++dim) bounds.push_back(*BoundOf(array, dim));
  SAFEARRAY* made = SafeArrayCreate(VT_VARIANT, array->cDims, bounds.data());
  if (!made) return E_OUTOFMEMORY;
  const std::size_t n = ElementCount(*array);
  for (std::size_t i = 0; i < n; ++i) {
    HRESULT hr = VariantCopy(static_cast<VARIANT*>(made->pvData) + i,
                             static_cast<VARIANT*>(array->pvData) + i);
    if (FAILED(hr)) {
      // Elements not yet reached are still empty from SafeArrayCreate, so a partly filled copy can
      // be destroyed whole.
      SafeArrayDestroy(made);
      return hr;
    }
  }
  *copy = made;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) {
  return array ? array->cDims : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  const SAFEARRAYBOUND* b = BoundOf(array, dim);
  if (!bound) return E_INVALIDARG;
  if (!b) return DISP_E_BADINDEX;
  *bound = b->lLbound;
  return S_OK;
}

// The upper bound is inclusive: lower bound 1 with 3 elements gives 3, and an empty dimension
// starting at 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  const SAFEARRAYBOUND* b = BoundOf(array, dim);
  if (!bound) return E_INVALIDARG;
  if (!b) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(b->lLbound + static_cast<long long>(b->cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (!value) return E_INVALIDARG;
  VARIANT* element = ElementAt(array, indices);
  // A null array or null indices also end up here.
  if (!element) return DISP_E_BADINDEX;
  return VariantCopy(element, static_cast<const VARIANT*>(value));
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (!value) return E_INVALIDARG;
  VARIANT* element = ElementAt(array, indices);
  if (!element) return DISP_E_BADINDEX;
  auto* out = static_cast<VARIANT*>(value);
  // VariantCopy clears its destination first, so the caller's possibly uninitialized variant is
  // made empty; whatever it held is not released.
  VariantInit(out);
  return VariantCopy(out, element);
}
#endif
