#include "tools/parvolin/demo.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "datatier/demo_data.h"
#include "platform/com/error.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/component.h"
#include "tools/parvolin/json_output.h"
#include "tools/parvolin/records.h"
#include "tools/parvolin/table_output.h"
#include "tools/parvolin/values.h"

namespace client {
namespace {

// The demo set's rows that the round trip uses (see datatier/demo_data.cpp).
constexpr LONG kExpenseClass = 3;
constexpr LONG kSellingExpenses = 8;  // an account carrying the Departments and Employees classes
constexpr LONG kBank = 2;
constexpr LONG kCurrencyUsd = 1;
constexpr LONG kDepartments = 3;
constexpr LONG kEmployees = 4;
constexpr LONG kExpenseClaims = 3;  // a row of qxtranstables
constexpr LONG kDemoUser = 1;

// A word as a POSIX shell reads it back unchanged.
std::string ShellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_.,/=+:@") == std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The Data Source value for a file name, quoted when the name holds what the connection
// string's own syntax uses.
std::string DataSource(const std::string& file) {
  if (file.find_first_of(";\"' ") == std::string::npos) return file;
  std::string quoted = "\"";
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
        props_(BuildPropertiesString(connect_, &user_id_)),
        out_(out) {}

  com::Variant Step(std::string_view title, std::string_view method_name,
                    std::vector<std::string> args) {
    out_ << '\n' << ++step_ << ". " << title << '\n';
    out_ << "   $ parvolin --connect " << ShellWord(connect_) << " --user " << user_id_ << " call "
         << method_name;
    for (const std::string& a : args) out_ << ' ' << ShellWord(a);
    out_ << "\n\n";
    com::Variant result = Call(method_name, std::move(args));
    WriteTableOutcome(out_, result.Raw(), last_has_result_, last_outs_);
    return result;
  }

  // The same call without printing, for what the guide needs to know first.
  com::Variant Call(std::string_view method_name, std::vector<std::string> args) {
    const com::MethodDesc& method = component_.Method(method_name);
    args.insert(args.begin(), props_);
    CallArguments call_args(method, args);
    com::Variant result = component_.Call(method, call_args.Values());
    last_has_result_ = method.result.vt != VT_EMPTY;
    last_outs_ = call_args.OutValues();
    return result;
  }

 private:
  Component component_;
  std::string connect_;
  LONG user_id_;
  std::string props_;
  std::ostream& out_;
  int step_ = 0;
  bool last_has_result_ = false;
  std::vector<OutValue> last_outs_;
};

// The values of one column of a recordset result, as text.
std::vector<std::string> ColumnTexts(const com::Variant& result, std::u16string_view column) {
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

// A template number that no header of the class has yet, so that the demo runs again on the
// same file even after a run that stopped half-way.
std::string FreeTemplateNumber(Guide& guide) {
  std::vector<std::string> taken =
      ColumnTexts(guide.Call("GetTplData", {std::to_string(kExpenseClass)}), u"FNumber");
  for (int n = 1;; ++n) {
    std::string number = "DEMO-" + std::to_string(n);
    if (std::find(taken.begin(), taken.end(), number) == taken.end()) return number;
  }
}

Json Entry(int line, const char* explanation, LONG account, int debit, Json amount,
           Json item_class) {
  Json entry = {{"FID", -1},
                {"FEntryID", line},
                {"FExplanation", explanation},
                {"FAccountID", account},
                {"FDC", debit},
                {"FCurrencyID", kCurrencyUsd},
                {"FItemClassID", std::move(item_class)}};
  if (amount.is_string())
    entry["FAmountExp"] = std::move(amount);
  else
    entry["FAmount"] = std::move(amount);
  return entry;
}

Json Template(LONG fid, const std::string& number, const char* name, Json entries) {
  return {{"FID", fid},
          {"FParentID", kExpenseClass},
          {"FNumber", number},
          {"FName", name},
          {"FVoucherID", kExpenseClass},
          {"FBillerID", -1},
          {"Entry", std::move(entries)}};
}

void RoundTrip(Guide& guide) {
  const std::string number = FreeTemplateNumber(guide);
  const std::string cls = std::to_string(kExpenseClass);

  Json first = Template(-1, number, "Office rent",
                        {Entry(1, "Rent for the month", kSellingExpenses, 1, 1500.0, kDepartments),
                         Entry(2, "Paid from the bank", kBank, 0, "Total", nullptr)});
  com::Variant saved = guide.Step(
      "Save a new template with two entries (FID -1 asks for a new "
      "identifier; FBillerID -1 for the current user)",
      "SaveTemplate", {first.dump()});
  const std::string fid = std::to_string(com::ToLong(saved.Raw()));

  guide.Step("Read the headers of the template class", "GetTplData", {cls});
  guide.Step("Read the template's entries", "GetTlpEntrysData", {fid});

  Json second = Template(com::ToLong(saved.Raw()), number, "Office rent and service charge",
                         {Entry(1, "Rent for the month", kSellingExpenses, 1, 1500.0, kDepartments),
                          Entry(2, "Service charge", kSellingExpenses, 1, 120.25, kDepartments),
                          Entry(3, "Paid from the bank", kBank, 0, "Total", nullptr)});
  guide.Step("Save it again, renamed and with a third entry: the stored entries are replaced",
             "SaveTemplate", {second.dump()});
  com::Variant entries = guide.Step("Read the entries again", "GetTlpEntrysData", {fid});
  std::vector<std::string> entry_ids = ColumnTexts(entries, u"FID");

  guide.Step("Check an expression the database accepts", "CheckExp", {"1500 * 0.2"});
  guide.Step("Check an expression it refuses", "CheckExp", {"1500 *"});
  guide.Step("Check a filter on the entries that it accepts", "CheckFilter",
             {"FAmount > 100", "QXVoucherTplEntry"});
  guide.Step("Check a filter that names no column of the table", "CheckFilter",
             {"NoSuchColumn = 1", "QXVoucherTplEntry"});

  guide.Step("Store a filter option with quotes in it, verbatim", "UpdateOption",
             {"FItemClassID=4 and FName<>'O''Brien'", std::to_string(kExpenseClaims)});

  guide.Step("List all items", "GetAllItems", {});
  guide.Step("List the item classes of account 6601 Selling expenses", "GetItemClass",
             {std::to_string(kSellingExpenses)});

  Json links = Json::array();
  if (entry_ids.size() >= 2) {
    links.push_back({{"FID", std::stoi(entry_ids[0])}, {"FItemClassID", kDepartments}});
    links.push_back({{"FID", std::stoi(entry_ids[1])}, {"FItemClassID", kEmployees}});
  }
  guide.Step("Assign item classes to the first two entries", "SaveItemClass", {links.dump()});
  if (!entry_ids.empty())
    guide.Step("Read the additions of the first entry", "GetAdds", {entry_ids[0]});

  guide.Step("Delete the template", "DelTemplate", {fid});
  guide.Step("Read its entries once more: none are left", "GetTlpEntrysData", {fid});
}

}  // namespace

int RunInit(const std::string& connect, bool demo, std::ostream& out) {
  if (demo) {
    datatier::FillDemoData(connect);
    out << "Created the schema and filled the demo set.\n";
  } else {
    datatier::CreateSchema(connect);
    out << "Created the schema (or found it current).\n";
  }
  return 0;
}

int RunDemo(const std::string& file, const GlobalOptions& options, std::ostream& out,
            std::ostream& err) {
  // The global --connect points the demo at any database, a server's included.
  const bool on_file = options.connect.empty();
  const std::string connect =
      on_file ? "Provider=SQLite;Data Source=" + DataSource(file) : options.connect;
  const std::string name = on_file ? file : std::string("the database --connect names");
  if (datatier::EnsureDemoData(connect))
    out << "Filled " << name << " with the schema and the demo set.\n";
  else
    out << "Using " << name << ", which already holds data.\n";
  try {
    Guide guide(connect, options.user_id.value_or(kDemoUser), out);
    RoundTrip(guide);
  } catch (const com::ComError& e) {
    out.flush();
    err << "The demo stopped: error " << HresultText(e.hr()) << ": " << Utf8(e.description())
        << '\n';
    return kExitFailure;
  }
  out << "\nDone: every step of the round trip went through Parvolin.DataObject, late-bound.\n";
  return 0;
}

}  // namespace client
