#include "parvolin/frame/interface.h"

template <>
const com::InterfaceDesc& com::Describe<_DataObject>() {
  // Dispatch identifiers run from 0x60030000 upwards in interface order.
  static const InterfaceDesc desc =
      InterfaceBuilder<_DataObject>(u"_DataObject")
          .Method<&_DataObject::GetTplData, kRetval>(u"GetTplData", 0x60030000,
                                                     {u"sProsString", u"lClassID"})
          .Method<&_DataObject::DelTemplate>(u"DelTemplate", 0x60030001, {u"sProsString", u"lFID"})
          .Method<&_DataObject::GetTlpEntrysData, kRetval>(u"GetTlpEntrysData", 0x60030002,
                                                           {u"sProsString", u"lClassID"})
          .Method<&_DataObject::SaveTemplate, kRetval>(u"SaveTemplate", 0x60030003,
                                                       {u"sProsString", u"Datas"})
          .Method<&_DataObject::CheckExp, kRetval>(u"CheckExp", 0x60030004,
                                                   {u"sProsString", u"sExp"})
          .Method<&_DataObject::CheckFilter, kRetval>(u"CheckFilter", 0x60030005,
                                                      {u"sProsString", u"sExp", u"sTableName"})
          .Method<&_DataObject::UpdateOption>(u"UpdateOption", 0x60030006,
                                              {u"sProsString", u"sOption", u"lngFID"})
          .Method<&_DataObject::SaveItemClass>(u"SaveItemClass", 0x60030007,
                                               {u"sProsString", u"vec"})
          .Method<&_DataObject::GetAdds, kRetval>(u"GetAdds", 0x60030008,
                                                  {u"sProsString", u"lngFID"})
          .Method<&_DataObject::GetAllItems, kRetval>(u"GetAllItems", 0x60030009,
                                                      {u"sProsString"})
          .Method<&_DataObject::GetItemClass, kRetval>(u"GetItemClass", 0x6003000A,
                                                       {u"sProsString", u"lngFID"})
          .Build();
  return desc;
}
