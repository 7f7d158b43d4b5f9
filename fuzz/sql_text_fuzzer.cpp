// The PostgreSQL provider's SQL text scanner (`?` placeholders numbered outside literals,
// quoted names and comments) on any text. Besides never faulting, it may change nothing but
// the placeholders it counts: each `?` it numbers becomes `$n`, in order from 1, and every
// other byte stays where it was.
#include <string>
#include <string_view>

#include "datatier/db/sql_scanner.h"
#include "fuzz/fuzz_input.h"

namespace {

using fuzz::Require;

std::size_t CountOf(std::string_view text, char c) {
  std::size_t n = 0;
  for (char t : text) n += t == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  int count = -1;
  const std::string numbered = datatier::db::NumberPlaceholders(sql, &count);
  const std::string what(sql);
  Require(count >= 0 && static_cast<std::size_t>(count) <= CountOf(sql, '?'),
          "more placeholders counted than the text has marks", what);
  // Walk both texts: the scanner's output is the input with `count` marks replaced in order.
  std::size_t in = 0, out = 0;
  int next = 1;
  while (in < sql.size()) {
    if (out < numbered.size() && numbered[out] == sql[in]) {
      ++in;
      ++out;
      continue;
    }
    const std::string mark = "$" + std::to_string(next);
    Require(sql[in] == '?' && numbered.compare(out, mark.size(), mark) == 0,
            "the scanner changed more than its placeholders", what + " -> " + numbered);
    ++in;
    out += mark.size();
    ++next;
  }
  Require(out == numbered.size() && next - 1 == count,
          "the numbered text does not match the placeholders counted", what + " -> " + numbered);
  return 0;
}
