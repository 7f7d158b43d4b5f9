// The record library's public interfaces: `KeyedRecord`, a bag of values under text keys, and
// `RecordVector`, an ordered vector of items (records). They are the data carriers between
// client, component and data tier, created by class and used through their dual interfaces.
//
// Keys compare case-sensitively and are kept in insertion order; GetValue of an absent key
// gives Empty. Thread safety: apartment-bound, as every object.
#pragma once

#include "platform/com/dispatch.h"

struct _KeyedRecord : IDispatch {
  static constexpr IID kIid{
      0xcdf62e2e, 0x6bc8, 0x489d, {0x9d, 0xe5, 0x29, 0xcd, 0x01, 0xd8, 0x05, 0xad}};
  static constexpr std::u16string_view kName = u"_KeyedRecord";
  using Base = IDispatch;
  // The value under `key` (a copy the caller owns); Empty when absent.
  virtual HRESULT STDMETHODCALLTYPE GetValue(BSTR key, VARIANT* value) = 0;
  // Adds or replaces; the record keeps its own copy (through BYREF) of *value.
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR key, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Exists(BSTR key, VARIANT_BOOL* exists) = 0;
  // Removes the key if present; absent keys are no error.
  virtual HRESULT STDMETHODCALLTYPE Remove(BSTR key) = 0;
  // A RecordVector of the keys as texts, in insertion order.
  virtual HRESULT STDMETHODCALLTYPE Keys(IDispatch** keys) = 0;
};

// The record library's own reading of a whole record in one call, for clients that read every
// value of a record (the data tier's stores): no part of the records' contract, so a client
// asks for it with QueryInterface and reads a record that lacks it through _KeyedRecord.
struct _KeyedRecordFields : IUnknown {
  static constexpr IID kIid{
      0xe37f544b, 0xd061, 0x4549, {0x82, 0xcd, 0x75, 0x2b, 0xc0, 0xe8, 0x10, 0xf3}};
  using Base = IUnknown;
  // Copies of the keys and values in insertion order into keys[i] and values[i] (the caller
  // owns them), and the record's count into *count. A record holding more than `capacity`
  // copies nothing and answers S_FALSE.
  virtual HRESULT STDMETHODCALLTYPE GetFields(ULONG capacity, BSTR* keys, VARIANT* values,
                                              ULONG* count) = 0;
};

struct _RecordVector : IDispatch {
  static constexpr IID kIid{
      0xa96cb5e9, 0x83f8, 0x4eac, {0x99, 0xb6, 0x6e, 0x0f, 0xb6, 0x2b, 0x3b, 0x7a}};
  static constexpr std::u16string_view kName = u"_RecordVector";
  using Base = IDispatch;
  // Appends a copy of `item` (a new reference for an object) and gives the new count.
  virtual HRESULT STDMETHODCALLTYPE Add(VARIANT item, LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  // The item at a 0-based index (DISPID_VALUE); DISP_E_BADINDEX outside the range.
  virtual HRESULT STDMETHODCALLTYPE Item(LONG index, VARIANT* item) = 0;
  // An IEnumVARIANT over the items in order (DISPID_NEWENUM).
  virtual HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown** enumerator) = 0;
};

inline constexpr CLSID CLSID_KeyedRecord{
    0x1aa4289e, 0x6f62, 0x4522, {0x88, 0xbb, 0x7f, 0x84, 0x79, 0x91, 0x77, 0x94}};
inline constexpr CLSID CLSID_RecordVector{
    0x4036111b, 0x6c34, 0x455c, {0x86, 0x3c, 0xee, 0x9b, 0x8e, 0xbf, 0x55, 0xe3}};
inline constexpr GUID LIBID_Records{
    0xa1c39147, 0x69e6, 0x46bd, {0xab, 0x4f, 0x91, 0xc9, 0x48, 0x3c, 0x4b, 0xae}};

namespace com {
template <>
const InterfaceDesc& Describe<_KeyedRecord>();
template <>
const InterfaceDesc& Describe<_RecordVector>();
}  // namespace com
