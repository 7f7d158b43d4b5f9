// The template every save benchmark stores, as plain values, so that the client path and the
// hand-written code write exactly the same rows: a header of class kSaveClass with a number
// and a name unique to the save, and `entries` voucher lines.
//
// Thread safety: plain values.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

inline constexpr int kSaveClass = 1;
inline constexpr int kUserId = 7;

struct PlainEntry {
  int line;
  std::string explanation;
  int account;
  int dc;
  std::string amount_exp;
  int currency;
};

struct PlainTemplate {
  std::string number;
  std::string name;
  int voucher = 1;
  std::vector<PlainEntry> entries;
};

// The `serial`-th template of a run (numbers and names differ per `client` and serial).
inline PlainTemplate MakeTemplate(int client, long serial, int entries) {
  std::string tag = std::to_string(client) + "-" + std::to_string(serial);
  PlainTemplate t{"N" + tag, "Template " + tag, 1, {}};
  for (int line = 1; line <= entries; ++line)
    t.entries.push_back({line, "Line " + std::to_string(line) + " of " + tag, 1 + line % 5,
                         line % 2, "Total * 0.5", 1});
  return t;
}

// The templates `saved` as one text, in number order: what a database that stored exactly them
// holds (BenchDatabase::StoredTemplates), identifiers and dates left out since each side issues
// its own.
inline std::string Canonical(std::vector<PlainTemplate> saved) {
  std::sort(saved.begin(), saved.end(),
            [](const PlainTemplate& a, const PlainTemplate& b) { return a.number < b.number; });
  std::string text;
  for (const PlainTemplate& t : saved) {
    text += t.number + "|" + t.name + "|" + std::to_string(kSaveClass) + "|" +
            std::to_string(t.voucher) + "|" + std::to_string(kUserId) + "\n";
    for (const PlainEntry& e : t.entries)
      text += "  " + std::to_string(e.line) + "|" + e.explanation + "|" +
              std::to_string(e.account) + "|" + std::to_string(e.dc) + "|" + e.amount_exp + "|" +
              std::to_string(e.currency) + "\n";
  }
  return text;
}

}  // namespace bench
