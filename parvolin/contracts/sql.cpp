/*
 * Turns numbers and stored text into UTF-16 pieces of an SQL statement.
 */
#include "parvolin/contracts/sql.h"

namespace parvolin::contracts {

std::u16string Decimal(LONG value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string QuoteLiteral(std::u16string_view text) {
  std::u16string quoted;
  // Room for the two outer quotes only; each doubled inner quote needs one more.
  quoted.reserve(text.size() + 2);
  quoted.push_back(u'\'');
  for (char16_t c : text) {
    if (c == u'\'') quoted.push_back(u'\'');
    quoted.push_back(c);
  }
  quoted.push_back(u'\'');
  return quoted;
}

}  // namespace parvolin::contracts
