// The lists the web client needs beside the component's methods, read from the data tier's
// tables by fixed statements (nothing of the request enters them):
//   classes       QXVoucherTplClass  FID, FNumber, FName
//   accounts      Account            FAccountID, FNumber, FName, FDC, FCurrencyID
//   vouchertypes  VoucherType        FVoucherID, FNumber, FName
//   currencies    Currency           FCurrencyID, FNumber, FName
//   itemclasses   ItemClass          FItemClassID, FNumber, FName
//   transtables   qxtranstables      FID, FName, FTableName, FFilter (the filter options)
// each as a JSON array of objects, one per row, ordered by number (transfer tables by FID).
//
// Thread safety: pure functions over the pooled connections of the data tier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace serve {

// The names of the lists, in the order above.
std::vector<std::string_view> ListNames();

// The rows of the list `name`, or nullopt when there is no such list. Throws
// datatier::db::Error when the database fails.
std::optional<nlohmann::ordered_json> ReadList(const std::string& connect_string,
                                               std::string_view name);

}  // namespace serve
