// The record library's server module "Records": its type library, its version information and
// the entry points through which the platform creates and registers its classes.
#include "platform/com/server.h"
#include "records/record_objects.h"

namespace {

// Built on the first call and shared by later ones, since the static is local. The CLSIDs are the
// ones NewKeyedRecord and NewRecordVector ask for, so both sides must keep using the same
// constants. _KeyedRecordFields is not among the interfaces listed; callers reach it through
// QueryInterface, as Fields does.
const com::TypeLibDesc& RecordsTypeLib() {
  static const com::TypeLibDesc lib{
      .name = u"Records",
      .libid = LIBID_Records,
      .major = 1,
      .minor = 0,
      .lcid = LOCALE_EN_US,
      .help_string = u"Record library: keyed records and record vectors",
      .flags = 0,
      .imports = {u"stdole2"},
      .interfaces = {&com::Describe<_KeyedRecord>(), &com::Describe<_RecordVector>()},
      .classes =
          {
              {
                  .name = u"KeyedRecord",
                  .clsid = CLSID_KeyedRecord,
                  .progid = u"Records.KeyedRecord",
                  .flags = com::TYPEFLAG_FCANCREATE,
                  .default_interface = &com::Describe<_KeyedRecord>(),
                  .transaction_required = false,
                  .threading_model = u"Apartment",
                  .create = &com::CreateObjectOf<records::KeyedRecord>,
              },
              {
                  .name = u"RecordVector",
                  .clsid = CLSID_RecordVector,
                  .progid = u"Records.RecordVector",
                  .flags = com::TYPEFLAG_FCANCREATE,
                  .default_interface = &com::Describe<_RecordVector>(),
                  .transaction_required = false,
                  .threading_model = u"Apartment",
                  .create = &com::CreateObjectOf<records::RecordVector>,
              },
          },
  };
  return lib;
}

// Like the type library description, a local static, so the returned reference stays valid after
// the call.
const com::VersionInfo& RecordsVersion() {
  static const com::VersionInfo version{
      .product_name = u"Records",
      .internal_name = u"Records",
      .original_filename = u"Records.so",
  };
  return version;
}

}  // namespace

// Takes the two functions by name rather than their results. It stands outside the unnamed
// namespace because entry points need external linkage for the platform to find them.
PARVOLIN_SERVER_ENTRY_POINTS(RecordsTypeLib, RecordsVersion)
