// The type library of the platform's own module on Windows: the recordset's interfaces, so that
// the type information a recordset hands out (GetTypeInfo, and with it a script's TypeName) is
// read from the library embedded in the module, as for every server. The module registers no
// classes: recordsets are made by the data tier, never created by a client.
#include "platform/ado/recordset.h"
#include "platform/com/server.h"

namespace com {

const TypeLibDesc& PlatformTypeLib() {
  static const TypeLibDesc lib{
      .name = u"ParvolinRecordset",
      .libid = {0x6b0e4a91, 0x2f57, 0x4c1d, {0x9a, 0x3e, 0x58, 0x0c, 0x7d, 0x21, 0xb4, 0x6f}},
      .major = 1,
      .minor = 0,
      .lcid = 0,
      .help_string = u"The platform's recordset: the data-access library's Recordset interfaces",
      .flags = 0,
      .imports = {u"stdole2"},
      .interfaces = {&Describe<Field>(), &Describe<Fields>(), &Describe<_Recordset>()},
      .classes = {},
  };
  return lib;
}

const VersionInfo& PlatformVersion() {
  static const VersionInfo version{
      .file_version = {1, 0, 0, 0},
      .product_version = {1, 0, 0, 0},
      .file_version_text = u"1.00",
      .product_version_text = u"1.00",
      .product_name = u"Parvolin",
      .internal_name = u"ParvolinPlatform",
      .original_filename = u"ParvolinPlatform.dll",
      .language = 0x0409,
      .code_page = 1200,
      .ole_self_register = false,
  };
  return version;
}

}  // namespace com
