// Rowvane: the stores of templates, entries, item-class links, items and accounts, one class
// each, every one a plain (non-transactional) class that takes part in its caller's
// transaction through the data tier's session (core/session.h).
//
// The interfaces are dual; a by-reference parameter is a VARIANT* so that a caller may pass
// it by reference or by value alike.
#pragma once

#include "platform/com/server.h"

struct _HeadStore : IDispatch {
  static constexpr IID kIid{
      0x11e44278, 0x237e, 0x499f, {0x90, 0xaf, 0x56, 0xc7, 0xa5, 0xc0, 0x17, 0x6d}};
  static constexpr std::u16string_view kName = u"_HeadStore";
  using Base = IDispatch;
  // The header rows matching `filter` (optional), ordered by `id_field`.
  virtual HRESULT STDMETHODCALLTYPE Query(BSTR connect_string, VARIANT filter, BSTR id_field,
                                          IDispatch** rows) = 0;
  // Raise kClashError when another template of class `parent_id` (other than `id`) uses the
  // number or the name.
  virtual HRESULT STDMETHODCALLTYPE CheckNumber(BSTR connect_string, VARIANT number,
                                                VARIANT parent_id, VARIANT id) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckName(BSTR connect_string, VARIANT name, VARIANT parent_id,
                                              VARIANT id) = 0;
  // Removes the header `*id` and its entries.
  virtual HRESULT STDMETHODCALLTYPE Delete(BSTR connect_string, VARIANT* id) = 0;
  // Stores the KeyedRecord `*record` as a new header row; the reference is left as it was.
  virtual HRESULT STDMETHODCALLTYPE Insert(BSTR connect_string, VARIANT* record) = 0;
};

struct _LineStore : IDispatch {
  static constexpr IID kIid{
      0x7384d48a, 0x8dfa, 0x4163, {0x9a, 0xad, 0xd9, 0xc8, 0xa5, 0xfe, 0xef, 0xbb}};
  static constexpr std::u16string_view kName = u"_LineStore";
  using Base = IDispatch;
  // The entry rows, under the alias `a`.
  virtual HRESULT STDMETHODCALLTYPE Query(BSTR connect_string, VARIANT filter, BSTR id_field,
                                          IDispatch** rows) = 0;
  virtual HRESULT STDMETHODCALLTYPE Insert(BSTR connect_string, VARIANT* record) = 0;
};

struct _ClassLinks : IDispatch {
  static constexpr IID kIid{
      0x787cc438, 0xaa16, 0x49ce, {0xa7, 0xcc, 0xdc, 0x47, 0x44, 0x5f, 0x4c, 0x23}};
  static constexpr std::u16string_view kName = u"_ClassLinks";
  using Base = IDispatch;
  // Assigns item class `item_class_id` to `fid`, replacing an earlier assignment; Empty or
  // Null removes it.
  virtual HRESULT STDMETHODCALLTYPE UpdateData(BSTR connect_string, VARIANT fid,
                                               VARIANT item_class_id) = 0;
  // A recordset of the assignment of `*fid` (FID, FItemClassID, FNumber, FName).
  virtual HRESULT STDMETHODCALLTYPE GetAddItem(BSTR connect_string, VARIANT* fid,
                                               IDispatch** rows) = 0;
};

struct _ItemStore : IDispatch {
  static constexpr IID kIid{
      0x5d700f08, 0x3762, 0x4471, {0xbe, 0xc7, 0xc6, 0x75, 0x83, 0xdf, 0xfc, 0x51}};
  static constexpr std::u16string_view kName = u"_ItemStore";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Query(BSTR connect_string, VARIANT filter, BSTR id_field,
                                          IDispatch** rows) = 0;
};

struct _AcctStore : IDispatch {
  static constexpr IID kIid{
      0x74f9d80b, 0xd934, 0x4ed0, {0x82, 0x5f, 0x00, 0xe5, 0x0d, 0x3c, 0x23, 0x84}};
  static constexpr std::u16string_view kName = u"_AcctStore";
  using Base = IDispatch;
  // The item classes account `*fid` carries (FAccountID, FItemClassID, FNumber, FName).
  virtual HRESULT STDMETHODCALLTYPE GetItemClass(BSTR connect_string, VARIANT* fid,
                                                 IDispatch** rows) = 0;
};

namespace com {
template <>
const InterfaceDesc& Describe<_HeadStore>();
template <>
const InterfaceDesc& Describe<_LineStore>();
template <>
const InterfaceDesc& Describe<_ClassLinks>();
template <>
const InterfaceDesc& Describe<_ItemStore>();
template <>
const InterfaceDesc& Describe<_AcctStore>();
}  // namespace com

namespace rowvane {
// The ProgIDs of the classes, for the class table and as the source of their errors.
inline constexpr std::u16string_view kHeadStoreProgId = u"Rowvane.HeadStore";
inline constexpr std::u16string_view kLineStoreProgId = u"Rowvane.LineStore";
inline constexpr std::u16string_view kClassLinksProgId = u"Rowvane.ClassLinks";
inline constexpr std::u16string_view kItemStoreProgId = u"Rowvane.ItemStore";
inline constexpr std::u16string_view kAcctStoreProgId = u"Rowvane.AcctStore";

HRESULT CreateHeadStore(REFIID riid, void** ppv);
HRESULT CreateLineStore(REFIID riid, void** ppv);
HRESULT CreateClassLinks(REFIID riid, void** ppv);
HRESULT CreateItemStore(REFIID riid, void** ppv);
HRESULT CreateAcctStore(REFIID riid, void** ppv);
}  // namespace rowvane
