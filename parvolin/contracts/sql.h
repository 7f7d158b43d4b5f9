// The pieces of SQL text the component builds: identifiers enter as decimal text, stored text as
// a quoted literal with its single quotes doubled.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace parvolin::contracts {

// "-12" for -12: no blanks, no separators.
std::u16string Decimal(LONG value);
// 'it''s' for it's: the literal that stores the text character for character.
std::u16string QuoteLiteral(std::u16string_view text);

}  // namespace parvolin::contracts
