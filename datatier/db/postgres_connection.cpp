#include "datatier/db/postgres_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_map>

#include "datatier/db/statement_messages.h"

namespace datatier::db {
namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Type OIDs of the server's built-in types (stable since their introduction).
enum : Oid {
  kBoolOid = 16,
  kNameOid = 19,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kNumericOid = 1700,
};

std::string Trimmed(const char* message) {
  std::string text(message ? message : "");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Passes blanks and comments; `at` ends on the first character of a token.
std::size_t SkipBlanksAndComments(std::string_view sql, std::size_t at) {
  while (at < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[at])) || sql[at] == '(') {
      ++at;
    } else if (sql.compare(at, 2, "--") == 0) {
      at = sql.find('\n', at);
      if (at == std::string_view::npos) return sql.size();
    } else if (sql.compare(at, 2, "/*") == 0) {
      at = sql.find("*/", at + 2);
      if (at == std::string_view::npos) return sql.size();
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

// The statement's first word, upper-cased ("" when it starts otherwise).
std::string LeadingKeyword(std::string_view sql) {
  std::size_t at = SkipBlanksAndComments(sql, 0);
  std::string word;
  while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at])))
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++]))));
  return word;
}

// Why a statement is not for callers to send, or null.
const char* RefusalOf(const std::string& keyword) {
  static const std::set<std::string> transaction = {
      "BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE", "PREPARE"};
  static const std::set<std::string> settings = {"SET",    "RESET",    "DISCARD",
                                                 "LISTEN", "UNLISTEN", "NOTIFY"};
  static const std::set<std::string> outside = {"COPY", "DO", "CALL", "LOAD"};
  if (transaction.count(keyword))
    return "it would begin or end a transaction, which belongs to the data tier";
  if (settings.count(keyword)) return "it would change a setting of the connection";
  if (outside.count(keyword)) return "it would reach outside the database's tables";
  return nullptr;
}

ColumnType TypeOf(Oid type) {
  switch (type) {
    case kBoolOid:
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      return ColumnType::kInteger;
    case kFloat4Oid:
    case kFloat8Oid:
      return ColumnType::kReal;
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
      return ColumnType::kText;
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid:
      return ColumnType::kDate;
    default:
      return ColumnType::kOther;
  }
}

std::optional<std::int64_t> IntegerText(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Value ReadCell(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return std::monostate{};
  std::string_view text(PQgetvalue(r, row, column),
                        static_cast<std::size_t>(PQgetlength(r, row, column)));
  switch (PQftype(r, column)) {
    case kBoolOid:
      return std::int64_t{text == "t" ? 1 : 0};
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      if (auto n = IntegerText(text)) return *n;
      break;
    case kFloat4Oid:
    case kFloat8Oid:
      return std::strtod(std::string(text).c_str(), nullptr);
    case kNumericOid:
      // Aggregates over integers (sum, avg) come back as numeric: whole values stay exact.
      if (auto n = IntegerText(text)) return *n;
      return std::string(text);
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid:
      // ISO style: "YYYY-MM-DD HH:MM:SS[.ffffff][+zz]" keeps its first 19 characters.
      return std::string(text.substr(0, std::min<std::size_t>(text.size(), 19)));
    default:
      break;
  }
  return std::string(text);
}

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(PostgresAddress address, std::string description)
      : address_(std::move(address)), description_(std::move(description)) {}
  ~PostgresConnection() override {
    if (!conn_) return;  // out of memory in Connect
    Rollback();
    PQfinish(conn_);
  }

  void Connect() {
    const char* keywords[] = {"host",
                              "port",
                              "dbname",
                              "user",
                              "connect_timeout",
                              "application_name",
                              "client_encoding",
                              "options",
                              nullptr};
    const char* values[] = {Empty(address_.host),
                            Empty(address_.port),
                            Empty(address_.database),
                            Empty(address_.user),
                            "10",
                            "parvolin",
                            "UTF8",
                            "-c DateStyle=ISO",
                            nullptr};
    conn_ = PQconnectdbParams(keywords, values, 0);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
      throw Error(Error::Kind::kDatabase,
                  "cannot connect to " + description_ + ": " +
                      Trimmed(conn_ ? PQerrorMessage(conn_) : "out of memory"));
  }

  std::int64_t Execute(std::string_view sql, std::span<const Value> params) override {
    return Changed(Run(sql, params, Guard::kUndoAlone).get());
  }

  std::int64_t Write(std::string_view sql, std::span<const Value> params) override {
    return Changed(Run(sql, params, Guard::kNone).get());
  }

  Rows Query(std::string_view sql, std::span<const Value> params) override {
    Result r = Run(sql, params, Guard::kReadOnly);
    return ReadRows(r.get());
  }

  // Without asking the server: a statement that starts as a plain read and stores nothing.
  // Anything else counts as writing, which only costs it the write path; a misjudged read
  // still cannot write, since reads run in read-only transactions.
  bool IsReadOnly(std::string_view sql) override {
    std::string keyword = LeadingKeyword(sql);
    if (const char* why = RefusalOf(keyword)) Refuse(why, sql);
    if (keyword != "SELECT" && keyword != "VALUES" && keyword != "TABLE" && keyword != "SHOW")
      return false;
    std::string upper(sql);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find(" INTO ") == std::string::npos &&
           upper.find("FOR UPDATE") == std::string::npos;
  }

  void Begin() override {
    BeginAs("BEGIN READ ONLY", "cannot begin a transaction");
    read_only_transaction_ = true;
  }
  void BeginWrite() override {
    read_only_transaction_ = false;
    BeginAs("BEGIN", "cannot begin a write transaction");
  }

  void Commit() override {
    Result r = Own("COMMIT");
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      Fail("cannot commit the transaction", r.get(), {});
    // COMMIT of a transaction the server had already failed answers ROLLBACK.
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction was rolled back by the server after an error");
  }

  void Rollback() noexcept override {
    if (!InTransaction()) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
  }

  bool InTransaction() const override {
    PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }

  bool HasSequences() const override { return true; }

  void CreateSequence(std::string_view name, std::int64_t start) override {
    Execute("CREATE SEQUENCE " + std::string(name) + " START WITH " + std::to_string(start), {});
  }

  // One round trip draws a value and looks for it in the table. A value the table holds (a row
  // stored under an identifier of its own) is passed over; should there be a run of them, the
  // values are then drawn in growing batches, so that even a long run costs few round trips.
  std::int64_t NextUnused(std::string_view name, std::string_view table,
                          std::string_view column) override {
    const std::string next = "nextval('" + std::string(name) + "')";
    const std::string held = "EXISTS (SELECT 1 FROM " + std::string(table) + " WHERE " +
                             std::string(column) + " = s.n)";
    Result first =
        Run("SELECT s.n, " + held + " FROM (SELECT " + next + " AS n) s", {}, Guard::kNone);
    Rows drawn = ReadRows(first.get());
    if (drawn.At(0, 1) == Value{std::int64_t{0}}) return std::get<std::int64_t>(drawn.At(0, 0));
    const std::string batch = "SELECT min(s.n) FROM (SELECT " + next +
                              " AS n FROM generate_series(1, ?)) s WHERE NOT " + held;
    for (std::int64_t size = 16;; size = std::min<std::int64_t>(size * 4, 1 << 20)) {
      Value count[] = {size};
      Result r = Run(batch, count, Guard::kNone);
      Rows free = ReadRows(r.get());
      if (const auto* n = std::get_if<std::int64_t>(&free.At(0, 0))) return *n;
    }
  }

  std::vector<std::string> TableNames() override {
    Rows rows = Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
        "AND table_type = 'BASE TABLE' ORDER BY table_name",
        {});
    std::vector<std::string> names;
    for (const Value& v : rows.cells) names.push_back(std::get<std::string>(v));
    return names;
  }

  std::string CurrentTimestamp() override {
    Rows rows = Query("SELECT to_char(localtimestamp(0), 'YYYY-MM-DD HH24:MI:SS')", {});
    return std::get<std::string>(rows.At(0, 0));
  }

  std::string_view TypeName(ColumnType type) const override {
    switch (type) {
      case ColumnType::kInteger:
        return "INTEGER";
      case ColumnType::kReal:
        return "DOUBLE PRECISION";
      case ColumnType::kText:
        return "TEXT";
      case ColumnType::kDate:
        return "TIMESTAMP(0)";
      case ColumnType::kMoney:
        return "BIGINT";  // units of 1/10,000, exact
      case ColumnType::kOther:
        break;
    }
    return "";
  }

  const std::string& Description() const override { return description_; }

 private:
  static const char* Empty(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

  // The text to send: refused forms stopped, placeholders numbered.
  std::string PrepareText(std::string_view sql, std::size_t param_count) {
    if (const char* why = RefusalOf(LeadingKeyword(sql))) Refuse(why, sql);
    if (param_count == 0) return std::string(sql);
    int found = 0;
    std::string text = NumberPlaceholders(sql, &found);
    if (static_cast<std::size_t>(found) != param_count)
      throw ParameterCountMismatch(description_, static_cast<std::size_t>(found), param_count, sql);
    return text;
  }

  static std::int64_t Changed(PGresult* r) {
    const char* changed = PQcmdTuples(r);
    return changed && *changed ? std::atoll(changed) : 0;
  }

  // What surrounds a statement inside a transaction:
  //   kReadOnly   a savepoint, and read-only for the statement alone unless the whole
  //               transaction already is; outside a transaction, a read-only one of its own
  //   kUndoAlone  a savepoint, so that a failure undoes only the statement and the
  //               transaction goes on as it was before it
  //   kNone       nothing: a failure leaves the transaction unusable (Connection::Write)
  enum class Guard { kReadOnly, kUndoAlone, kNone };

  // Runs one statement with its guards, all in one round trip.
  Result Run(std::string_view sql, std::span<const Value> params, Guard guard) {
    std::string text = PrepareText(sql, params.size());
    bool in_transaction = InTransaction();
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR)
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction failed earlier and accepts no more work");
    const bool read_only = guard == Guard::kReadOnly;
    const bool savepoint = in_transaction && guard != Guard::kNone;
    std::vector<const char*> before, after;
    if (savepoint) {
      bool guard_read = read_only && !read_only_transaction_;
      before.push_back("SAVEPOINT parvolin_statement");
      if (guard_read) before.push_back("SET LOCAL transaction_read_only = on");
      // A read undoes its read-only setting with the savepoint; a write keeps its work.
      if (guard_read) after.push_back("ROLLBACK TO SAVEPOINT parvolin_statement");
      after.push_back("RELEASE SAVEPOINT parvolin_statement");
    } else if (read_only && !in_transaction) {
      before.push_back("BEGIN READ ONLY");
      after.push_back("COMMIT");
    }
    Result r = Pipelined(before, text, params, after);
    ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    // The commands after the statement did not run; the statement's own undo does now.
    if (savepoint)
      Own("ROLLBACK TO SAVEPOINT parvolin_statement; RELEASE SAVEPOINT parvolin_statement");
    else if (read_only && !in_transaction)
      Own("ROLLBACK");
    // A table changed under the prepared statements (another process migrated the schema):
    // they are prepared anew, and the statement runs again where its failure undid nothing
    // else.
    if (Trimmed(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) == "0A000" &&
        std::string_view(PQresultErrorMessage(r.get())).find("cached plan") !=
            std::string_view::npos) {
      PQclear(PQexec(conn_, "DEALLOCATE ALL"));
      prepared_.clear();
      if (savepoint || !in_transaction) return Run(sql, params, guard);
    }
    FailStatement(r.get(), sql, read_only);
  }

  // Each statement text is prepared once per connection, in the same round trip as its first
  // run: the name it has or gets, and whether it still has to be prepared. To make room, the
  // least recently run of kMaxPrepared is closed; `close` receives its name.
  std::pair<std::string, bool> PreparedName(const std::string& text, std::string* close) {
    auto found = prepared_.find(text);
    if (found != prepared_.end()) {
      found->second.used = ++uses_;
      return {found->second.name, false};
    }
    if (prepared_.size() >= kMaxPrepared) {
      auto oldest = std::min_element(
          prepared_.begin(), prepared_.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      *close = "DEALLOCATE " + oldest->second.name;
      prepared_.erase(oldest);
    }
    return {"parvolin_" + std::to_string(++names_), true};
  }

  // Sends the connection's own commands around the statement in one round trip (a pipeline)
  // and returns the statement's result. When the statement fails, the commands after it are
  // skipped by the server and its failed result comes back (its prepare's, when that failed).
  Result Pipelined(const std::vector<const char*>& before, const std::string& text,
                   std::span<const Value> params, const std::vector<const char*>& after) {
    std::string close;
    auto [name, prepare] = PreparedName(text, &close);
    if (!PQenterPipelineMode(conn_)) Fail("cannot send commands together", nullptr, {});
    auto own = [&](const char* command) {
      return PQsendQueryParams(conn_, command, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    Parameters p = TextOf(params);
    const int count = static_cast<int>(params.size());
    bool sent =
        (close.empty() || own(close.c_str())) && std::all_of(before.begin(), before.end(), own) &&
        (!prepare || PQsendPrepare(conn_, name.c_str(), text.c_str(), count, nullptr) == 1) &&
        PQsendQueryPrepared(conn_, name.c_str(), count, p.values.data(), nullptr, nullptr, 0) ==
            1 &&
        std::all_of(after.begin(), after.end(), own) && PQpipelineSync(conn_) == 1;
    std::vector<Result> results;
    const std::size_t guards = close.empty() ? 0 : 1;  // where the guards start
    const std::size_t at = guards + before.size() + (prepare ? 1 : 0);  // the statement's
    const std::size_t expected = at + 1 + after.size();
    while (sent && results.size() < expected) {
      Result r(PQgetResult(conn_));
      if (!r) break;  // the connection failed
      // Each command's results end with a null result; a pipeline sync has none.
      while (PGresult* more = PQgetResult(conn_)) PQclear(more);
      results.push_back(std::move(r));
    }
    // The sync point, then back to one command at a time.
    while (PGresult* rest = PQgetResult(conn_)) {
      bool sync = PQresultStatus(rest) == PGRES_PIPELINE_SYNC;
      PQclear(rest);
      if (sync) break;
    }
    PQexitPipelineMode(conn_);
    if (results.size() != expected) {
      prepared_.clear();  // what the server still holds is not known
      Fail("the server did not answer every command", nullptr, {});
    }
    for (std::size_t k = 0; k < guards + before.size(); ++k)
      if (PQresultStatus(results[k].get()) != PGRES_COMMAND_OK)
        Fail("cannot guard the statement", results[k].get(), {});
    if (prepare) {
      if (PQresultStatus(results[at - 1].get()) != PGRES_COMMAND_OK)
        return std::move(results[at - 1]);
      prepared_.emplace(text, Prepared{name, uses_});
    }
    Result& statement = results[at];
    ExecStatusType status = PQresultStatus(statement.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      for (std::size_t k = at + 1; k < expected; ++k)
        if (PQresultStatus(results[k].get()) != PGRES_COMMAND_OK)
          Fail("cannot end the statement", results[k].get(), {});
    return std::move(statement);
  }

  // The statement with its parameters as text, each NULL as a null pointer.
  struct Parameters {
    std::vector<std::string> storage;
    std::vector<const char*> values;
  };
  static Parameters TextOf(std::span<const Value> params) {
    Parameters p{std::vector<std::string>(params.size()),
                 std::vector<const char*>(params.size(), nullptr)};
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        p.storage[i] = std::to_string(*n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
        p.storage[i].assign(buffer, ec == std::errc() ? end : buffer);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        p.storage[i] = *t;
      } else {
        continue;  // NULL
      }
      p.values[i] = p.storage[i].c_str();
    }
    return p;
  }

  Rows ReadRows(const PGresult* r) {
    Rows rows;
    int columns = PQnfields(r);
    int count = PQntuples(r);
    for (int c = 0; c < columns; ++c) {
      const char* name = PQfname(r, c);
      rows.columns.push_back({name ? name : "", TypeOf(PQftype(r, c))});
    }
    rows.cells.reserve(static_cast<std::size_t>(columns) * static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row)
      for (int c = 0; c < columns; ++c) rows.cells.push_back(ReadCell(r, row, c));
    return rows;
  }

  void BeginAs(const char* sql, const char* what) {
    // A connection the server dropped (a restart, an idle timeout) is opened anew once, at the
    // start of a transaction, where nothing of the caller's work can be lost by it.
    if (PQstatus(conn_) != CONNECTION_OK) Reconnect();
    Result r = Own(sql);
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return;
    if (PQstatus(conn_) != CONNECTION_OK) {
      Reconnect();
      r = Own(sql);
      if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return;
    }
    Fail(what, r.get(), {});
  }

  void Reconnect() {
    prepared_.clear();  // a new session holds none
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
      throw Error(Error::Kind::kDatabase,
                  "cannot connect to " + description_ + ": " + Trimmed(PQerrorMessage(conn_)));
  }

  Result Own(const char* sql) { return Result(PQexec(conn_, sql)); }

  [[noreturn]] void Refuse(const std::string& why, std::string_view sql) {
    throw Refused(description_, why, sql);
  }

  [[noreturn]] void FailStatement(const PGresult* r, std::string_view sql, bool read_only) {
    std::string state = r ? Trimmed(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : "";
    std::string message = Trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (state == "42601" && message.find("multiple commands") != std::string::npos)
      Refuse("it holds more than one statement", sql);
    if (read_only && state == "25006")
      Refuse("a query may only read, and this statement writes", sql);
    Fail("cannot run the statement", r, sql);
  }

  [[noreturn]] void Fail(const std::string& what, const PGresult* r, std::string_view sql) {
    std::string state = r ? Trimmed(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : "";
    std::string detail =
        Trimmed(r && PQresultErrorMessage(r) && *PQresultErrorMessage(r) ? PQresultErrorMessage(r)
                                                                         : PQerrorMessage(conn_));
    std::string message = description_ + ": " + what + ": " + detail;
    if (!sql.empty()) message += " (in: " + Excerpt(sql) + ")";
    throw Error(state.starts_with("23") ? Error::Kind::kConstraint : Error::Kind::kDatabase,
                message);
  }

  PostgresAddress address_;
  std::string description_;
  PGconn* conn_ = nullptr;              // set by Connect, then never null
  bool read_only_transaction_ = false;  // the open transaction, if any, began with Begin
  // Statements prepared on this connection, by text (see PreparedName).
  struct Prepared {
    std::string name;
    std::uint64_t used;  // when last run, by uses_
  };
  static constexpr std::size_t kMaxPrepared = 64;
  std::unordered_map<std::string, Prepared> prepared_;
  std::uint64_t uses_ = 0;
  std::uint64_t names_ = 0;
};

}  // namespace

std::string NumberPlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end, bool backslash_escapes) {
    while (i < sql.size()) {
      if (backslash_escapes && sql[i] == '\\' && i + 1 < sql.size()) {
        out += sql.substr(i, 2);
        i += 2;
        continue;
      }
      if (sql.compare(i, end.size(), end) == 0) {
        out += end;
        i += end.size();
        return;
      }
      out.push_back(sql[i++]);
    }
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'') {
      bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      out.push_back(sql[i++]);
      copy_until("'", escapes);  // a doubled quote reads as two literals back to back
    } else if (c == '"') {
      out.push_back(sql[i++]);
      copy_until("\"", false);
    } else if (sql.compare(i, 2, "--") == 0) {
      copy_until("\n", false);
    } else if (sql.compare(i, 2, "/*") == 0) {
      out += "/*";
      i += 2;
      copy_until("*/", false);
    } else if (c == '$' && i + 1 < sql.size() &&
               (sql[i + 1] == '$' || std::isalpha(static_cast<unsigned char>(sql[i + 1])))) {
      std::size_t close = sql.find('$', i + 1);
      std::string_view tag =
          close == std::string_view::npos ? std::string_view{} : sql.substr(i, close - i + 1);
      bool is_tag = !tag.empty() && std::all_of(tag.begin() + 1, tag.end() - 1, [](char t) {
        return std::isalnum(static_cast<unsigned char>(t)) || t == '_';
      });
      if (!is_tag) {
        out.push_back(sql[i++]);
        continue;
      }
      out += tag;
      i += tag.size();
      copy_until(tag, false);
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
      ++i;
    } else {
      out.push_back(sql[i++]);
    }
  }
  *count = n;
  return out;
}

std::unique_ptr<Connection> OpenPostgres(const PostgresAddress& address,
                                         const std::string& description) {
  auto connection = std::make_unique<PostgresConnection>(address, description);
  connection->Connect();
  return connection;
}

}  // namespace datatier::db
