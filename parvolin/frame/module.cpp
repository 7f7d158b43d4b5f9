// The server module Parvolin: its embedded type library, its version information and the entry
// points. Loading the module runs nothing of the component itself.
#include "parvolin/frame/data_object.h"
#include "platform/com/server.h"

namespace parvolin {

// The description is a local static, so it is built on the first call and not while the module
// loads. Describe returns one lasting object, which is why its address can be kept here twice. The
// class requires a transaction because the methods vote through the object context.
const com::TypeLibDesc& ParvolinTypeLib() {
  static const com::TypeLibDesc lib{
      .name = u"Parvolin",
      .libid = LIBID_Parvolin,
      .major = 1,
      .minor = 0,
      .lcid = 0x409,
      .help_string = u"N/5 QX Parvolin",
      .flags = 0,
      .imports = {u"stdole", u"ADODB", u"Records"},
      .interfaces = {&com::Describe<_DataObject>()},
      .classes = {{
          .name = u"DataObject",
          .clsid = CLSID_DataObject,
          .progid = u"Parvolin.DataObject",
          .flags = com::TYPEFLAG_FCANCREATE,
          .default_interface = &com::Describe<_DataObject>(),
          .transaction_required = true,
          .threading_model = u"Apartment",
          .create = &com::CreateObjectOf<DataObject>,
      }},
  };
  return lib;
}

const com::VersionInfo& ParvolinVersion() {
  static const com::VersionInfo version{
      .product_name = u"Parvolin",
      .internal_name = u"Parvolin",
      .original_filename = u"Parvolin.dll",
  };
  return version;
}

}  // namespace parvolin

// Hands over the two functions themselves, not their results, which leaves both descriptions
// unbuilt until one is called.
PARVOLIN_SERVER_ENTRY_POINTS(parvolin::ParvolinTypeLib, parvolin::ParvolinVersion)
