/*
 * Turns the data tier's catalogue of listings into JSON: a name is looked up there, its query is
 * run, and each cell passes through a Variant so that it takes the same form as a value in a
 * call's result.
 */
#include "tools/serve/lists.h"

#include <utility>

#include "datatier/catalog.h"
#include "datatier/core/values.h"
#include "tools/callkit/values.h"

namespace serve {

using Json = nlohmann::ordered_json;

std::vector<std::string_view> ListNames() {
  std::vector<std::string_view> names;
  for (const datatier::ListingName& listing : datatier::Listings()) names.push_back(listing.name);
  return names;
}

std::optional<Json> ReadList(const std::string& connect_string, std::string_view name,
                             std::optional<std::int64_t> template_class) {
  const datatier::ListingName* listing = datatier::FindListing(name);
  if (!listing) return std::nullopt;
  // A class given for any other list is dropped here, not refused, so it has no effect on that
  // list's query.
  if (listing->listing != datatier::Listing::kTemplates) template_class.reset();
  datatier::db::Rows rows = datatier::List(connect_string, listing->listing, template_class);
  Json result = Json::array();
  for (std::size_t r = 0; r < rows.RowCount(); ++r) {
    Json row = Json::object();
    for (std::size_t c = 0; c < rows.columns.size(); ++c) {
      com::Variant value = datatier::ToVariant(rows.At(r, c), rows.columns[c].type);
      row[rows.columns[c].name] = callkit::VariantToJson(value.Raw());
    }
    result.push_back(std::move(row));
  }
  return result;
}

}  // namespace serve
