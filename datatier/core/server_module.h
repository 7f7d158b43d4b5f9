// What the data tier's server modules declare alike: their type library, their creatable
// classes and their version.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/server.h"

namespace datatier {

// A creatable class of the apartment threading model, needing no transaction.
inline com::CoClassDesc CreatableClass(std::u16string_view name, const CLSID& clsid,
                                       std::u16string_view progid,
                                       const com::InterfaceDesc& default_interface,
                                       com::CreateFn create) {
  return {
      .name = name,
      .clsid = clsid,
      .progid = progid,
      .flags = com::TYPEFLAG_FCANCREATE,
      .default_interface = &default_interface,
      .transaction_required = false,
      .threading_model = u"Apartment",
      .create = create,
  };
}

// Version 1.0 of the type library `name`, neutral in language, importing nothing.
inline com::TypeLibDesc ModuleTypeLib(std::u16string_view name, const GUID& libid,
                                      std::u16string_view help_string,
                                      std::vector<const com::InterfaceDesc*> interfaces,
                                      std::vector<com::CoClassDesc> classes) {
  return {
      .name = name,
      .libid = libid,
      .major = 1,
      .minor = 0,
      .lcid = 0,
      .help_string = help_string,
      .flags = 0,
      .imports = {},
      .interfaces = std::move(interfaces),
      .classes = std::move(classes),
  };
}

// Version 1.0.0.0 of the module `internal_name`, in file `file_name`. The texts must outlive
// the result (literals do).
inline com::VersionInfo ModuleVersion(std::u16string_view internal_name,
                                      std::u16string_view file_name) {
  return {
      .file_version_text = u"1.0.0.0",
      .product_version_text = u"1.0.0.0",
      .product_name = u"Parvolin data tier",
      .internal_name = internal_name,
      .original_filename = file_name,
  };
}

}  // namespace datatier
