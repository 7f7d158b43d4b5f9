// What the data tier's server modules declare alike: their creatable classes and their version.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "platform/com/server.h"

namespace datatier {

// A creatable class of the apartment threading model, needing no transaction.
inline com::CoClassDesc CreatableClass(std::u16string_view name, const CLSID& clsid,
                                       std::u16string_view progid,
                                       const com::InterfaceDesc& default_interface,
                                       com::CreateFn create) {
  return {name,  clsid,        progid, com::TYPEFLAG_FCANCREATE, &default_interface,
          false, u"Apartment", create};
}

// Version 1.0.0.0 of the module `internal_name`, in file `file_name`. The texts must outlive
// the result (literals do).
inline com::VersionInfo ModuleVersion(std::u16string_view internal_name,
                                      std::u16string_view file_name) {
  return {{1, 0, 0, 0},  {1, 0, 0, 0}, u"1.0.0.0", u"1.0.0.0", u"Parvolin data tier",
          internal_name, file_name,    0x0409,     1200,       true};
}

}  // namespace datatier
