// The lists the web client needs beside the component's methods: the data tier's lists
// (datatier/catalog.h), under the same names as the client tool's `list` and with the same rows,
// each as a JSON array of objects, one per row, its values in the form a call's results take.
// Nothing of the request enters their statements but a template class, as a parameter.
//
// Thread safety: pure functions over the pooled connections of the data tier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace serve {

// The names of the lists, in the data tier's order.
std::vector<std::string_view> ListNames();

// The rows of the list `name` (of templates, those of `template_class` when given), or nullopt
// when there is no such list. Throws datatier::db::Error when the database fails.
std::optional<nlohmann::ordered_json> ReadList(
    const std::string& connect_string, std::string_view name,
    std::optional<std::int64_t> template_class = std::nullopt);

}  // namespace serve
