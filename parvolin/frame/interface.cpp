/*
 * Builds, once and on first request, the description of the interface that the type library in
 * module.cpp refers to, with the identifiers and parameter names that calls by name depend on.
 */
#include "parvolin/frame/interface.h"

// The chain must keep the order of the function table in interface.h, because identifiers are
// counted off along it: GetTplData has 0x60030000, DelTemplate 0x60030001 and GetItemClass, the
// eleventh, 0x6003000A. ReadsOnly applies to the method just before it.
template <>
const com::InterfaceDesc& com::Describe<_DataObject>() {
  // Dispatch identifiers run from 0x60030000 upwards in interface order. The template reads,
  // the lists and the checks change nothing.
  static const InterfaceDesc desc =
      InterfaceBuilder<_DataObject>()
          .DispIdsFrom(0x60030000)
          .Method<&_DataObject::GetTplData, kRetval>({u"sProsString", u"lClassID"})
          .ReadsOnly()
          .Method<&_DataObject::DelTemplate>({u"sProsString", u"lFID"})
          .Method<&_DataObject::GetTlpEntrysData, kRetval>({u"sProsString", u"lClassID"})
          .ReadsOnly()
          .Method<&_DataObject::SaveTemplate, kRetval>({u"sProsString", u"Datas"})
          .Method<&_DataObject::CheckExp, kRetval>({u"sProsString", u"sExp"})
          .ReadsOnly()
          .Method<&_DataObject::CheckFilter, kRetval>({u"sProsString", u"sExp", u"sTableName"})
          .ReadsOnly()
          .Method<&_DataObject::UpdateOption>({u"sProsString", u"sOption", u"lngFID"})
          .Method<&_DataObject::SaveItemClass>({u"sProsString", u"vec"})
          .Method<&_DataObject::GetAdds, kRetval>({u"sProsString", u"lngFID"})
          .ReadsOnly()
          .Method<&_DataObject::GetAllItems, kRetval>({u"sProsString"})
          .ReadsOnly()
          .Method<&_DataObject::GetItemClass, kRetval>({u"sProsString", u"lngFID"})
          .ReadsOnly()
          .Build();
  return desc;
}
