// Expression and filter checks, and the filter option: SQL commands the component builds and
// hands to the SQL runner. The checks run the caller's text on purpose (whether the database
// accepts it is the question); the option enters its command only as a quoted literal.
#pragma once

#include <string_view>

#include "platform/com/types.h"

namespace parvolin::checks {

// Runs "select <sExp>"; throws whatever the runner raises.
void CheckExp(std::u16string_view sProsString, std::u16string_view sExp);
// Runs "select * From <sTableName> Where <sExp>"; throws whatever the runner raises.
void CheckFilter(std::u16string_view sProsString, std::u16string_view sExp,
                 std::u16string_view sTableName);
// Stores `sOption` as FFilter of the qxtranstables row `lngFID`.
void UpdateOption(std::u16string_view sProsString, std::u16string_view sOption, LONG lngFID);

}  // namespace parvolin::checks
