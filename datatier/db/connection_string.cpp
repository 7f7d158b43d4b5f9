/*
 * Turns connection text into a map of settings and back, and words the errors for text that can't
 * be used. Parse walks the text pair by pair with one position, which ReadValue moves past each
 * value to the ';' or the end of the text. The other methods of the settings work on the resulting
 * map, and RejectUnknownKeys asks ClosestName for a likely spelling. Failures leave through Fail
 * as one kind of Error.
 */
#include "datatier/db/connection_string.h"

#include <algorithm>

#include "datatier/db/connection.h"
#include "platform/com/ascii.h"

namespace datatier::db {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

bool IsBlank(char c) {
  return kBlanks.find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  return com::Trim(s, kBlanks);
}

// The text goes into the message as it stands, so callers pass key names and pair numbers, not
// values.
[[noreturn]] void Fail(const std::string& what) {
  throw Error(Error::Kind::kConnectString, "connection string: " + what);
}

// Reads one value starting at `pos` (just after '='), up to the next unquoted ';'.
std::string ReadValue(std::string_view text, std::size_t& pos, std::string_view key) {
  std::size_t start = pos;
  while (start < text.size() && IsBlank(text[start])) ++start;
  if (start < text.size() && (text[start] == '"' || text[start] == '\'')) {
    char quote = text[start];
    std::string value;
    std::size_t i = start + 1;
    for (;; ++i) {
      if (i >= text.size())
        Fail("the quoted value of key '" + std::string(key) + "' has no closing quote");
      if (text[i] == quote) {
        // A doubled quote stands for one: in 'it''s.db' the second quote has a twin, so one is
        // kept and both are passed; the last has none and ends the value.
        if (i + 1 < text.size() && text[i + 1] == quote) {
          value += quote;
          ++i;
          continue;
        }
        break;
      }
      value += text[i];
    }
    std::size_t after = i + 1;
    while (after < text.size() && IsBlank(text[after])) ++after;
    // Only blanks may follow the closing quote, so "a"b is an error instead of being cut to a.
    if (after < text.size() && text[after] != ';')
      Fail("unexpected text after the quoted value of key '" + std::string(key) + "'");
    pos = after;
    return value;
  }
  // Only ';' ends an unquoted value, so a=b.db keeps its '=' and a quote further in is an ordinary
  // character.
  std::size_t end = text.find(';', start);
  if (end == std::string_view::npos) end = text.size();
  pos = end;
  return std::string(Trim(text.substr(start, end - start)));
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  return com::EqualsIgnoringAsciiCase(a, b);
}

bool IsSecretKey(std::string_view key) {
  return SameName(key, "Password") || SameName(key, "Pwd");
}

ConnectionSettings ConnectionSettings::Parse(std::string_view text) {
  ConnectionSettings settings;
  // Without this check, blank text would parse to settings with no keys. A lone ';' does so.
  if (Trim(text).empty())
    Fail("empty; expected for example " + std::string(ExampleConnectString()));
  std::size_t pos = 0;
  int pair = 0;
  while (pos < text.size()) {
    ++pair;
    std::size_t eq = text.find('=', pos);
    std::size_t semi = text.find(';', pos);
    // The next ';' comes before the next '=', so this stretch has no '='. Empty stretches are
    // skipped but still counted in `pair`.
    if (semi != std::string_view::npos && (eq == std::string_view::npos || semi < eq)) {
      // A pair without '=': only blanks may stand there. Its text is not shown, since a
      // mistyped pair may well be a password.
      if (!Trim(text.substr(pos, semi - pos)).empty())
        Fail("pair " + std::to_string(pair) + " has no '='");
      pos = semi + 1;
      continue;
    }
    if (eq == std::string_view::npos) {
      if (!Trim(text.substr(pos)).empty()) Fail("pair " + std::to_string(pair) + " has no '='");
      break;
    }
    std::string key(Trim(text.substr(pos, eq - pos)));
    if (key.empty()) Fail("pair " + std::to_string(pair) + " has an empty key");
    pos = eq + 1;
    std::string value = ReadValue(text, pos, key);
    if (pos < text.size()) ++pos;  // the ';'
    // The map ignores case, so emplace refuses "provider" after "Provider" and the first value is
    // never replaced.
    if (!settings.values_.emplace(key, std::move(value)).second)
      Fail("key '" + key + "' is given twice");
  }
  return settings;
}

std::optional<std::string> ConnectionSettings::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string ConnectionSettings::Require(std::string_view key) const {
  auto value = Get(key);
  if (!value) Fail("key '" + std::string(key) + "' is missing");
  if (value->empty()) Fail("key '" + std::string(key) + "' is empty");
  return *value;
}

void ConnectionSettings::Set(std::string_view key, std::optional<std::string> value) {
  auto it = values_.find(key);
  if (!value) {
    if (it != values_.end()) values_.erase(it);
  } else if (it != values_.end()) {
    it->second = std::move(*value);
  } else {
    values_.emplace(std::string(key), std::move(*value));
  }
}

std::string ConnectionSettings::ToString() const {
  std::string text;
  for (const auto& [key, value] : values_) {
    // Blanks inside a value survive Parse unquoted; only those at its ends would be trimmed. An
    // empty value is written as `key=`, which reads back as empty.
    bool quoted = value.find_first_of(";\"'") != std::string::npos ||
                  (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())));
    std::string written = value;
    if (quoted) {
      written.clear();
      for (char c : value) written += c == '"' ? std::string("\"\"") : std::string(1, c);
      written = '"' + written + '"';
    }
    text += (text.empty() ? "" : ";") + key + "=" + written;
  }
  return text;
}

void ConnectionSettings::RejectUnknownKeys(std::initializer_list<std::string_view> known,
                                           std::string_view provider) const {
  // Goes in the map's key order, so the key reported need not be the first one in the text.
  for (const auto& [key, value] : values_) {
    bool found = false;
    for (std::string_view k : known) found = found || SameName(key, k);
    if (found) continue;
    const std::string closest = ClosestName(key, known);
    Fail("key '" + key + "' is not known to provider " + std::string(provider) +
         (closest.empty() ? std::string() : " (did you mean '" + closest + "'?)"));
  }
}

namespace {

// Letters inserted, dropped, changed or two of them swapped.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`. Row and
  // column 0 count pure insertions or drops.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two swapped neighbours cost 1, not two changes: "provdier" is 1 from "provider".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ClosestName(std::string_view word, const std::vector<std::string_view>& names) {
  const std::string folded = com::AsciiLowercase(word);
  // A slip changes a few letters; a word further from every name is not one of them.
  const std::size_t most = std::max<std::size_t>(2, folded.size() / 3);
  std::string_view best;
  std::size_t best_distance = 0;
  for (std::string_view name : names) {
    // The lengths alone tell a name out of reach, and spare the table of a long word.
    if (std::max(folded.size(), name.size()) - std::min(folded.size(), name.size()) > most)
      continue;
    std::size_t d = EditDistance(folded, com::AsciiLowercase(name));
    // The strict comparison keeps the earlier name on a tie, so the order of `names` matters.
    if (best.empty() || d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  // Names of similar length can still be far apart: "host" and "user" differ by 4, over the limit
  // of 2.
  if (best.empty() || best_distance > most) return {};
  return std::string(best);
}

}  // namespace datatier::db
