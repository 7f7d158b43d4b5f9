// The in-memory recordset: the table of cells its builder fills, and over it the view and the
// cursor of each recordset (see Cursor below for the cursor's invariants).
#include "platform/ado/recordset.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace ado {
namespace {

// Checks an out pointer and empties it, so that a failure later in the call leaves it empty.
template <class T>
T& EmptyOut(T* out) {
  // T{} makes a VARIANT Empty and an interface pointer or BSTR null. What the caller's variable
  // held before is overwritten without being released.
  com::CheckOut(out);
  *out = T{};
  return *out;
}

// A growing array in blocks of kBlock elements that never move once made, so that growing
// neither copies what is there nor holds two copies at once.
template <class T>
class BlockArray {
 public:
  static constexpr std::size_t kBlock = 4096;
  void push_back(T value) {
    // Also true before the first append, when both pointers are null, so an empty array owns no
    // block.
    if (next_ == end_) NewBlock();
    *next_++ = value;
  }
  // Only valid for i below size(). Index 5000 is element 904 of block 1, since 5000 = 4096 + 904.
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  std::size_t size() const {
    // Every block but the last is full, so only the last one's free slots are taken off: two
    // blocks with 4000 slots left give 4096 + 96 = 4192.
    return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + (kBlock - (end_ - next_));
  }

 private:
  // Apart, so that the append every cell makes stays small enough to be inlined.
  [[gnu::noinline]] void NewBlock() {
    blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    next_ = blocks_.back().get();
    end_ = next_ + kBlock;
  }

  std::vector<std::unique_ptr<T[]>> blocks_;
  T* next_ = nullptr;  // in the last block
  T* end_ = nullptr;
};

// Where a text of an arena is: its chunk, its first unit there and its length, in the 8 bytes
// of a cell.
struct TextPlace {
  // Four, two and two bytes pack into 8 without padding. This is what limits a text to a 32-bit
  // length and an arena to 16-bit chunk numbers and offsets.
  std::uint32_t length;
  std::uint16_t chunk;
  std::uint16_t offset;
};

// The texts of the cells, in chunks that never move: UTF-16 units, or for a text of ASCII
// characters alone (most of them) a byte a character, widened when a value is read.
template <class Unit>
class TextArena {
 public:
  TextPlace Store(std::basic_string_view<Unit> text) {
    // An empty text takes no room and gets the all-zero place. Read goes by the length first, so
    // it does not look into a chunk that may not exist.
    if (text.empty()) return {};
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) com::Throw(E_OUTOFMEMORY);
    // A text is never split over two chunks, since Read hands out one contiguous view. With 10
    // units left and a text of 12, those 10 stay unused and a new chunk begins.
    if (text.size() > left_) NewChunk(text.size());
    // Taken after the chunk is settled and before used_ moves on. At least one unit is free here,
    // so in a chunk of 65536 units used_ is at most 65535 and the narrowing loses nothing.
    const TextPlace place{static_cast<std::uint32_t>(text.size()),
                          static_cast<std::uint16_t>(chunks_.size() - 1),
                          static_cast<std::uint16_t>(used_)};
    std::memcpy(chunks_.back().get() + used_, text.data(), text.size() * sizeof(Unit));
    used_ += text.size();
    left_ -= text.size();
    return place;
  }

  // The view points into the arena and is good for as long as the table lives, because chunks are
  // neither moved nor freed before then.
  std::basic_string_view<Unit> Read(TextPlace place) const {
    if (place.length == 0) return {};
    return {chunks_[place.chunk].get() + place.offset, place.length};
  }

 private:
  // Every offset inside a chunk fits in 16 bits; a longer text has a chunk of its own.
  static constexpr std::size_t kChunk = 0x10000;  // units
  static constexpr std::size_t kMostChunks = 0x10000;

  void NewChunk(std::size_t need) {
    if (chunks_.size() == kMostChunks)
      com::Throw(E_OUTOFMEMORY, u"a recordset holds at most 65536 chunks of texts of one kind");
    // A text of 70000 units gets a chunk of exactly 70000, at offset 0. Storing it brings left_
    // down to 0, so the next text opens a chunk again.
    const std::size_t size = std::max(need, kChunk);
    chunks_.push_back(std::make_unique_for_overwrite<Unit[]>(size));
    used_ = 0;
    left_ = size;
  }

  std::vector<std::unique_ptr<Unit[]>> chunks_;
  std::size_t used_ = 0;  // units of the last chunk
  std::size_t left_ = 0;
};

// The kind of each cell is kept in an array beside the payloads, so a cell costs 8 + 1 bytes
// rather than the 16 that a padded pair of both would take.
enum class Kind : std::uint8_t {
  kNull,
  kLong,
  kLongLong,
  kDouble,
  kCurrency,
  kDate,
  kText,
  kAsciiText,
  kOther
};

// Carries no mark of which member is set: only the Kind at the same index tells. kCurrency and
// kLongLong share long_long; kText and kAsciiText share text but mean different arenas.
union Payload {
  LONG long_value;
  LONGLONG long_long;
  double real;
  DATE date;
  TextPlace text;     // in the arena of its kind
  std::size_t other;  // index into Table::others
};
static_assert(sizeof(Payload) == 8);

}  // namespace

// The rows and columns; immutable once built.
struct Table {
  std::vector<Column> columns;
  BlockArray<Payload> cells;  // row-major
  // Entry i describes cells[i]; Push appends to both, which keeps them in step.
  BlockArray<Kind> kinds;
  TextArena<char16_t> texts;
  TextArena<char> ascii_texts;
  std::vector<com::Variant> others;
  std::size_t empty_rows = 0;  // rows of a table without columns

  // Without columns there are no cells and the division would be by zero, so such rows are counted
  // apart. Otherwise 12 cells in 4 columns are 3 rows; Finish has refused an incomplete last row.
  std::size_t Rows() const { return columns.empty() ? empty_rows : cells.size() / columns.size(); }

  // A new VARIANT of the cell, which the caller owns.
  void Read(std::size_t row, std::size_t column, VARIANT* out) const {
    // Row 2, column 1 of a table with 4 columns is cell 2 * 4 + 1 = 9. No range is checked here:
    // callers pass rows and columns they have already resolved. `out` must be a valid, empty
    // VARIANT, since VariantCopy clears its target first and the other cases simply overwrite it.
    const std::size_t i = row * columns.size() + column;
    const Payload& p = cells[i];
    switch (kinds[i]) {
      case Kind::kNull:
        out->vt = VT_NULL;
        return;
      case Kind::kLong:
        out->vt = VT_I4;
        out->lVal = p.long_value;
        return;
      case Kind::kLongLong:
        out->vt = VT_I8;
        out->llVal = p.long_long;
        return;
      case Kind::kDouble:
        out->vt = VT_R8;
        out->dblVal = p.real;
        return;
      case Kind::kCurrency:
        out->vt = VT_CY;
        // A currency is a 64-bit count of ten-thousandths: 12.5 is 125000.
        out->cyVal.int64 = p.long_long;
        return;
      case Kind::kDate:
        out->vt = VT_DATE;
        out->date = p.date;
        return;
      case Kind::kText:
        // The string is allocated before vt is set, so if the allocation throws, `out` is still
        // Empty and nobody frees a pointer that was never made.
        out->bstrVal = com::AllocBstr(texts.Read(p.text));
        out->vt = VT_BSTR;
        return;
      case Kind::kAsciiText: {
        out->bstrVal = com::AllocWidenedBstr(ascii_texts.Read(p.text));
        out->vt = VT_BSTR;
        return;
      }
      case Kind::kOther:
        com::Check(VariantCopy(out, &others[p.other].Raw()));
        return;
    }
  }
  std::optional<std::size_t> FindColumn(std::u16string_view name) const {
    // Searches from the left, so of two columns with the same name the first one answers.
    for (std::size_t i = 0; i < columns.size(); ++i)
      // Field names match as the library matches them: without regard to (ASCII) case.
      if (com::EqualsIgnoringAsciiCase(columns[i].name, name)) return i;
    return std::nullopt;
  }
};

namespace {

// The view of a recordset: the rows its filter passes, in its sort's order, and its cursor.
// Filters and sorts are parsed once, when set, into these.
struct Condition {
  // kLike occurs only together with a text literal, which ParseFilter checks and Passes relies on.
  enum class Op : std::uint8_t { kEq, kNe, kLt, kGt, kLe, kGe, kLike };
  std::size_t column;
  Op op;
  com::Variant literal;  // a double, a text or Null
};
// Clauses joined by OR, each of conditions joined by AND.
using Filter = std::vector<std::vector<Condition>>;
struct SortKey {
  std::size_t column;
  bool descending;
};

std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  // Letters outside A to Z pass through unchanged, so É and é stay different.
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

[[noreturn]] void BadCriteria(std::u16string_view what, std::u16string_view criteria) {
  com::Throw(ADODB_E_INVALIDARGUMENT, com::StandardText(ADODB_E_INVALIDARGUMENT) + u" (" +
                                          std::u16string(what) + u" in '" +
                                          std::u16string(criteria) + u"')");
}

// Names are resolved once, while parsing, so an unknown field fails when the filter or sort is set
// and not later while rows are tested.
std::size_t ColumnNamed(const Table& table, std::u16string_view name) {
  if (auto column = table.FindColumn(name)) return *column;
  com::Throw(ADODB_E_ITEMNOTFOUND,
             com::StandardText(ADODB_E_ITEMNOTFOUND) + u" (" + std::u16string(name) + u")");
}

// Reads criteria text word by word: names (or [bracketed names]), operators, numbers,
// 'quoted texts' with '' for a quote, and the keywords AND, OR, NULL, ASC, DESC.
class CriteriaReader {
 public:
  // Holds a view, not a copy: the criteria text must outlive the reader.
  explicit CriteriaReader(std::u16string_view text) : text_(text) {}
  bool AtEnd() {
    SkipBlanks();
    return at_ >= text_.size();
  }
  std::u16string_view Text() const { return text_; }
  // A field name.
  std::u16string Name() {
    SkipBlanks();
    // Brackets let a name contain blanks, commas or operator characters: [Unit price] gives Unit
    // price. A ] inside the name cannot be written.
    if (at_ < text_.size() && text_[at_] == u'[') {
      const std::size_t close = text_.find(u']', at_);
      if (close == std::u16string_view::npos) BadCriteria(u"an unclosed [", text_);
      std::u16string name(text_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
      return name;
    }
    const std::size_t start = at_;
    // Stopping at an operator character allows FID=1 without blanks; the comma ends a name in a
    // sort list.
    while (at_ < text_.size() && !IsBlank(text_[at_]) && !IsOperatorChar(text_[at_]) &&
           text_[at_] != u',')
      ++at_;
    if (at_ == start) BadCriteria(u"a field name expected", text_);
    return std::u16string(text_.substr(start, at_ - start));
  }
  // The next word, without consuming it, in lower case ("" at the end).
  std::u16string PeekWord() {
    // Consumes the blanks before the word but not the word, so a caller can test it and then
    // either skip it or read it as something else. The word ends only at a blank or a comma, so in
    // front of =5 the peeked word is the whole =5.
    SkipBlanks();
    std::size_t end = at_;
    while (end < text_.size() && !IsBlank(text_[end]) && text_[end] != u',') ++end;
    return Lower(text_.substr(at_, end - at_));
  }
  void SkipWord() {
    SkipBlanks();
    while (at_ < text_.size() && !IsBlank(text_[at_]) && text_[at_] != u',') ++at_;
  }
  bool Take(char16_t c) {
    SkipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  Condition::Op Operator() {
    SkipBlanks();
    // LIKE must stand as a word of its own, so a blank has to follow it before the quoted text.
    if (PeekWord() == u"like") {
      SkipWord();
      return Condition::Op::kLike;
    }
    // Takes the whole run of operator characters before judging it, so <= is not read as < and a
    // run such as == or =< is refused.
    const std::size_t start = at_;
    while (at_ < text_.size() && IsOperatorChar(text_[at_])) ++at_;
    const std::u16string_view op = text_.substr(start, at_ - start);
    if (op == u"=") return Condition::Op::kEq;
    if (op == u"<>") return Condition::Op::kNe;
    if (op == u"<") return Condition::Op::kLt;
    if (op == u">") return Condition::Op::kGt;
    if (op == u"<=") return Condition::Op::kLe;
    if (op == u">=") return Condition::Op::kGe;
    BadCriteria(u"an operator expected", text_);
  }
  com::Variant Value() {
    SkipBlanks();
    if (at_ >= text_.size()) BadCriteria(u"a value expected", text_);
    if (text_[at_] == u'\'') {
      std::u16string value;
      // The loop starts behind the opening quote. A quote followed by another adds one quote and
      // skips the pair; a single one ends the text. 'O''Brien' yields O'Brien.
      for (++at_;; ++at_) {
        if (at_ >= text_.size()) BadCriteria(u"an unclosed quote", text_);
        if (text_[at_] == u'\'') {
          if (at_ + 1 < text_.size() && text_[at_ + 1] == u'\'') {
            value += u'\'';
            ++at_;
            continue;
          }
          ++at_;
          return com::Variant(value);
        }
        value += text_[at_];
      }
    }
    if (text_[at_] == u'#') BadCriteria(u"a date value is not supported", text_);
    // Only an unquoted NULL is the null literal; 'null' in quotes has already been returned as a
    // text.
    if (PeekWord() == u"null") {
      SkipWord();
      return com::Variant(com::kNull);
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && !IsBlank(text_[at_])) ++at_;
    // The number ends at the next blank, not at an operator or a comma, and the platform's
    // conversion decides whether it is one: 12 passes, 12=3 does not.
    com::Variant number;
    com::Variant text(text_.substr(start, at_ - start));
    if (FAILED(VariantChangeType(number.put(), &text.Raw(), 0, VT_R8)))
      BadCriteria(u"a number or a 'quoted text' expected", text_);
    return number;
  }

 private:
  static bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
  static bool IsOperatorChar(char16_t c) { return c == u'=' || c == u'<' || c == u'>'; }
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }
  std::u16string_view text_;
  std::size_t at_ = 0;
};

// The text becomes clauses joined by OR, so AND binds tighter: FID=1 OR FID=2 AND FName='x' gives
// {FID=1} and {FID=2, FName='x'}. There are no parentheses. At least one condition is required;
// put_Filter deals with the empty text itself.
Filter ParseFilter(const Table& table, std::u16string_view criteria) {
  CriteriaReader in(criteria);
  Filter filter(1);
  for (;;) {
    Condition c{};
    c.column = ColumnNamed(table, in.Name());
    c.op = in.Operator();
    c.literal = in.Value();
    // Passes treats a Null literal as a plain test for = or <>, so any other operator has to be
    // refused here.
    if (c.literal.IsNull() && c.op != Condition::Op::kEq && c.op != Condition::Op::kNe)
      BadCriteria(u"Null compared otherwise than by = or <>", criteria);
    if (c.op == Condition::Op::kLike && c.literal.Type() != VT_BSTR)
      BadCriteria(u"LIKE with a value that is no text", criteria);
    filter.back().push_back(std::move(c));
    // The end is accepted only here, behind a complete condition. After a trailing AND the loop
    // goes on to Name, which raises.
    if (in.AtEnd()) return filter;
    const std::u16string joint = in.PeekWord();
    if (joint == u"or") {
      filter.emplace_back();
    } else if (joint != u"and") {
      BadCriteria(u"AND or OR expected", criteria);
    }
    in.SkipWord();
  }
}

// FName DESC, FID gives two keys: FName descending, then FID ascending, which is the direction
// when none is named. A blank text gives no keys, which means the table's own order.
std::vector<SortKey> ParseSort(const Table& table, std::u16string_view criteria) {
  CriteriaReader in(criteria);
  std::vector<SortKey> keys;
  while (!in.AtEnd()) {
    SortKey key{ColumnNamed(table, in.Name()), false};
    const std::u16string order = in.PeekWord();
    if (order == u"desc" || order == u"asc") {
      key.descending = order == u"desc";
      in.SkipWord();
    }
    keys.push_back(key);
    if (!in.AtEnd() && !in.Take(u',')) BadCriteria(u"a comma expected", criteria);
  }
  return keys;
}

// Text pattern with * or % for any run of characters and _ or ? for one, without regard to
// (ASCII) case.
bool Like(std::u16string_view text, std::u16string_view pattern) {
  // The pattern is used up from the front. When nothing of it is left, only an empty rest of the
  // text is a match, so D does not match Desk.
  if (pattern.empty()) return text.empty();
  const char16_t p = pattern.front();
  if (p == u'*' || p == u'%') {
    // Tries every length for the run, the empty one included, and matches the rest of the pattern
    // behind it. For *sk against Desk, skips 0 and 1 fail and skip 2 succeeds with sk.
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (Like(text.substr(skip), pattern.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  if (p != u'_' && p != u'?' && Lower(text.substr(0, 1)) != Lower(pattern.substr(0, 1)))
    return false;
  return Like(text.substr(1), pattern.substr(1));
}

// -1, 0 or 1 when the two compare; nullopt when they cannot (a text that is no number against
// a number).
std::optional<int> CompareValues(const VARIANT& a, const VARIANT& b) {
  // The second value alone decides how both are compared. With a text there, a number is turned
  // into text too: 10 against '9' is compared as strings and comes out smaller.
  if (b.vt == VT_BSTR) {
    com::Variant text;
    if (FAILED(VariantChangeType(text.put(), &a, 0, VT_BSTR))) return std::nullopt;
    const std::u16string x = Lower(com::View(text.Raw().bstrVal));
    const std::u16string y = Lower(com::View(b.bstrVal));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  com::Variant x, y;
  if (FAILED(VariantChangeType(x.put(), &a, 0, VT_R8)) ||
      FAILED(VariantChangeType(y.put(), &b, 0, VT_R8)))
    return std::nullopt;
  const double l = x.Raw().dblVal, r = y.Raw().dblVal;
  return l < r ? -1 : l > r ? 1 : 0;
}

// A Null cell passes nothing but = Null, and a value that cannot be converted for the comparison
// passes nothing either. So FName <> 'Desk' also leaves out the rows whose name is Null.
bool Passes(const Table& table, std::size_t row, const Condition& c) {
  com::Variant cell;
  table.Read(row, c.column, cell.put());
  // With a Null literal the question is whether the cell's being Null agrees with the operator: =
  // wants a Null, <> wants a value.
  if (c.literal.IsNull()) return cell.IsNull() == (c.op == Condition::Op::kEq);
  if (cell.IsNull()) return false;
  if (c.op == Condition::Op::kLike) {
    com::Variant text;
    if (FAILED(VariantChangeType(text.put(), &cell.Raw(), 0, VT_BSTR))) return false;
    return Like(com::View(text.Raw().bstrVal), com::View(c.literal.Raw().bstrVal));
  }
  const std::optional<int> order = CompareValues(cell.Raw(), c.literal.Raw());
  if (!order) return false;
  switch (c.op) {
    case Condition::Op::kEq:
      return *order == 0;
    case Condition::Op::kNe:
      return *order != 0;
    case Condition::Op::kLt:
      return *order < 0;
    case Condition::Op::kGt:
      return *order > 0;
    case Condition::Op::kLe:
      return *order <= 0;
    case Condition::Op::kGe:
      return *order >= 0;
    // Answered above; listed so that the switch names every operator.
    case Condition::Op::kLike:
      break;
  }
  return false;
}

// Sort order of two cells: Null and Empty first, then numbers, then texts (without regard to
// ASCII case).
int SortCompare(const VARIANT& a, const VARIANT& b) {
  // The kind is compared before the value, so numbers and texts in one column are not measured
  // against each other: the number 10 comes before the text 9.
  auto rank = [](const VARIANT& v) {
    return v.vt == VT_NULL || v.vt == VT_EMPTY ? 0 : v.vt == VT_BSTR ? 2 : 1;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  return CompareValues(a, b).value_or(0);
}

// The table and a cursor over a view of it, shared by a recordset and its Fields and Field
// objects; a clone has a cursor of its own over the same table.
//
// Invariants (size = the number of rows in the view):
//   1. -1 <= position <= size; -1 is BOF, size is EOF; on an empty view both hold.
//   2. A current record exists iff 0 <= position < size.
//   3. Setting Filter or Sort rebuilds the view and moves to its first row.
// The table rows of a view, in the order the client sees them: every row in the table's order
// (the view of a recordset without filter or sort, kept as the count alone), or a list.
class RowView {
 public:
  // The view of all rows needs no list: for a million rows only the number is kept. Swapping with
  // an empty vector gives the old list's memory back, which clear() would keep.
  void SetAll(std::size_t rows) {
    listed_ = false;
    all_ = rows;
    std::vector<std::size_t>().swap(list_);
  }
  void SetListed(std::vector<std::size_t> rows) {
    listed_ = true;
    list_ = std::move(rows);
  }
  std::size_t size() const { return listed_ ? list_.size() : all_; }
  bool empty() const { return size() == 0; }
  // Leads from a place in the view to a row of the table. If a filter passes table rows 2 and 5,
  // view index 1 is table row 5.
  std::size_t operator[](std::size_t i) const { return listed_ ? list_[i] : i; }

 private:
  bool listed_ = false;
  std::size_t all_ = 0;
  std::vector<std::size_t> list_;
};

// The position counts in the view, not in the table, so a cell is reached through CurrentRow or
// view[]. The recordset, its Fields and its Field objects hold the same Cursor; a move, a new
// filter or a Close made through the recordset is therefore seen at once by a Field the client
// still holds.
struct Cursor {
  explicit Cursor(std::shared_ptr<const Table> t) : table(std::move(t)) { Rebuild(); }
  std::shared_ptr<const Table> table;
  RowView view;
  std::ptrdiff_t position = 0;
  // Set by Close and not cleared again. It lives here and not in the recordset object, so that
  // Fields and Field objects notice it too.
  bool closed = false;
  // Kept as the client wrote them for get_Filter and get_Sort; they have to change together with
  // the parsed forms below.
  std::u16string filter_text, sort_text;
  Filter filter;
  std::vector<SortKey> sort;

  void CheckOpen() const {
    if (closed) com::Throw(ADODB_E_OBJECTCLOSED);
  }
  std::ptrdiff_t Size() const { return static_cast<std::ptrdiff_t>(view.size()); }
  // On an empty view the position may be 0, so the test for emptiness is what makes BOF hold
  // there.
  bool AtBof() const { return view.empty() || position < 0; }
  bool AtEof() const { return view.empty() || position >= Size(); }
  // The table row of the current record; ADODB_E_NOCURRENTRECORD at BOF or EOF.
  std::size_t CurrentRow() const {
    CheckOpen();
    if (AtBof() || AtEof()) com::Throw(ADODB_E_NOCURRENTRECORD);
    return view[static_cast<std::size_t>(position)];
  }
  // Has to follow every change of filter or sort. Rows are filtered first and then sorted, so only
  // the rows that pass are compared.
  void Rebuild() {
    position = 0;
    const std::size_t rows = table->Rows();
    const bool sorted = !sort.empty() && !table->columns.empty();
    if (filter.empty() && !sorted) return view.SetAll(rows);
    std::vector<std::size_t> listed;
    for (std::size_t row = 0; row < rows; ++row) {
      bool passes = filter.empty();
      for (const auto& clause : filter) {
        bool all = true;
        for (const Condition& c : clause) all = all && Passes(*table, row, c);
        if (all) {
          passes = true;
          break;
        }
      }
      if (passes) listed.push_back(row);
    }
    if (sorted) {
      // Stable, so rows equal under all keys stay in table order. Keys are tried in turn and the
      // first that differs decides; descending turns the answer round. Equal rows must give false,
      // as the algorithm needs a strict ordering.
      std::stable_sort(listed.begin(), listed.end(), [&](std::size_t a, std::size_t b) {
        for (const SortKey& key : sort) {
          com::Variant x, y;
          table->Read(a, key.column, x.put());
          table->Read(b, key.column, y.put());
          const int order = SortCompare(x.Raw(), y.Raw());
          if (order != 0) return key.descending ? order > 0 : order < 0;
        }
        return false;
      });
    }
    view.SetListed(std::move(listed));
  }
};

// Raised by every member this recordset does not offer.
[[noreturn]] void NotSupported(std::u16string_view member) {
  com::Throw(ADODB_E_FEATURENOTAVAILABLE, com::StandardText(ADODB_E_FEATURENOTAVAILABLE) + u" (" +
                                              std::u16string(member) + u")");
}
// Turns the exception into a failing HRESULT, so a member can be refused in one return statement
// and nothing is thrown across the interface.
HRESULT Unsupported(std::u16string_view member) {
  return com::Boundary([&] { NotSupported(member); });
}

// The size the library reports for a column: the bytes of a fixed-size type, the longest
// value's characters for text.
LONG DefinedSize(const Table& table, std::size_t column) {
  switch (table.columns[column].type) {
    case adBoolean:
      return 2;
    case adInteger:
      return 4;
    case adDouble:
    case adCurrency:
    case adDate:
    case adBigInt:
      return 8;
    case adDecimal:
      return 19;
    case adVariant:
      return 16;
    default:
      break;
  }
  // Reads all rows of the table, whatever the filter, so the answer does not change with the view
  // but costs a full pass. A column without any text gives 0.
  std::size_t longest = 0;
  for (std::size_t row = 0; row < table.Rows(); ++row) {
    com::Variant cell;
    table.Read(row, column, cell.put());
    if (cell.Type() == VT_BSTR)
      longest = std::max<std::size_t>(longest, SysStringLen(cell.Raw().bstrVal));
  }
  return static_cast<LONG>(std::min<std::size_t>(longest, 0x7fffffff));
}

// A column seen through the shared cursor. It stores no value, so after a MoveNext the same Field
// object answers for the new row. It holds the cursor and not the recordset object, and so stays
// usable when the client has let go of the recordset.
class FieldObject final : public com::Dispatch<FieldObject, Field> {
 public:
  FieldObject(std::shared_ptr<Cursor> cursor, std::size_t column)
      : cursor_(std::move(cursor)), column_(column) {}

  HRESULT STDMETHODCALLTYPE get_Properties(IDispatch**) override {
    return Unsupported(u"Field.Properties");
  }
  HRESULT STDMETHODCALLTYPE get_ActualSize(LONG*) override {
    return Unsupported(u"Field.ActualSize");
  }
  HRESULT STDMETHODCALLTYPE get_Attributes(LONG* attributes) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      // An integer column reports 0x40 + 0x20 + 0x10 = 0x70, a text column 0x60. Nullable is
      // reported for every column, since the builder accepts a Null in any of them.
      constexpr LONG kMayBeNull = 0x40, kIsNullable = 0x20, kFixed = 0x10;
      const LONG type = Info().type;
      const bool text = type == adBSTR || type == adVarChar || type == adVarWChar;
      EmptyOut(attributes) = kMayBeNull | kIsNullable | (text ? 0 : kFixed);
    });
  }
  HRESULT STDMETHODCALLTYPE get_DefinedSize(LONG* size) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      EmptyOut(size) = DefinedSize(*cursor_->table, column_);
    });
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
    return com::Boundary([&] {
      EmptyOut(name);
      cursor_->CheckOpen();
      *name = com::AllocBstr(Info().name);
    });
  }
  HRESULT STDMETHODCALLTYPE get_Type(LONG* type) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      EmptyOut(type) = Info().type;
    });
  }
  HRESULT STDMETHODCALLTYPE get_Value(VARIANT* value) override {
    return com::Boundary([&] {
      // Emptied before the row is looked up, so at BOF, at EOF or on a closed recordset the caller
      // gets the error and an Empty value.
      VARIANT& out = EmptyOut(value);
      cursor_->table->Read(cursor_->CurrentRow(), column_, &out);
    });
  }
  HRESULT STDMETHODCALLTYPE put_Value(VARIANT) override { return Unsupported(u"Field.Value"); }
  HRESULT STDMETHODCALLTYPE get_Precision(BYTE*) override {
    return Unsupported(u"Field.Precision");
  }
  HRESULT STDMETHODCALLTYPE get_NumericScale(BYTE*) override {
    return Unsupported(u"Field.NumericScale");
  }
  HRESULT STDMETHODCALLTYPE AppendChunk(VARIANT) override {
    return Unsupported(u"Field.AppendChunk");
  }
  HRESULT STDMETHODCALLTYPE GetChunk(LONG, VARIANT*) override {
    return Unsupported(u"Field.GetChunk");
  }
  // A recordset that is never updated: what was read is what lies beneath.
  HRESULT STDMETHODCALLTYPE get_OriginalValue(VARIANT* value) override { return get_Value(value); }
  HRESULT STDMETHODCALLTYPE get_UnderlyingValue(VARIANT* value) override {
    return get_Value(value);
  }
  HRESULT STDMETHODCALLTYPE get_DataFormat(IUnknown**) override {
    return Unsupported(u"Field.DataFormat");
  }
  HRESULT STDMETHODCALLTYPE putref_DataFormat(IUnknown*) override {
    return Unsupported(u"Field.DataFormat");
  }
  HRESULT STDMETHODCALLTYPE put_Precision(BYTE) override { return Unsupported(u"Field.Precision"); }
  HRESULT STDMETHODCALLTYPE put_NumericScale(BYTE) override {
    return Unsupported(u"Field.NumericScale");
  }
  HRESULT STDMETHODCALLTYPE put_Type(LONG) override { return Unsupported(u"Field.Type"); }
  HRESULT STDMETHODCALLTYPE put_DefinedSize(LONG) override {
    return Unsupported(u"Field.DefinedSize");
  }
  HRESULT STDMETHODCALLTYPE put_Attributes(LONG) override {
    return Unsupported(u"Field.Attributes");
  }
  HRESULT STDMETHODCALLTYPE get_Status(LONG*) override { return Unsupported(u"Field.Status"); }

 private:
  const Column& Info() const { return cursor_->table->columns[column_]; }

  std::shared_ptr<Cursor> cursor_;
  std::size_t column_;
};

class FieldsObject;

// For Each over a recordset's Fields: the Field objects in order.
class FieldEnumerator final : public com::Object<FieldEnumerator, IEnumVARIANT> {
 public:
  // `next` is where to begin, 0 for a fresh enumeration; Clone passes its own place on. The
  // reference to the collection keeps it alive while the client still enumerates.
  FieldEnumerator(com::ComPtr<Fields> fields, LONG count, LONG next = 0)
      : fields_(std::move(fields)), count_(count), next_(next) {}
  HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* items, ULONG* fetched) override {
    ULONG done = 0;
    HRESULT hr = com::Boundary([&] {
      if (!items && count) com::Throw(E_POINTER);
      // done and next_ advance only after an item is complete, so a failure in the middle leaves
      // both at the number of items really handed out.
      for (; done < count && next_ < count_; ++done, ++next_) {
        VARIANT index;
        index.vt = VT_I4;
        index.lVal = next_;
        com::ComPtr<Field> field;
        com::Check(fields_->get_Item(index, field.put()));
        VariantInit(&items[done]);
        items[done].vt = VT_DISPATCH;
        items[done].pdispVal = field.Detach();
      }
    });
    if (fetched) *fetched = done;
    if (FAILED(hr)) return hr;
    // S_FALSE tells the client that the fields ran out: with 3 fields, asking for 5 gives 3 items
    // and S_FALSE.
    return done == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    const LONG left = count_ - next_;
    if (static_cast<LONG>(count) > left) {
      next_ = count_;
      return S_FALSE;
    }
    next_ += static_cast<LONG>(count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    next_ = 0;
    return S_OK;
  }
  // The copy has its own place, starting where this one stands, over the same collection.
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** copy) override {
    return com::Boundary(
        [&] { EmptyOut(copy) = FieldEnumerator::Make(fields_, count_, next_).Detach(); });
  }

 private:
  com::ComPtr<Fields> fields_;
  LONG count_;
  LONG next_;
};

// Makes each Field object at its first request and keeps it, so the same column gives the same
// object every time. Field objects hold the cursor and not this collection, so there is no circle
// of references.
class FieldsObject final : public com::Dispatch<FieldsObject, Fields> {
 public:
  // fields_ gets one null slot per column. Its initializer reads the member cursor_, not the
  // moved-from parameter, which works because cursor_ is declared first.
  explicit FieldsObject(std::shared_ptr<Cursor> cursor)
      : cursor_(std::move(cursor)), fields_(cursor_->table->columns.size()) {}

  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      EmptyOut(count) = static_cast<LONG>(fields_.size());
    });
  }
  HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown** enumerator) override {
    return com::Boundary([&] {
      EmptyOut(enumerator);
      cursor_->CheckOpen();
      *enumerator =
          FieldEnumerator::Make(com::ComPtr<Fields>(this), static_cast<LONG>(fields_.size()))
              .Detach();
    });
  }
  // The fields of a recordset that is never requeried do not change.
  HRESULT STDMETHODCALLTYPE Refresh() override {
    return com::Boundary([&] { cursor_->CheckOpen(); });
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, Field** field) override {
    return com::Boundary([&] {
      EmptyOut(field);
      cursor_->CheckOpen();
      std::size_t column = ColumnOf(index);
      if (!fields_[column]) fields_[column] = FieldObject::Make(cursor_, column);
      *field = fields_[column].Get();
      (*field)->AddRef();
    });
  }
  HRESULT STDMETHODCALLTYPE _Append(BSTR, LONG, LONG, LONG) override {
    return Unsupported(u"Fields.Append");
  }
  HRESULT STDMETHODCALLTYPE Delete(VARIANT) override { return Unsupported(u"Fields.Delete"); }
  HRESULT STDMETHODCALLTYPE Append(BSTR, LONG, LONG, LONG, VARIANT) override {
    return Unsupported(u"Fields.Append");
  }
  HRESULT STDMETHODCALLTYPE Update() override { return Unsupported(u"Fields.Update"); }
  HRESULT STDMETHODCALLTYPE Resync(LONG) override { return Unsupported(u"Fields.Resync"); }
  HRESULT STDMETHODCALLTYPE CancelUpdate() override { return Unsupported(u"Fields.CancelUpdate"); }

 private:
  // A name (text) or a 0-based ordinal (anything that converts to a 32-bit integer), either of
  // them possibly by reference.
  std::size_t ColumnOf(const VARIANT& index) const {
    const Table& table = *cursor_->table;
    if (index.vt == VT_I4) {  // the common case, without a copy
      if (index.lVal >= 0 && static_cast<std::size_t>(index.lVal) < table.columns.size())
        return static_cast<std::size_t>(index.lVal);
      com::Throw(ADODB_E_ITEMNOTFOUND);
    }
    // Any other index is first copied with its reference resolved, so the conversion below works
    // on a private value and the caller's variable is left alone.
    com::Variant key;
    if (FAILED(VariantCopyInd(key.put(), &index))) com::Throw(ADODB_E_ITEMNOTFOUND);
    // A text is taken as a name and never as a number: Item("1") looks for a column called 1.
    if (key.Type() == VT_BSTR) {
      if (auto column = table.FindColumn(com::View(key.Raw().bstrVal))) return *column;
    } else if (SUCCEEDED(VariantChangeType(&key.Raw(), &key.Raw(), 0, VT_I4)) &&
               key.Raw().lVal >= 0 &&
               static_cast<std::size_t>(key.Raw().lVal) < table.columns.size()) {
      return static_cast<std::size_t>(key.Raw().lVal);
    }
    com::Throw(ADODB_E_ITEMNOTFOUND);
  }

  std::shared_ptr<Cursor> cursor_;
  std::vector<com::ComPtr<FieldObject>> fields_;  // made on first use
};

com::ComPtr<_Recordset> MakeRecordsetOver(std::shared_ptr<Cursor> cursor);

// The recordset the client sees, a thin shell: apart from the cached Fields its state is all in
// the cursor. Failures are thrown inside com::Boundary, which turns them into HRESULTs.
class RecordsetObject final : public com::Dispatch<RecordsetObject, _Recordset> {
 public:
  explicit RecordsetObject(std::shared_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}

  // --- Reading and moving ------------------------------------------------------------------
  HRESULT STDMETHODCALLTYPE get_EOF(VARIANT_BOOL* eof) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      EmptyOut(eof) = cursor_->AtEof() ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }
  HRESULT STDMETHODCALLTYPE get_BOF(VARIANT_BOOL* bof) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      EmptyOut(bof) = cursor_->AtBof() ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }
  HRESULT STDMETHODCALLTYPE get_Fields(Fields** fields) override {
    return com::Boundary([&] {
      EmptyOut(fields);
      cursor_->CheckOpen();
      if (!fields_) fields_ = FieldsObject::Make(cursor_);
      *fields = fields_.Get();
      (*fields)->AddRef();
    });
  }
  HRESULT STDMETHODCALLTYPE get_RecordCount(LONG* count) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      // Counts the view, so it falls when a filter is set: 10 rows of which 3 pass give 3.
      EmptyOut(count) = static_cast<LONG>(cursor_->view.size());
    });
  }
  HRESULT STDMETHODCALLTYPE MoveNext() override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      // Leaving the last record is no error: with one row the first MoveNext goes from 0 to 1,
      // which is EOF, and only the second raises.
      if (cursor_->AtEof()) com::Throw(ADODB_E_NOCURRENTRECORD);
      ++cursor_->position;
    });
  }
  HRESULT STDMETHODCALLTYPE MovePrevious() override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      // From EOF the step leads back to the last record, from the first record to BOF at -1.
      if (cursor_->AtBof()) com::Throw(ADODB_E_NOCURRENTRECORD);
      --cursor_->position;
    });
  }
  // On an empty recordset there is no first or last record to move to (unconfirmed: we raise,
  // as for any other move without a record).
  HRESULT STDMETHODCALLTYPE MoveFirst() override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      if (cursor_->view.empty()) com::Throw(ADODB_E_NOCURRENTRECORD);
      cursor_->position = 0;
    });
  }
  HRESULT STDMETHODCALLTYPE MoveLast() override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      if (cursor_->view.empty()) com::Throw(ADODB_E_NOCURRENTRECORD);
      cursor_->position = cursor_->Size() - 1;
    });
  }
  // `count` records on from the current record, or from the first or last (a bookmark of
  // adBookmarkFirst or adBookmarkLast). Past either end the cursor stops at BOF or EOF; a move
  // further out from there, or a move of 0 without a current record, raises.
  HRESULT STDMETHODCALLTYPE Move(LONG count, VARIANT start) override {
    return com::Boundary([&] {
      Cursor& c = *cursor_;
      c.CheckOpen();
      // A relative move may start at BOF or EOF as long as it leads inwards: from BOF at -1, a
      // move of 1 reaches the first record.
      std::ptrdiff_t from = c.position;
      const LONG bookmark = StartBookmark(start);
      if (bookmark != adBookmarkCurrent) {
        if (c.view.empty()) com::Throw(ADODB_E_NOCURRENTRECORD);
        from = bookmark == adBookmarkFirst ? 0 : c.Size() - 1;
      } else if ((count < 0 && c.AtBof()) || (count > 0 && c.AtEof()) ||
                 (count == 0 && (c.AtBof() || c.AtEof()))) {
        com::Throw(ADODB_E_NOCURRENTRECORD);
      }
      const std::ptrdiff_t to = from + count;
      // With 5 rows, a move of 10 from position 3 gives 13, cut to 5, which is EOF; a move of -10
      // gives -7, cut to -1, which is BOF.
      c.position = std::clamp<std::ptrdiff_t>(to, -1, c.Size());
    });
  }
  // 1-based; adPosBOF, adPosEOF, or adPosUnknown on an empty recordset.
  HRESULT STDMETHODCALLTYPE get_AbsolutePosition(LONG* position) override {
    return com::Boundary([&] {
      const Cursor& c = *cursor_;
      c.CheckOpen();
      EmptyOut(position) = c.view.empty() ? adPosUnknown
                           : c.AtBof()    ? adPosBOF
                           : c.AtEof()    ? adPosEOF
                                          : static_cast<LONG>(c.position + 1);
    });
  }
  HRESULT STDMETHODCALLTYPE put_AbsolutePosition(LONG position) override {
    return com::Boundary([&] {
      Cursor& c = *cursor_;
      c.CheckOpen();
      // BOF and EOF cannot be set this way, and an empty view refuses every position, since Size()
      // is 0.
      if (position < 1 || position > c.Size())
        com::Throw(ADODB_E_INVALIDARGUMENT,
                   com::StandardText(ADODB_E_INVALIDARGUMENT) + u" (AbsolutePosition " +
                       com::Widen(std::to_string(position)) + u" of " +
                       com::Widen(std::to_string(c.Size())) + u" records)");
      c.position = position - 1;
    });
  }
  HRESULT STDMETHODCALLTYPE get_State(LONG* state) override {
    // No CheckOpen here: a closed recordset has to be able to say that it is closed.
    return com::Boundary([&] { EmptyOut(state) = cursor_->closed ? adStateClosed : adStateOpen; });
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    return com::Boundary([&] {
      // Closing twice raises. The table stays in memory as long as a cursor holds it, and a clone,
      // having a cursor of its own, stays open.
      cursor_->CheckOpen();
      cursor_->closed = true;
    });
  }
  HRESULT STDMETHODCALLTYPE GetRows(LONG rows, VARIANT start, VARIANT fields,
                                    VARIANT* result) override {
    return com::Boundary([&] {
      VARIANT& out = EmptyOut(result);
      Cursor& c = *cursor_;
      c.CheckOpen();
      // adGetRowsRest is -1, so -1 and positive counts are accepted; 0 and anything below -1 are
      // not.
      if (rows < adGetRowsRest || rows == 0)
        com::Throw(ADODB_E_INVALIDARGUMENT, com::StandardText(ADODB_E_INVALIDARGUMENT) +
                                                u" (GetRows of " +
                                                com::Widen(std::to_string(rows)) + u" rows)");
      const LONG bookmark = StartBookmark(start);
      if (bookmark != adBookmarkCurrent && !c.view.empty())
        c.position = bookmark == adBookmarkFirst ? 0 : c.Size() - 1;
      c.CurrentRow();  // raises without a current record
      const std::vector<std::size_t> columns = ColumnsOf(fields);
      const std::ptrdiff_t left = c.Size() - c.position;
      const std::ptrdiff_t count =
          rows == adGetRowsRest ? left : std::min<std::ptrdiff_t>(rows, left);
      // Fields are the first dimension and rows the second, both counted from 0, so a client finds
      // the value of field f in row r at (f, r).
      SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(columns.size()), 0},
                                  {static_cast<ULONG>(count), 0}};
      SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
      if (!array) com::Throw(E_OUTOFMEMORY);
      out.vt = VT_ARRAY | VT_VARIANT;
      out.parray = array;
      for (std::ptrdiff_t r = 0; r < count; ++r) {
        const std::size_t row = c.view[static_cast<std::size_t>(c.position + r)];
        for (std::size_t f = 0; f < columns.size(); ++f) {
          com::Variant cell;
          c.table->Read(row, columns[f], cell.put());
          LONG at[2] = {static_cast<LONG>(f), static_cast<LONG>(r)};
          // SafeArrayPutElement stores a copy, so `cell` still owns and frees its own value.
          com::Check(SafeArrayPutElement(array, at, &cell.Raw()));
        }
      }
      // The cursor ends behind the last row read, so repeated calls walk on in portions: 5 rows
      // read 2 at a time leave it at 2, at 4 and then at EOF.
      c.position += count;
    });
  }
  HRESULT STDMETHODCALLTYPE Clone(LONG lock_type, _Recordset** copy) override {
    return com::Boundary([&] {
      EmptyOut(copy);
      cursor_->CheckOpen();
      // A clone is as read-only as its source, so other lock types are refused. The copy begins at
      // the first row of the whole table: neither the filter, the sort nor the position is taken
      // over.
      if (lock_type != adLockUnspecified && lock_type != adLockReadOnly)
        com::Throw(ADODB_E_INVALIDARGUMENT, com::StandardText(ADODB_E_INVALIDARGUMENT) +
                                                u" (Clone with lock type " +
                                                com::Widen(std::to_string(lock_type)) + u")");
      *copy = MakeRecordsetOver(std::make_shared<Cursor>(cursor_->table)).Detach();
    });
  }
  HRESULT STDMETHODCALLTYPE _xClone(_Recordset** copy) override {
    return Clone(adLockUnspecified, copy);
  }
  // What this recordset offers of the library's cursor options: MovePrevious and
  // AbsolutePosition.
  HRESULT STDMETHODCALLTYPE Supports(LONG options, VARIANT_BOOL* supported) override {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      constexpr LONG kOffered = adMovePrevious | adApproxPosition;
      // True only if every option asked about is offered; one bit outside the two makes it false.
      // A question of 0 is answered true.
      EmptyOut(supported) = (options & ~kOffered) == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }
  // adFilterNone (0) or "" when unfiltered, else the criteria as set.
  HRESULT STDMETHODCALLTYPE get_Filter(VARIANT* criteria) override {
    return com::Boundary([&] {
      VARIANT& out = EmptyOut(criteria);
      cursor_->CheckOpen();
      if (cursor_->filter_text.empty()) {
        out.vt = VT_I4;
        out.lVal = adFilterNone;
      } else {
        out.bstrVal = com::AllocBstr(cursor_->filter_text);
        out.vt = VT_BSTR;
      }
    });
  }
  HRESULT STDMETHODCALLTYPE put_Filter(VARIANT criteria) override {
    return com::Boundary([&] {
      Cursor& c = *cursor_;
      c.CheckOpen();
      const VARIANT& v = com::Deref(criteria);
      // Whatever is no text must convert to 0, which removes the filter; an Empty value does so
      // too.
      if (v.vt != VT_BSTR) {
        com::Variant number;
        if (FAILED(VariantChangeType(number.put(), &v, 0, VT_I4)))
          NotSupported(u"Recordset.Filter of an array of bookmarks");
        if (number.Raw().lVal != adFilterNone) NotSupported(u"Recordset.Filter of a filter group");
        c.filter.clear();
        c.filter_text.clear();
      } else {
        std::u16string text(com::View(v.bstrVal));
        // ParseFilter raises before the assignment, so criteria with an error leave the old
        // filter, its text and the view as they were.
        c.filter = text.empty() ? Filter{} : ParseFilter(*c.table, text);
        c.filter_text = std::move(text);
      }
      // Serves both branches. The sort in force is applied to the new selection, and the cursor
      // goes to the first row that passes.
      c.Rebuild();
    });
  }
  HRESULT STDMETHODCALLTYPE get_Sort(BSTR* criteria) override {
    return com::Boundary([&] {
      EmptyOut(criteria);
      cursor_->CheckOpen();
      *criteria = com::AllocBstr(cursor_->sort_text);
    });
  }
  HRESULT STDMETHODCALLTYPE put_Sort(BSTR criteria) override {
    return com::Boundary([&] {
      Cursor& c = *cursor_;
      c.CheckOpen();
      std::u16string text(com::View(criteria));
      c.sort = ParseSort(*c.table, text);
      c.sort_text = std::move(text);
      c.Rebuild();
    });
  }
  HRESULT STDMETHODCALLTYPE get_Collect(VARIANT index, VARIANT* value) override {
    return com::Boundary([&] {
      EmptyOut(value);
      // Goes through the same calls as Fields(index).Value, so the rules for the index, the cached
      // Field object and the errors are those of the long way.
      com::ComPtr<Fields> fields;
      com::Check(get_Fields(fields.put()));
      com::ComPtr<Field> field;
      com::Check(fields->get_Item(index, field.put()));
      com::Check(field->get_Value(value));
    });
  }

  // --- What a disconnected, read-only, client-side recordset answers ------------------------
  HRESULT STDMETHODCALLTYPE get_ActiveConnection(VARIANT* connection) override {
    return com::Boundary([&] {
      VARIANT& out = EmptyOut(connection);
      cursor_->CheckOpen();
      out.vt = VT_DISPATCH;  // Nothing: no connection
      out.pdispVal = nullptr;
    });
  }
  // Disconnecting (Nothing) is what it is already; any connection is refused.
  HRESULT STDMETHODCALLTYPE putref_ActiveConnection(IDispatch* connection) override {
    return connection ? Unsupported(u"Recordset.ActiveConnection") : S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ActiveConnection(VARIANT connection) override {
    IUnknown* object = nullptr;
    if (com::detail::ObjectOf(connection, object) && !object) return S_OK;
    return Unsupported(u"Recordset.ActiveConnection");
  }
  HRESULT STDMETHODCALLTYPE get_CursorType(LONG* type) override {
    return Answer(type, adOpenStatic);
  }
  HRESULT STDMETHODCALLTYPE get_LockType(LONG* type) override {
    return Answer(type, adLockReadOnly);
  }
  HRESULT STDMETHODCALLTYPE get_CursorLocation(LONG* location) override {
    return Answer(location, adUseClient);
  }
  HRESULT STDMETHODCALLTYPE get_CacheSize(LONG* size) override { return Answer(size, 1); }
  HRESULT STDMETHODCALLTYPE get_MaxRecords(LONG* count) override { return Answer(count, 0); }
  HRESULT STDMETHODCALLTYPE get_EditMode(LONG* mode) override { return Answer(mode, 0); }

  // --- Everything else -----------------------------------------------------------------------
  HRESULT STDMETHODCALLTYPE get_Properties(IDispatch**) override {
    return Unsupported(u"Recordset.Properties");
  }
  HRESULT STDMETHODCALLTYPE get_Bookmark(VARIANT*) override {
    return Unsupported(u"Recordset.Bookmark");
  }
  HRESULT STDMETHODCALLTYPE put_Bookmark(VARIANT) override {
    return Unsupported(u"Recordset.Bookmark");
  }
  HRESULT STDMETHODCALLTYPE put_CacheSize(LONG) override {
    return Unsupported(u"Recordset.CacheSize");
  }
  HRESULT STDMETHODCALLTYPE put_CursorType(LONG) override {
    return Unsupported(u"Recordset.CursorType");
  }
  HRESULT STDMETHODCALLTYPE put_LockType(LONG) override {
    return Unsupported(u"Recordset.LockType");
  }
  HRESULT STDMETHODCALLTYPE put_MaxRecords(LONG) override {
    return Unsupported(u"Recordset.MaxRecords");
  }
  HRESULT STDMETHODCALLTYPE putref_Source(IDispatch*) override {
    return Unsupported(u"Recordset.Source");
  }
  HRESULT STDMETHODCALLTYPE put_Source(BSTR) override { return Unsupported(u"Recordset.Source"); }
  HRESULT STDMETHODCALLTYPE get_Source(VARIANT*) override {
    return Unsupported(u"Recordset.Source");
  }
  HRESULT STDMETHODCALLTYPE AddNew(VARIANT, VARIANT) override {
    return Unsupported(u"Recordset.AddNew");
  }
  HRESULT STDMETHODCALLTYPE CancelUpdate() override {
    return Unsupported(u"Recordset.CancelUpdate");
  }
  HRESULT STDMETHODCALLTYPE Delete(LONG) override { return Unsupported(u"Recordset.Delete"); }
  HRESULT STDMETHODCALLTYPE Open(VARIANT, VARIANT, LONG, LONG, LONG) override {
    return Unsupported(u"Recordset.Open");
  }
  HRESULT STDMETHODCALLTYPE Requery(LONG) override { return Unsupported(u"Recordset.Requery"); }
  HRESULT STDMETHODCALLTYPE _xResync(LONG) override { return Unsupported(u"Recordset.Resync"); }
  HRESULT STDMETHODCALLTYPE Update(VARIANT, VARIANT) override {
    return Unsupported(u"Recordset.Update");
  }
  HRESULT STDMETHODCALLTYPE get_AbsolutePage(LONG*) override {
    return Unsupported(u"Recordset.AbsolutePage");
  }
  HRESULT STDMETHODCALLTYPE put_AbsolutePage(LONG) override {
    return Unsupported(u"Recordset.AbsolutePage");
  }
  HRESULT STDMETHODCALLTYPE get_PageCount(LONG*) override {
    return Unsupported(u"Recordset.PageCount");
  }
  HRESULT STDMETHODCALLTYPE get_PageSize(LONG*) override {
    return Unsupported(u"Recordset.PageSize");
  }
  HRESULT STDMETHODCALLTYPE put_PageSize(LONG) override {
    return Unsupported(u"Recordset.PageSize");
  }
  HRESULT STDMETHODCALLTYPE get_Status(LONG*) override { return Unsupported(u"Recordset.Status"); }
  HRESULT STDMETHODCALLTYPE UpdateBatch(LONG) override {
    return Unsupported(u"Recordset.UpdateBatch");
  }
  HRESULT STDMETHODCALLTYPE CancelBatch(LONG) override {
    return Unsupported(u"Recordset.CancelBatch");
  }
  HRESULT STDMETHODCALLTYPE put_CursorLocation(LONG) override {
    return Unsupported(u"Recordset.CursorLocation");
  }
  HRESULT STDMETHODCALLTYPE NextRecordset(VARIANT*, _Recordset**) override {
    return Unsupported(u"Recordset.NextRecordset");
  }
  HRESULT STDMETHODCALLTYPE put_Collect(VARIANT, VARIANT) override {
    return Unsupported(u"Recordset.Collect");
  }
  HRESULT STDMETHODCALLTYPE get_MarshalOptions(LONG*) override {
    return Unsupported(u"Recordset.MarshalOptions");
  }
  HRESULT STDMETHODCALLTYPE put_MarshalOptions(LONG) override {
    return Unsupported(u"Recordset.MarshalOptions");
  }
  HRESULT STDMETHODCALLTYPE Find(BSTR, LONG, LONG, VARIANT) override {
    return Unsupported(u"Recordset.Find");
  }
  HRESULT STDMETHODCALLTYPE Cancel() override { return Unsupported(u"Recordset.Cancel"); }
  HRESULT STDMETHODCALLTYPE get_DataSource(IUnknown**) override {
    return Unsupported(u"Recordset.DataSource");
  }
  HRESULT STDMETHODCALLTYPE putref_DataSource(IUnknown*) override {
    return Unsupported(u"Recordset.DataSource");
  }
  HRESULT STDMETHODCALLTYPE _xSave(BSTR, LONG) override { return Unsupported(u"Recordset.Save"); }
  HRESULT STDMETHODCALLTYPE get_ActiveCommand(IDispatch**) override {
    return Unsupported(u"Recordset.ActiveCommand");
  }
  HRESULT STDMETHODCALLTYPE put_StayInSync(VARIANT_BOOL) override {
    return Unsupported(u"Recordset.StayInSync");
  }
  HRESULT STDMETHODCALLTYPE get_StayInSync(VARIANT_BOOL*) override {
    return Unsupported(u"Recordset.StayInSync");
  }
  HRESULT STDMETHODCALLTYPE GetString(LONG, LONG, BSTR, BSTR, BSTR, BSTR*) override {
    return Unsupported(u"Recordset.GetString");
  }
  HRESULT STDMETHODCALLTYPE get_DataMember(BSTR*) override {
    return Unsupported(u"Recordset.DataMember");
  }
  HRESULT STDMETHODCALLTYPE put_DataMember(BSTR) override {
    return Unsupported(u"Recordset.DataMember");
  }
  HRESULT STDMETHODCALLTYPE CompareBookmarks(VARIANT, VARIANT, LONG*) override {
    return Unsupported(u"Recordset.CompareBookmarks");
  }
  HRESULT STDMETHODCALLTYPE Resync(LONG, LONG) override { return Unsupported(u"Recordset.Resync"); }
  HRESULT STDMETHODCALLTYPE Seek(VARIANT, LONG) override { return Unsupported(u"Recordset.Seek"); }
  HRESULT STDMETHODCALLTYPE put_Index(BSTR) override { return Unsupported(u"Recordset.Index"); }
  HRESULT STDMETHODCALLTYPE get_Index(BSTR*) override { return Unsupported(u"Recordset.Index"); }
  HRESULT STDMETHODCALLTYPE Save(VARIANT, LONG) override { return Unsupported(u"Recordset.Save"); }

 private:
  HRESULT Answer(LONG* out, LONG value) {
    return com::Boundary([&] {
      cursor_->CheckOpen();
      EmptyOut(out) = value;
    });
  }
  // A Start argument: omitted or adBookmarkCurrent, adBookmarkFirst, adBookmarkLast.
  static LONG StartBookmark(const VARIANT& start) {
    const VARIANT& v = com::Deref(start);
    if (com::detail::IsMissing(v) || v.vt == VT_EMPTY) return adBookmarkCurrent;
    // The number may come in any type that converts. The range covers the three bookmark
    // constants, 0 to 2; anything else goes on to NotSupported, which does not return, so no value
    // is missing at the end.
    com::Variant number;
    if (SUCCEEDED(VariantChangeType(number.put(), &v, 0, VT_I4)) &&
        number.Raw().lVal >= adBookmarkCurrent && number.Raw().lVal <= adBookmarkLast)
      return number.Raw().lVal;
    NotSupported(u"a bookmark other than adBookmarkCurrent, adBookmarkFirst or adBookmarkLast");
  }
  // GetRows' Fields argument: omitted (every field), or one name or ordinal.
  std::vector<std::size_t> ColumnsOf(const VARIANT& fields) {
    const VARIANT& v = com::Deref(fields);
    const Table& table = *cursor_->table;
    if (com::detail::IsMissing(v) || v.vt == VT_EMPTY) {
      std::vector<std::size_t> all(table.columns.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      return all;
    }
    if (v.vt & VT_ARRAY) NotSupported(u"Recordset.GetRows of an array of fields");
    com::ComPtr<Fields> collection;
    com::Check(get_Fields(collection.put()));
    com::ComPtr<Field> field;
    com::Check(collection->get_Item(v, field.put()));
    com::Bstr name;
    com::Check(field->get_Name(name.put()));
    return {*table.FindColumn(name.View())};
  }

  std::shared_ptr<Cursor> cursor_;
  com::ComPtr<FieldsObject> fields_;  // made on first use
};

com::ComPtr<_Recordset> MakeRecordsetOver(std::shared_ptr<Cursor> cursor) {
  return com::ComPtr<_Recordset>(RecordsetObject::Make(std::move(cursor)).Get());
}

}  // namespace

RecordsetBuilder::RecordsetBuilder(std::vector<Column> columns)
    : table_(std::make_unique<Table>()) {
  table_->columns = std::move(columns);
}

// Defined here, where Table is complete, because destroying the unique_ptr needs its full
// definition.
RecordsetBuilder::~RecordsetBuilder() = default;

std::size_t RecordsetBuilder::ColumnCount() const {
  return table_->columns.size();
}

namespace {
// The one way a cell enters the table, so cells and kinds keep the same length. Cells must arrive
// row by row, from left to right; nothing marks the end of a row.
void Push(Table& table, Kind kind, Payload payload) {
  table.cells.push_back(payload);
  table.kinds.push_back(kind);
}
}  // namespace

void RecordsetBuilder::AddNull() {
  // The payload is a filler: Read answers a Null from the kind alone. A Null and an empty text are
  // different cells.
  Push(*table_, Kind::kNull, Payload{.long_long = 0});
}
void RecordsetBuilder::AddLong(LONG value) {
  Push(*table_, Kind::kLong, Payload{.long_value = value});
}
void RecordsetBuilder::AddLongLong(LONGLONG value) {
  Push(*table_, Kind::kLongLong, Payload{.long_long = value});
}
void RecordsetBuilder::AddDouble(double value) {
  Push(*table_, Kind::kDouble, Payload{.real = value});
}
void RecordsetBuilder::AddCurrency(LONGLONG units) {
  Push(*table_, Kind::kCurrency, Payload{.long_long = units});
}
void RecordsetBuilder::AddDate(DATE value) {
  Push(*table_, Kind::kDate, Payload{.date = value});
}
void RecordsetBuilder::AddText(std::u16string_view text) {
  Push(*table_, Kind::kText, Payload{.text = table_->texts.Store(text)});
}
void RecordsetBuilder::AddUtf8Text(std::string_view text) {
  // Every byte's bits, eight bytes at a time and without a branch per byte.
  std::uint64_t any = 0;
  std::size_t i = 0;
  // The bytes are ORed together, so a high bit in any of them survives in `any`. A text of 11
  // bytes takes one round of eight here and three single bytes below.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t eight;
    // Copied with memcpy because the text may start at any address, while a direct 8-byte read
    // would need alignment.
    std::memcpy(&eight, text.data() + i, sizeof eight);
    any |= eight;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  // A byte of 0x80 or more belongs to a non-ASCII character. The last letter of café is 0xC3 0xA9,
  // so that text goes on to the conversion; Desk is stored as its 4 bytes.
  if ((any & 0x8080808080808080u) == 0)
    return Push(*table_, Kind::kAsciiText, Payload{.text = table_->ascii_texts.Store(text)});
  // Clearing keeps the capacity, so the conversion need not allocate for each text; AddText copies
  // the units into the arena before the next call reuses the buffer.
  scratch_.clear();
  com::AppendUtf8AsUtf16(text, scratch_);
  AddText(scratch_);
}
void RecordsetBuilder::Add(const VARIANT& value) {
  const VARIANT& v = com::Deref(value);
  switch (v.vt) {
    case VT_NULL:
      return AddNull();
    case VT_I4:
      return AddLong(v.lVal);
    case VT_I8:
      return AddLongLong(v.llVal);
    case VT_R8:
      return AddDouble(v.dblVal);
    case VT_CY:
      return AddCurrency(v.cyVal.int64);
    case VT_DATE:
      return AddDate(v.date);
    case VT_BSTR:
      return AddText(com::View(v.bstrVal));
    default: {
      // Types without a kind of their own, such as booleans, 16-bit integers, decimals and Empty,
      // are kept unconverted and so come back with the type they had. The copy resolves
      // references, so the table does not depend on the caller's variable.
      com::Variant copy;
      com::Check(VariantCopyInd(copy.put(), &value));
      table_->others.push_back(std::move(copy));
      Push(*table_, Kind::kOther, Payload{.other = table_->others.size() - 1});
    }
  }
}
// Meant for a table without columns, where rows leave no cells to count; with columns, Rows() does
// not look at this number.
void RecordsetBuilder::AddEmptyRow() {
  ++table_->empty_rows;
}

com::ComPtr<_Recordset> RecordsetBuilder::Finish() {
  const std::size_t columns = table_->columns.size();
  // With 3 columns, 7 cells leave a remainder of 1 and are refused. Past this check Rows() divides
  // evenly.
  if (columns != 0 && table_->cells.size() % columns != 0) {
    com::Throw(E_INVALIDARG,
               com::Utf8ToUtf16("a recordset of " + std::to_string(columns) + " columns given " +
                                std::to_string(table_->cells.size()) + " cells"));
  }
  // The table passes to the recordset as const and the builder is left without one, so Finish must
  // be the last call made on it.
  return MakeRecordsetOver(
      std::make_shared<Cursor>(std::shared_ptr<const Table>(std::move(table_))));
}

com::ComPtr<_Recordset> MakeRecordset(std::vector<Column> columns, std::vector<com::Variant> cells,
                                      std::size_t rows) {
  // Cells are given row by row, so 2 rows of 3 columns need exactly 6. Without columns the list
  // must be empty, and `rows` alone says how many records there are.
  if (cells.size() != rows * columns.size()) {
    com::Throw(E_INVALIDARG,
               com::Utf8ToUtf16("a recordset of " + std::to_string(rows) + " rows and " +
                                std::to_string(columns.size()) + " columns given " +
                                std::to_string(cells.size()) + " cells"));
  }
  // Noted before the columns are moved into the builder, after which the vector cannot be relied
  // on to tell.
  const bool fieldless = columns.empty();
  RecordsetBuilder builder(std::move(columns));
  for (const com::Variant& cell : cells) builder.Add(cell.Raw());
  if (fieldless)
    for (std::size_t i = 0; i < rows; ++i) builder.AddEmptyRow();
  return builder.Finish();
}

}  // namespace ado

// Dispatch identifiers: each interface's members run on from 1 in function-table order, a
// property's setter sharing its getter's; the value is the default member of a Field and Item
// of Fields, and a recordset's Fields is its default member, so that rs("FName") reads
// rs.Fields("FName").
template <>
const com::InterfaceDesc& com::Describe<Field>() {
  // Built at the first call and kept for good. A member without a number takes the next one of the
  // count, so a new line in the middle would shift the identifiers behind it. Value is pinned to
  // DISPID_VALUE, and Precision sets the count again at 8.
  static const InterfaceDesc desc =
      InterfaceBuilder<Field>(u"Field", kDualInterfaceFlags, u"IDispatch")
          .DispIdsFrom(1)
          .Property<&Field::get_Properties>()
          .Property<&Field::get_ActualSize>()
          .Property<&Field::get_Attributes>()
          .Property<&Field::get_DefinedSize>()
          .Property<&Field::get_Name>()
          .Property<&Field::get_Type>()
          .Property<&Field::get_Value>(DISPID_VALUE)
          .PropertyPut<&Field::put_Value>()
          .Property<&Field::get_Precision>(8)
          .Property<&Field::get_NumericScale>()
          .Method<&Field::AppendChunk>({u"Data"})
          .Method<&Field::GetChunk, kRetval>({u"Length"})
          .Property<&Field::get_OriginalValue>()
          .Property<&Field::get_UnderlyingValue>()
          .Property<&Field::get_DataFormat>()
          .PropertyPut<&Field::putref_DataFormat>()
          .PropertyPut<&Field::put_Precision>()
          .PropertyPut<&Field::put_NumericScale>()
          .PropertyPut<&Field::put_Type>()
          .PropertyPut<&Field::put_DefinedSize>()
          .PropertyPut<&Field::put_Attributes>()
          .Property<&Field::get_Status>()
          .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<Fields>() {
  // _NewEnum stands under DISPID_NEWENUM, where For Each looks for it, and get_Item under
  // DISPID_VALUE, so that Fields(0) works without naming Item. Both lie outside the count, so the
  // member after each is given its number by hand.
  static const InterfaceDesc desc =
      InterfaceBuilder<Fields>(u"Fields", kDualInterfaceFlags, u"IDispatch")
          .Property<&Fields::get_Count>(1)
          .Method<&Fields::_NewEnum, kRetval>(DISPID_NEWENUM)
          .Method<&Fields::Refresh>(2)
          .Property<&Fields::get_Item>(DISPID_VALUE, {u"Index"})
          .Method<&Fields::_Append>(3, {u"Name", u"Type", Default(u"DefinedSize", 0),
                                        Default(u"Attrib", adFldUnspecified)})
          .Method<&Fields::Delete>({u"Index"})
          .Method<&Fields::Append>({u"Name", u"Type", Default(u"DefinedSize", 0),
                                    Default(u"Attrib", adFldUnspecified), Optional(u"FieldValue")})
          .Method<&Fields::Update>()
          .Method<&Fields::Resync>({Default(u"ResyncValues", adResyncAllValues)})
          .Method<&Fields::CancelUpdate>()
          .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<_Recordset>() {
  using R = _Recordset;
  // The order is that of the function table. Numbers given by hand carry the count on where a
  // fixed or shared identifier interrupts it: Fields is DISPID_VALUE, so LockType is set to 9
  // after the 8 of EOF. Default and Optional mark the arguments that a late-bound caller may leave
  // out.
  static const InterfaceDesc desc =
      InterfaceBuilder<R>(u"_Recordset", kDualInterfaceFlags, u"IDispatch")
          .DispIdsFrom(1)
          .Property<&R::get_Properties>()
          .Property<&R::get_AbsolutePosition>()
          .PropertyPut<&R::put_AbsolutePosition>()
          .Property<&R::get_ActiveConnection>(3)  // its setters follow, as on the table
          .PropertyPut<&R::putref_ActiveConnection>()
          .PropertyPut<&R::put_ActiveConnection>()
          .Property<&R::get_BOF>(4)
          .Property<&R::get_Bookmark>()
          .PropertyPut<&R::put_Bookmark>()
          .Property<&R::get_CacheSize>()
          .PropertyPut<&R::put_CacheSize>()
          .Property<&R::get_CursorType>()
          .PropertyPut<&R::put_CursorType>()
          .Property<&R::get_EOF>()
          .Property<&R::get_Fields>(DISPID_VALUE)
          .Property<&R::get_LockType>(9)
          .PropertyPut<&R::put_LockType>()
          .Property<&R::get_MaxRecords>()
          .PropertyPut<&R::put_MaxRecords>()
          .Property<&R::get_RecordCount>()
          .Property<&R::get_Source>(12)  // its setters follow
          .PropertyPut<&R::putref_Source>()
          .PropertyPut<&R::put_Source>()
          .Method<&R::AddNew>(13, {Optional(u"FieldList"), Optional(u"Values")})
          .Method<&R::CancelUpdate>()
          .Method<&R::Close>()
          .Method<&R::Delete>({Default(u"AffectRecords", adAffectCurrent)})
          .Method<&R::GetRows, kRetval>(
              {Default(u"Rows", adGetRowsRest), Optional(u"Start"), Optional(u"Fields")})
          .Method<&R::Move>({u"NumRecords", Optional(u"Start")})
          .Method<&R::MoveNext>()
          .Method<&R::MovePrevious>()
          .Method<&R::MoveFirst>()
          .Method<&R::MoveLast>()
          .Method<&R::Open>({Optional(u"Source"), Optional(u"ActiveConnection"),
                             Default(u"CursorType", adOpenUnspecified),
                             Default(u"LockType", adLockUnspecified),
                             Default(u"Options", adCmdUnspecified)})
          .Method<&R::Requery>({Default(u"Options", adOptionUnspecified)})
          .Method<&R::_xResync>({Default(u"AffectRecords", adAffectAll)})
          .Method<&R::Update>({Optional(u"Fields"), Optional(u"Values")})
          .Property<&R::get_AbsolutePage>()
          .PropertyPut<&R::put_AbsolutePage>()
          .Property<&R::get_EditMode>()
          .Property<&R::get_Filter>()
          .PropertyPut<&R::put_Filter>()
          .Property<&R::get_PageCount>()
          .Property<&R::get_PageSize>()
          .PropertyPut<&R::put_PageSize>()
          .Property<&R::get_Sort>()
          .PropertyPut<&R::put_Sort>()
          .Property<&R::get_Status>()
          .Property<&R::get_State>()
          .Method<&R::_xClone, kRetval>()
          .Method<&R::UpdateBatch>({Default(u"AffectRecords", adAffectAll)})
          .Method<&R::CancelBatch>({Default(u"AffectRecords", adAffectAll)})
          .Property<&R::get_CursorLocation>()
          .PropertyPut<&R::put_CursorLocation>()
          .Method<&R::NextRecordset, kRetval>({u"RecordsAffected"})
          .Method<&R::Supports, kRetval>({u"CursorOptions"})
          .Property<&R::get_Collect>({u"Index"})
          .PropertyPut<&R::put_Collect>({u"Index", u"value"})
          .Property<&R::get_MarshalOptions>()
          .PropertyPut<&R::put_MarshalOptions>()
          .Method<&R::Find>({u"Criteria", Default(u"SkipRecords", 0),
                             Default(u"SearchDirection", adSearchForward), Optional(u"Start")})
          .Method<&R::Cancel>()
          .Property<&R::get_DataSource>()
          .PropertyPut<&R::putref_DataSource>()
          .Method<&R::_xSave>({u"FileName", Default(u"PersistFormat", adPersistADTG)})
          .Property<&R::get_ActiveCommand>()
          .PropertyPut<&R::put_StayInSync>()
          .Property<&R::get_StayInSync>()
          .Method<&R::GetString, kRetval>({Default(u"StringFormat", adClipString),
                                           Default(u"NumRows", -1), u"ColumnDelimeter",
                                           u"RowDelimeter", u"NullExpr"})
          .Property<&R::get_DataMember>()
          .PropertyPut<&R::put_DataMember>()
          .Method<&R::CompareBookmarks, kRetval>({u"Bookmark1", u"Bookmark2"})
          .Method<&R::Clone, kRetval>({Default(u"LockType", adLockUnspecified)})
          .Method<&R::Resync>(
              {Default(u"AffectRecords", adAffectAll), Default(u"ResyncValues", adResyncAllValues)})
          .Method<&R::Seek>({u"KeyValues", Default(u"SeekOption", adSeekFirstEQ)})
          .PropertyPut<&R::put_Index>()
          .Property<&R::get_Index>()
          .Method<&R::Save>({Optional(u"Destination"), Default(u"PersistFormat", adPersistADTG)})
          .Build();
  return desc;
}
