/*
 * Prepares a database and walks through a fixed series of component calls on it, printing for each
 * step the command line and the result. RunDemo makes the database ready, FindCast picks
 * identifiers from the rows it holds, and RoundTrip hands them to a Guide, which makes the calls.
 * Later steps use identifiers that earlier ones returned, so the order of the steps is part of the
 * logic. A ComError ends the run at the step that raised it. RunInit stands apart: it creates the
 * schema, with or without demo data, and can add a login for checks.
 */
#include "tools/parvolin/demo.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "datatier/catalog.h"
#include "datatier/check_login.h"
#include "datatier/demo_data.h"
#include "platform/com/error.h"
#include "tools/callkit/component.h"
#include "tools/callkit/json_output.h"
#include "tools/callkit/records.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/diagnosis.h"
#include "tools/parvolin/table_output.h"
#include "tools/parvolin/terminal_text.h"

namespace client {
namespace {

// The user the calls run as when the command line names none.
constexpr LONG kDemoUser = 1;

// A word as a POSIX shell reads it back unchanged.
std::string ShellWord(const std::string& word) {
  // A list of characters known to be plain, so that one not thought of gets quoted rather than
  // slipping through. An empty word is quoted too, as '', since it would otherwise vanish from the
  // command line.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_.,/=+:@") == std::string::npos)
    return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, stands escaped, and
  // opens it again: O'Brien becomes 'O'\''Brien'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The Data Source value for a file name, quoted when the name holds what the connection
// string's own syntax uses.
std::string DataSource(const std::string& file) {
  if (file.find_first_of(";\"' ") == std::string::npos) return file;
  std::string quoted = "\"";
  // A double quote inside the value is doubled: the file my "a".db becomes "my ""a"".db".
  for (char c : file) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Runs the round trip's calls exactly as `parvolin call` runs them, printing for each the
// command line that would make the same call.
class Guide {
 public:
  Guide(std::string connect, LONG user_id, std::ostream& out)
      : connect_(std::move(connect)),
        user_id_(user_id),
        props_(PropertiesFor(connect_, user_id_)),
        out_(out) {}

  // Prints the command before making the call, so that when the call throws, the reader still sees
  // which step failed. `args` leave out sProsString: the printed --connect and --user stand for
  // it, and Call puts it in.
  com::Variant Step(const std::string& title, std::string_view method_name,
                    std::vector<std::string> args) {
    out_ << '\n' << ++step_ << ". " << title << '\n';
    out_ << "   $ parvolin --connect " << ShellWord(connect_) << " --user " << user_id_ << " call "
         << method_name;
    for (const std::string& a : args) out_ << ' ' << ShellWord(a);
    out_ << "\n\n";
    com::Variant result = Call(method_name, std::move(args));
    // Relies on last_has_result_ and last_outs_, which the Call just above has set. Out values and
    // messages both go to the guide's one stream, to keep them in place under their step.
    WriteTableOutcome(out_, out_, result.Raw(), last_has_result_, last_outs_);
    return result;
  }

  // The same call without printing, for what the guide needs to know first.
  com::Variant Call(std::string_view method_name, std::vector<std::string> args) {
    const com::MethodDesc& method = FindMethod(component_, method_name);
    // The properties string is the first parameter of the methods used here, so the caller's
    // arguments start at the second.
    args.insert(args.begin(), props_);
    CallArguments call_args = ReadArguments(method, args);
    com::Variant result = component_.Call(method, call_args.Values());
    last_has_result_ = method.result.vt != VT_EMPTY;
    // Taken after the call, when the out parameters hold their values, and kept because call_args
    // ends with this function.
    last_outs_ = call_args.OutValues();
    return result;
  }

 private:
  Component component_;
  // The order of these members matters: props_ is built from connect_ and user_id_, and members
  // are initialised in the order they are declared, so props_ must stay below both.
  std::string connect_;
  LONG user_id_;
  std::string props_;
  std::ostream& out_;
  int step_ = 0;
  // About the latest Call, whether printed or not; the next one overwrites both.
  bool last_has_result_ = false;
  std::vector<OutValue> last_outs_;
};

// The values of one column of a recordset result, as text.
std::vector<std::string> ColumnTexts(const com::Variant& result, std::u16string_view column) {
  // A result of the wrong kind or without the column throws a ComError, which RunDemo reports like
  // a failed call. A recordset without rows gives an empty list.
  ObjectShape shape = ShapeOf(result.Raw());
  if (!shape.recordset) com::Throw(CTL_E_TYPEMISMATCH, u"the result is not a recordset");
  RecordsetCursor cursor(shape.recordset.Get());
  std::size_t at = 0;
  while (at < cursor.FieldNames().size() && cursor.FieldNames()[at] != column) ++at;
  if (at == cursor.FieldNames().size())
    com::Throw(E_INVALIDARG, u"the recordset has no column " + std::u16string(column));
  std::vector<std::string> values;
  for (; !cursor.AtEnd(); cursor.Next()) values.push_back(CellText(cursor.CurrentRow()[at].Raw()));
  return values;
}

// The rows of the database that the round trip uses, found through the data tier, so that it
// runs on any database with template classes and accounts, not only on the demo set.
struct Cast {
  LONG template_class = 0;
  std::string class_name;
  LONG debit_account = 0;  // the account carrying the most item classes
  std::string debit_name;
  LONG credit_account = 0;  // another account
  std::string credit_name;
  std::optional<LONG> currency;
  std::vector<LONG> item_classes;      // those the debit account carries, else any
  std::optional<LONG> transfer_table;  // one without a filter option, so that none is lost
};

// Finds the column by its exact name and throws a ToolError when there is none. The row is not
// checked here, so callers keep it below RowCount().
const datatier::db::Value& At(const datatier::db::Rows& rows, std::size_t row,
                              std::string_view column) {
  std::size_t at = 0;
  while (at < rows.columns.size() && rows.columns[at].name != column) ++at;
  if (at == rows.columns.size()) throw ToolError("a list has no column " + std::string(column));
  return rows.At(row, at);
}

// An identifier must be an integer: a null or a text throws rather than passing as 0, which could
// be taken for a real one.
LONG IdAt(const datatier::db::Rows& rows, std::size_t row, std::string_view column) {
  const auto* id = std::get_if<std::int64_t>(&At(rows, row, column));
  if (!id) throw ToolError("a row without " + std::string(column));
  return static_cast<LONG>(*id);
}

// Unlike IdAt, a value that is not text, null included, reads as an empty string. FindCast depends
// on this: a null FItemClassIDs means no item classes, and a null FFilter no filter.
std::string TextAt(const datatier::db::Rows& rows, std::size_t row, std::string_view column) {
  const auto* text = std::get_if<std::string>(&At(rows, row, column));
  return text ? *text : std::string();
}

// "01 Sales vouchers".
std::string NumberAndName(const datatier::db::Rows& rows, std::size_t row) {
  return TextAt(rows, row, "FNumber") + " " + TextAt(rows, row, "FName");
}

// Reads identifiers separated by commas. For "4,12" the first turn finds the comma at 1, takes "4"
// and moves to 2; the second finds none, takes "12" up to the end and moves past it. An empty text
// gives no identifiers.
std::vector<LONG> IdList(const std::string& text) {
  std::vector<LONG> ids;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    ids.push_back(static_cast<LONG>(std::stol(text.substr(at, end - at))));
    at = end + 1;
  }
  return ids;
}

Cast FindCast(const std::string& connect) {
  using datatier::Listing;
  Cast cast;
  datatier::db::Rows classes = datatier::List(connect, Listing::kTemplateClasses);
  datatier::db::Rows accounts = datatier::List(connect, Listing::kAccounts);
  // Checked before rows are picked: the class index below is RowCount() - 1, and the credit
  // account needs a second row.
  if (classes.RowCount() == 0 || accounts.RowCount() < 2)
    throw ToolError(
        "the database needs a template class and two accounts for the demo; `parvolin list "
        "classes` and `parvolin list accounts` show what it holds");
  // The last class: in the demo set, the expense vouchers that the story is about.
  const std::size_t class_row = classes.RowCount() - 1;
  cast.template_class = IdAt(classes, class_row, "FID");
  cast.class_name = NumberAndName(classes, class_row);
  std::size_t debit = 0;
  std::size_t most = 0;
  for (std::size_t r = 0; r < accounts.RowCount(); ++r) {
    std::size_t carried = IdList(TextAt(accounts, r, "FItemClassIDs")).size();
    // Strictly greater, so the first of equal accounts wins: counts 0, 2, 2 pick row 1. When no
    // account carries an item class, row 0 stays.
    if (carried > most) {
      most = carried;
      debit = r;
    }
  }
  // The first row that is not the debit account, so the two sides of an entry always differ.
  const std::size_t credit = debit == 0 ? 1 : 0;
  cast.debit_account = IdAt(accounts, debit, "FAccountID");
  cast.debit_name = NumberAndName(accounts, debit);
  cast.credit_account = IdAt(accounts, credit, "FAccountID");
  cast.credit_name = NumberAndName(accounts, credit);
  cast.item_classes = IdList(TextAt(accounts, debit, "FItemClassIDs"));
  // The account names no item classes, so up to two from the general list stand in; two are as
  // many as RoundTrip assigns.
  if (cast.item_classes.empty()) {
    datatier::db::Rows item_classes = datatier::List(connect, Listing::kItemClasses);
    for (std::size_t r = 0; r < item_classes.RowCount() && r < 2; ++r)
      cast.item_classes.push_back(IdAt(item_classes, r, "FItemClassID"));
  }
  datatier::db::Rows currencies = datatier::List(connect, Listing::kCurrencies);
  if (currencies.RowCount()) cast.currency = IdAt(currencies, 0, "FCurrencyID");
  datatier::db::Rows transfers = datatier::List(connect, Listing::kTransferTables);
  // Stops at the first match. When each table has a filter the value stays empty and RoundTrip
  // leaves that step out.
  for (std::size_t r = 0; r < transfers.RowCount() && !cast.transfer_table; ++r)
    if (TextAt(transfers, r, "FFilter").empty()) cast.transfer_table = IdAt(transfers, r, "FID");
  return cast;
}

// A template number that no header of the class has yet, so that the demo runs again on the
// same file even after a run that stopped half-way.
std::string FreeTemplateNumber(Guide& guide, const Cast& cast) {
  // Uses Call rather than Step, so this lookup is neither printed nor numbered.
  std::vector<std::string> taken =
      ColumnTexts(guide.Call("GetTplData", {std::to_string(cast.template_class)}), u"FNumber");
  // Takes the lowest free number: with DEMO-1 and DEMO-3 in use it returns DEMO-2. The loop ends
  // because the list of taken numbers is finite.
  for (int n = 1;; ++n) {
    std::string number = "DEMO-" + std::to_string(n);
    if (std::find(taken.begin(), taken.end(), number) == taken.end()) return number;
  }
}

Json OptionalId(const std::optional<LONG>& id) {
  return id ? Json(*id) : Json(nullptr);
}

// One entry of a template as SaveTemplate's JSON holds it. `debit` is 1 for the debit side and 0
// for the credit side, and `item_class` is an index into cast.item_classes, not an identifier; an
// index past the end gives null.
Json Entry(const Cast& cast, int line, const std::string& explanation, LONG account, int debit,
           Json amount, std::size_t item_class) {
  Json entry = {
      {"FID", -1},
      {"FEntryID", line},
      {"FExplanation", explanation},
      {"FAccountID", account},
      {"FDC", debit},
      {"FCurrencyID", OptionalId(cast.currency)},
      {"FItemClassID", item_class < cast.item_classes.size() ? Json(cast.item_classes[item_class])
                                                             : Json(nullptr)}};
  // The JSON type picks the field: the text "Total" goes out as the expression FAmountExp, the
  // number 1500.0 as FAmount. An entry has one of the two, never both.
  if (amount.is_string())
    entry["FAmountExp"] = std::move(amount);
  else
    entry["FAmount"] = std::move(amount);
  return entry;
}

// The largest index there is, so it never falls below the size of item_classes and Entry writes
// null.
constexpr std::size_t kNoItemClass = static_cast<std::size_t>(-1);

// `fid` is -1 for a new template or the identifier of a stored one. The class identifier fills
// both FParentID and FVoucherID.
Json Template(const Cast& cast, LONG fid, const std::string& number, const char* name,
              Json entries) {
  return {{"FID", fid},
          {"FParentID", cast.template_class},
          {"FNumber", number},
          {"FName", name},
          {"FVoucherID", cast.template_class},
          {"FBillerID", -1},
          {"Entry", std::move(entries)}};
}

void RoundTrip(Guide& guide, const Cast& cast) {
  const std::string number = FreeTemplateNumber(guide, cast);
  const std::string cls = std::to_string(cast.template_class);
  const LONG debit = cast.debit_account;
  const LONG credit = cast.credit_account;

  Json first =
      Template(cast, -1, number, "Office rent",
               {Entry(cast, 1, "Rent for the month", debit, 1, 1500.0, 0),
                Entry(cast, 2, "Paid from " + cast.credit_name, credit, 0, "Total", kNoItemClass)});
  com::Variant saved =
      guide.Step("Save a new template with two entries in class " + cast.class_name +
                     " (FID -1 asks for a new identifier; FBillerID -1 for the current user)",
                 "SaveTemplate", {Dump(first)});
  // The save returns the new template's identifier, which the reading, the second save and the
  // deletion below need.
  const std::string fid = std::to_string(com::ToLong(saved.Raw()));

  guide.Step("Read the headers of the template class", "GetTplData", {cls});
  guide.Step("Read the template's entries", "GetTlpEntrysData", {fid});

  // Carries the returned identifier and the same number, so it replaces the stored template
  // instead of adding another.
  Json second =
      Template(cast, com::ToLong(saved.Raw()), number, "Office rent and service charge",
               {Entry(cast, 1, "Rent for the month", debit, 1, 1500.0, 0),
                Entry(cast, 2, "Service charge", debit, 1, 120.25, 0),
                Entry(cast, 3, "Paid from " + cast.credit_name, credit, 0, "Total", kNoItemClass)});
  guide.Step("Save it again, renamed and with a third entry: the stored entries are replaced",
             "SaveTemplate", {Dump(second)});
  com::Variant entries = guide.Step("Read the entries again", "GetTlpEntrysData", {fid});
  // Taken from the reading after the second save: that save replaced the entries, so identifiers
  // read earlier might no longer exist.
  std::vector<std::string> entry_ids = ColumnTexts(entries, u"FID");

  guide.Step("Check an expression the database accepts", "CheckExp", {"1500 * 0.2"});
  // The refusal has to come back as a result. Step catches nothing, so a ComError here would end
  // the demo.
  guide.Step("Check an expression it refuses", "CheckExp", {"1500 *"});
  guide.Step("Check a filter on the entries that it accepts", "CheckFilter",
             {"FAmount > 100", "QXVoucherTplEntry"});
  guide.Step("Check a filter that names no column of the table", "CheckFilter",
             {"NoSuchColumn = 1", "QXVoucherTplEntry"});

  // Depends on what FindCast found; when this step is left out, the later ones move up one number.
  if (cast.transfer_table)
    guide.Step("Store a filter option with quotes in it, verbatim", "UpdateOption",
               {"FItemClassID=4 and FName<>'O''Brien'", std::to_string(*cast.transfer_table)});

  guide.Step("List all items", "GetAllItems", {});
  guide.Step("List the item classes of account " + cast.debit_name, "GetItemClass",
             {std::to_string(debit)});

  if (!cast.item_classes.empty()) {
    Json links = Json::array();
    // At most two entries are assigned. The index stops at the last item class: with 4 and 8 the
    // entries get 4 and 8, with 4 alone both get 4.
    for (std::size_t i = 0; i < entry_ids.size() && i < 2; ++i)
      links.push_back(
          {{"FID", std::stoi(entry_ids[i])},
           {"FItemClassID", cast.item_classes[std::min(i, cast.item_classes.size() - 1)]}});
    guide.Step("Assign item classes to the first two entries", "SaveItemClass", {Dump(links)});
  }
  if (!entry_ids.empty())
    guide.Step("Read the additions of the first entry", "GetAdds", {entry_ids[0]});

  // Last of the changes, since the steps above read the template. A run that stops earlier leaves
  // it stored, and the next run then picks another number.
  guide.Step("Delete the template", "DelTemplate", {fid});
  guide.Step("Read its entries once more: none are left", "GetTlpEntrysData", {fid});
}

}  // namespace

int RunInit(const std::string& connect, bool demo, const std::optional<std::string>& check_login,
            std::ostream& out) {
  if (demo) {
    datatier::FillDemoData(connect);
    out << "Created the schema and filled the demo set.\n";
  } else {
    datatier::CreateSchema(connect);
    out << "Created the schema (or found it current).\n";
  }
  if (check_login) {
    // The login comes after the schema, which stays in place when the name is refused. The refusal
    // becomes a usage error because the name came from the command line.
    try {
      datatier::CreateCheckLogin(connect, *check_login);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    out << "Made the check login '" << *check_login
        << "': it may read the data tier's tables and nothing else. Give it a password (ALTER "
           "ROLE "
        << *check_login
        << " PASSWORD ...) or another way to sign in, and add CheckUser=" << *check_login
        << " to the host's connection string.\n";
  }
  return 0;
}

int RunDemo(const std::string& file, const std::optional<std::string>& connect_flag,
            std::optional<LONG> user_id, std::ostream& out, std::ostream& err) {
  // --connect points the demo at any database, a server's included, which must exist; its
  // own file it makes when missing.
  const bool on_file = !connect_flag;
  // The file name is quoted where needed, while a string from --connect is used as given.
  const std::string connect =
      on_file ? "Provider=SQLite;Data Source=" + DataSource(file) : *connect_flag;
  const std::string name = on_file ? file : std::string("the database --connect names");
  if (!on_file) RequireExistingDatabase(connect);
  if (datatier::EnsureDemoData(connect))
    out << "Filled " << name << " with the schema and the demo set.\n";
  else
    out << "Using " << name << ", which already holds data.\n";
  try {
    // Read after the database is filled, since FindCast needs rows to choose from.
    Cast cast = FindCast(connect);
    Guide guide(connect, user_id.value_or(kDemoUser), out);
    RoundTrip(guide, cast);
  } catch (const com::ComError& e) {
    // Sends out the steps printed so far, so that the error appears after the one that failed.
    out.flush();
    err << "The demo stopped: error " << HresultText(e.hr()) << ": "
        << EscapeControls(Utf8(e.description())) << '\n';
    return kExitFailure;
  } catch (const datatier::db::Error& e) {
    // FindCast reads through the data tier directly, so its failures arrive as this type and not
    // as a ComError.
    throw ToolError(e.what());
  }
  out << "\nDone: every step of the round trip went through Parvolin.DataObject, late-bound.\n";
  return 0;
}

}  // namespace client
