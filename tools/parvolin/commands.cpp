/*
 * Carries out the commands that describe the component's methods, call one of them, or list rows
 * of the database, as a table or as JSON. Methods and calls go through a Component and its type
 * descriptions, while lists are read straight from the data tier. A connection string, when there
 * is one, is checked before the call or the listing starts. RunMethods and RunCall write a
 * ComError themselves and return 1; a UsageError or ToolError passes to the caller, and
 * ReportToolError gives such a message the same choice of output form.
 */
#include "tools/parvolin/commands.h"

#include <cstdio>

#include "datatier/catalog.h"
#include "datatier/core/values.h"
#include "platform/com/error.h"
#include "tools/callkit/component.h"
#include "tools/callkit/json_output.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/diagnosis.h"
#include "tools/parvolin/terminal_text.h"

namespace client {
namespace {

const char* DirectionName(com::ParamDir dir) {
  switch (dir) {
    case com::ParamDir::In:
      return "in";
    case com::ParamDir::InOut:
      return "in/out";
    case com::ParamDir::Retval:
      return "retval";
  }
  // Reached for a direction the switch does not name, so that a listing still prints instead of
  // failing.
  return "?";
}

std::string ParameterList(const com::MethodDesc& method) {
  std::string list;
  for (const com::ParamDesc& p : method.params) {
    if (!list.empty()) list += ", ";
    list += Utf8(p.name) + " " + TypeName(p);
  }
  return list;
}

Json MethodJson(const com::MethodDesc& method) {
  Json params = Json::array();
  for (const com::ParamDesc& p : method.params)
    params.push_back(
        {{"name", Utf8(p.name)}, {"type", TypeName(p)}, {"direction", DirectionName(p.dir)}});
  // A method without a result has VT_EMPTY here and gets a JSON null, so the "result" key is
  // present for both kinds of method.
  Json result = method.result.vt == VT_EMPTY ? Json(nullptr) : Json(TypeName(method.result));
  return {{"name", Utf8(method.name)},
          {"dispid", method.dispid},
          {"params", std::move(params)},
          {"result", std::move(result)}};
}

// The JSON form goes to `out`, where a program reads the answer, and the text form to `err`.
// Control characters are escaped in the text because the description may hold some that would act
// on the terminal.
void ReportFailure(const com::ComError& e, bool json, std::ostream& out, std::ostream& err) {
  if (json)
    WriteJsonError(out, e.hr(), e.description());
  else
    err << "error " << HresultText(e.hr()) << ": " << EscapeControls(Utf8(e.description())) << '\n';
}

// A listed cell as the VARIANT a recordset of the data tier holds for it, so that a list shows
// each value as a call's result does (a date in the one form).
com::Variant ListedValue(const datatier::db::Rows& rows, std::size_t row, std::size_t column) {
  return datatier::ToVariant(rows.At(row, column), rows.columns[column].type);
}

}  // namespace

std::span<const ListKind> ListKinds() {
  return datatier::Listings();
}

void ReportToolError(std::string_view message, bool usage, bool json, std::ostream& out,
                     std::ostream& err) {
  if (!json) {
    err << "parvolin: " << EscapeControls(message) << '\n';
    return;
  }
  Json error = {{"description", std::string(message)}};
  // The key is left out for other failures rather than set to false.
  if (usage) error["usage"] = true;
  out << Dump(Json{{"error", std::move(error)}}) << '\n';
}

int RunMethods(const TableStyle& output, std::ostream& out, std::ostream& err) {
  const bool json = output.format == Format::kJson;
  try {
    Component component;
    const com::InterfaceDesc& desc = component.Interface();
    if (json) {
      Json methods = Json::array();
      for (const com::MethodDesc& m : desc.methods) methods.push_back(MethodJson(m));
      out << Dump(Json{{"interface", Utf8(desc.name)}, {"methods", std::move(methods)}}, 2) << '\n';
      return 0;
    }
    // The rows are collected first because the table must measure them all before it writes its
    // header; a row written earlier could not know the final column widths.
    std::vector<std::vector<std::string>> rows;
    for (const com::MethodDesc& m : desc.methods)
      rows.push_back({com::HexText(m.dispid), Utf8(m.name), ParameterList(m),
                      m.result.vt == VT_EMPTY ? "none" : TypeName(m.result)});
    // The interface name is a line of its own and not a row, so the other text formats leave it
    // out and start with the header.
    if (output.format == Format::kTable) out << Utf8(desc.name) << '\n';
    TextTable table({"dispid", "method", "parameters", "result"}, output);
    for (const auto& row : rows) table.Measure(row);
    table.WriteHeader(out);
    for (const auto& row : rows) table.WriteRow(out, row);
    return 0;
  } catch (const com::ComError& e) {
    ReportFailure(e, json, out, err);
    return kExitFailure;
  }
}

int RunCall(const GlobalOptions& options, const CallRequest& request, std::ostream& out,
            std::ostream& err) {
  const Connection& connection = options.connection;
  const bool json = options.output.format == Format::kJson;
  if (connection.user_id && !connection.connect)
    throw UsageError(
        "--user needs a connection string (--connect, --profile, PARVOLIN_CONNECT or the "
        "config file): the tool builds sProsString only from both");
  // `texts` holds the method's parameters in order. With a connection string the built sProsString
  // takes place 0 and the user's words follow from place 1; without one the user's first word is
  // place 0.
  std::vector<std::string> texts;
  if (connection.connect) texts.push_back(PropertiesFor(*connection.connect, connection.user_id));
  texts.insert(texts.end(), request.args.begin(), request.args.end());
  try {
    Component component;
    const com::MethodDesc& method = FindMethod(component, request.method);
    // Optional because the arguments are read inside the inner try but have to live on through the
    // call and the reading of the out values.
    std::optional<CallArguments> read;
    try {
      // Checked here only when the tool added the first parameter, so that the counts in the
      // message match what the user typed. For a method of three parameters and one word given,
      // `texts` has 2 entries and the message says it takes 2 arguments and got 1.
      if (connection.connect && texts.size() != method.params.size())
        throw UsageError(Utf8(method.name) + " takes " +
                         std::to_string(method.params.empty() ? 0 : method.params.size() - 1) +
                         " argument(s) after the sProsString that the tool builds from the " +
                         "connection string of " + connection.source + " (" +
                         callkit::ParameterNames(method, 1) + "), got " +
                         std::to_string(request.args.size()));
      read.emplace(ReadArguments(method, texts));
    } catch (const UsageError& e) {
      // A misplaced option may be the real cause of arguments that do not fit, so its hint is
      // joined to the original message. Without one the error goes on unchanged.
      if (request.misplaced_option.empty()) throw;
      throw UsageError(std::string(e.what()) + "; '" + EscapeControls(request.misplaced_option) +
                       "' after METHOD is one of the method's arguments: options go before "
                       "METHOD");
    }
    CallArguments& args = *read;
    const std::string properties = texts.empty() ? std::string() : texts[0];
    // The connect string is taken back out of sProsString, so the checks cover one the user wrote
    // by hand as well as one the tool built. When none is found the checks are skipped and the
    // component gets the call as it is.
    if (const std::string connect = ConnectStringOf(properties); !connect.empty()) {
      RequireSoundConnectString(
          connect, connection.connect ? connection.source : "the ConnectString of sProsString");
      RequireExistingDatabase(connect);
    }
    com::Variant result;
    try {
      result = component.Call(method, args.Values());
    } catch (const com::ComError& e) {
      // What is already written to `out` is flushed first, so that it comes before the error when
      // both streams share a terminal. This inner catch covers the call alone, since the hints
      // concern a failed call; errors from creating the component or finding the method go to the
      // outer catch.
      out.flush();
      ReportFailure(e, json, out, err);
      for (const std::string& hint :
           FailureHints(method, properties, connection.connect.has_value()))
        err << "hint: " << EscapeControls(hint) << '\n';
      return kExitFailure;
    }
    // Read after the call, which is what fills the out parameters.
    std::vector<OutValue> outs = args.OutValues();
    if (json)
      WriteJsonOutcome(out, result.Raw(), outs);
    else
      WriteTableOutcome(out, err, result.Raw(), method.result.vt != VT_EMPTY, outs, options.output);
    return 0;
  } catch (const com::ComError& e) {
    out.flush();
    ReportFailure(e, json, out, err);
    return kExitFailure;
  }
}

int RunList(const GlobalOptions& options, const ListRequest& request, std::ostream& out) {
  const datatier::ListingName* entry = datatier::FindListing(request.kind);
  if (!entry) {
    std::vector<std::string> names;
    for (const ListKind& kind : ListKinds()) names.emplace_back(kind.name);
    std::string all;
    for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
    throw UsageError("list: '" + EscapeControls(request.kind) + "' is not a list" +
                     DidYouMean(request.kind, names) + "; the lists are " + all);
  }
  std::optional<std::int64_t> template_class;
  if (request.template_class) {
    // A CLASS on another list is refused rather than ignored, and before the database is looked
    // at.
    if (entry->listing != datatier::Listing::kTemplates)
      throw UsageError("list " + request.kind + " takes no CLASS (only list templates does)");
    template_class = ParseLong(*request.template_class, "list templates CLASS");
  }
  const Connection& connection = options.connection;
  if (!connection.connect)
    throw UsageError(
        "list needs a connection string: give --connect (or --profile, PARVOLIN_CONNECT, or "
        "the config file)");
  RequireSoundConnectString(*connection.connect, connection.source);
  RequireExistingDatabase(*connection.connect);
  datatier::db::Rows rows;
  try {
    rows = datatier::List(*connection.connect, entry->listing, template_class);
  } catch (const datatier::db::Error& e) {
    // Turned into the tool's own error, since this function has no error stream to write to.
    throw ToolError(e.what());
  }
  std::vector<std::string> header;
  for (const auto& column : rows.columns) header.push_back(column.name);
  if (options.output.format == Format::kJson) {
    // The form of a recordset's JSON, row by row.
    out << R"({"result":{"fields":)" << Dump(Json(header)) << R"(,"rows":[)";
    for (std::size_t r = 0; r < rows.RowCount(); ++r) {
      Json row = Json::array();
      for (std::size_t c = 0; c < header.size(); ++c)
        row.push_back(VariantToJson(ListedValue(rows, r, c).Raw()));
      // The separator goes before the row, so no comma follows the last one: rows 1 and 2 give
      // "[", newline, "[1],", newline, "[2]]". With no rows the array stays "[]".
      out << (r ? ",\n" : "\n") << Dump(row);
    }
    out << "]}}\n";
    return 0;
  }
  std::vector<std::vector<std::string>> cells;
  for (std::size_t r = 0; r < rows.RowCount(); ++r) {
    std::vector<std::string> row;
    for (std::size_t c = 0; c < header.size(); ++c)
      row.push_back(Cell(ListedValue(rows, r, c).Raw(), options.output));
    cells.push_back(std::move(row));
  }
  WriteRows(out, header, cells, options.output);
  return 0;
}

}  // namespace client
