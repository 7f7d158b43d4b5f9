#include "tools/parvolin/commands.h"

#include <cstdio>

#include "platform/com/error.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/component.h"
#include "tools/parvolin/json_output.h"
#include "tools/parvolin/table_output.h"
#include "tools/parvolin/values.h"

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
  Json result = method.result.vt == VT_EMPTY ? Json(nullptr) : Json(TypeName(method.result));
  return {{"name", Utf8(method.name)},
          {"dispid", method.dispid},
          {"params", std::move(params)},
          {"result", std::move(result)}};
}

void ReportFailure(const com::ComError& e, bool json, std::ostream& out, std::ostream& err) {
  if (json)
    WriteJsonError(out, e.hr(), e.description());
  else
    err << "error " << HresultText(e.hr()) << ": " << Utf8(e.description()) << '\n';
}

}  // namespace

int RunMethods(bool json, std::ostream& out, std::ostream& err) {
  try {
    Component component;
    const com::InterfaceDesc& desc = component.Interface();
    if (json) {
      Json methods = Json::array();
      for (const com::MethodDesc& m : desc.methods) methods.push_back(MethodJson(m));
      out << Json{{"interface", Utf8(desc.name)}, {"methods", std::move(methods)}}.dump(2) << '\n';
      return 0;
    }
    TextTable table({"dispid", "method", "parameters", "result"});
    std::vector<std::vector<std::string>> rows;
    for (const com::MethodDesc& m : desc.methods)
      rows.push_back({com::HexText(m.dispid), Utf8(m.name), ParameterList(m),
                      m.result.vt == VT_EMPTY ? "none" : TypeName(m.result)});
    for (const auto& row : rows) table.Measure(row);
    out << Utf8(desc.name) << '\n';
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
  if (options.user_id && options.connect.empty())
    throw UsageError("--user needs --connect: the tool builds sProsString only from both");
  std::vector<std::string> texts;
  if (!options.connect.empty())
    texts.push_back(
        BuildPropertiesString(options.connect, options.user_id ? &*options.user_id : nullptr));
  texts.insert(texts.end(), request.args.begin(), request.args.end());
  try {
    Component component;
    const com::MethodDesc& method = component.Method(request.method);
    if (!options.connect.empty() && texts.size() != method.params.size())
      throw UsageError(Utf8(method.name) + " takes " +
                       std::to_string(method.params.empty() ? 0 : method.params.size() - 1) +
                       " argument(s) after the sProsString that --connect builds (" +
                       ParameterNames(method, 1) + "), got " + std::to_string(request.args.size()));
    CallArguments args(method, texts);
    com::Variant result = component.Call(method, args.Values());
    std::vector<OutValue> outs = args.OutValues();
    if (request.json)
      WriteJsonOutcome(out, result.Raw(), outs);
    else
      WriteTableOutcome(out, result.Raw(), method.result.vt != VT_EMPTY, outs);
    return 0;
  } catch (const com::ComError& e) {
    out.flush();
    ReportFailure(e, request.json, out, err);
    return kExitFailure;
  }
}

}  // namespace client
